"""The options the programs set on their sockets, read back from the system.

A peer that vanished is found by keepalive on every accepted connection, a
burst of clients waits in the largest listen queue, and the client sends
each piece at once. None of it shows in the bytes on the connection, so the
tests read the options of the programs' own sockets: `ss -p` names the
process and descriptor holding each, pidfd_getfd lends the test a copy of
it, and getsockopt reads it. Under Wine the descriptors of the .exe files'
sockets are held by the wineserver (and the program), the options the same.
"""

import ctypes
import os
import re
import shutil
import socket
import subprocess
import unittest

import harness
from harness import PORT, Program, Server

KEEPALIVE_IDLE_SECONDS = 60
KEEPALIVE_INTERVAL_SECONDS = 10
KEEPALIVE_PROBES = 3

SYS_PIDFD_GETFD = {"x86_64": 438, "aarch64": 438}.get(os.uname().machine)
HOLDER = re.compile(rb"pid=(\d+),fd=(\d+)")


def established(selector):
    """The `ss` lines of the established TCP connections matching the
    filter, with the processes holding them."""
    return subprocess.run(["ss", "-tnpH", "state", "established", selector],
                          capture_output=True, check=True).stdout.splitlines()


class Unavailable(Exception):
    pass


def borrowed_socket(line):
    """A copy of the first descriptor of an `ss -p` line that the test may
    take, as a socket object (closed by the caller)."""
    libc = ctypes.CDLL(None, use_errno=True)
    refusals = []
    for pid, fd in HOLDER.findall(line):
        try:
            pidfd = os.pidfd_open(int(pid))
        except OSError as error:
            refusals.append(error.strerror)
            continue
        try:
            copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(fd), 0)
            if copy >= 0:
                return socket.socket(fileno=copy)
            refusals.append(os.strerror(ctypes.get_errno()))
        finally:
            os.close(pidfd)
    raise Unavailable("no descriptor of %r could be taken: %s" % (line, ", ".join(refusals)))


def options_of(line, *options):
    sock = borrowed_socket(line)
    try:
        return tuple(sock.getsockopt(level, name) for level, name in options)
    finally:
        sock.close()


@unittest.skipUnless(shutil.which("ss") and hasattr(os, "pidfd_open") and SYS_PIDFD_GETFD,
                     "needs ss, pidfd_open and pidfd_getfd")
class SocketOptionsTest(unittest.TestCase):
    def read_or_skip(self, line, *options):
        try:
            return options_of(line, *options)
        except Unavailable as why:
            if "Operation not permitted" in str(why) or "Function not implemented" in str(why):
                self.skipTest(str(why))
            raise

    def test_every_accepted_connection_has_keepalive_with_the_short_timings(self):
        with Server() as server:
            first, _ = server.connect()
            second, _ = server.connect()
            with first, second:
                lines = established("( sport = :%d )" % PORT)
                self.assertEqual(len(lines), 2, lines)
                for line in lines:
                    on, idle, interval, probes = self.read_or_skip(
                        line, (socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                        (socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                        (socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                        (socket.IPPROTO_TCP, socket.TCP_KEEPCNT))
                    self.assertEqual((on, idle, interval), (1, KEEPALIVE_IDLE_SECONDS,
                                                            KEEPALIVE_INTERVAL_SECONDS), line)
                    if not harness.is_wine():
                        # Wine takes the idle time and the interval (through
                        # SIO_KEEPALIVE_VALS) but no count of probes: Linux's
                        # own stays there.
                        self.assertEqual(probes, KEEPALIVE_PROBES, line)
                server.assert_serves()

    def test_the_listen_queue_is_the_largest_the_system_gives(self):
        with Server():
            listening = subprocess.run(["ss", "-tlnH", "( sport = :%d )" % PORT],
                                       capture_output=True, check=True).stdout.split()
            # For a listening socket Send-Q is its backlog, as the system
            # granted it (at most net.core.somaxconn).
            backlog = int(listening[2])
            with open("/proc/sys/net/core/somaxconn") as limit:
                largest = int(limit.read())
            self.assertGreaterEqual(backlog, min(largest, socket.SOMAXCONN))

    def test_the_client_sends_without_delay(self):
        with Server() as server:
            with Program(harness.client_command(), stdin=subprocess.PIPE) as client:
                # Connected, the client waits for its first typed line.
                server.wait_for(harness.CONNECTED)
                lines = established("( dport = :%d )" % PORT)
                self.assertEqual(len(lines), 1, lines)
                (nodelay,) = self.read_or_skip(lines[0], (socket.IPPROTO_TCP, socket.TCP_NODELAY))
                self.assertEqual(nodelay, 1)
                client.process.stdin.write(b"quit\n")
                client.process.stdin.close()
                self.assertEqual(client.wait_exit(), 1)

if __name__ == "__main__":
    unittest.main()
