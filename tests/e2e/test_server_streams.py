"""Both programs' standard streams: closed at start, blocking, or failing.

The programs are started with some of their standard descriptors closed,
with an output that would block, and with an output that fails.
"""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest
from contextlib import ExitStack, closing

import harness
from harness import (CLIENT_BANNER, CONNECTED, DISCONNECTED, LONGEST_BODY, MESSAGE, QUIET_PERIOD,
                     SERVER_BANNER, Program, Server,
                     client_command, frame)


def closing_descriptors(descriptors):
    """For preexec_fn: the child starts with these descriptors closed."""
    def close():
        for descriptor in descriptors:
            os.close(descriptor)
    return close


def descriptor_target(pid, descriptor):
    return os.readlink("/proc/%d/fd/%d" % (pid, descriptor))


def connect_when_listening(timeout=harness.TIMEOUT):
    """A connection to the server once it listens (its output may be gone)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return harness.raw_connection(timeout)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def nothing_arrives(sock, wait=QUIET_PERIOD):
    """True when the server sends nothing on the connection for a while."""
    sock.settimeout(wait)
    try:
        sock.recv(65536)
    except socket.timeout:
        return True
    return False


def socket_count(fds):
    """The sockets a process holds, by its descriptor table."""
    count = 0
    for name in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, name)).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


INPUT, OUTPUT, BOTH = [0], [1], [0, 1]
ROWS = [("input closed", INPUT), ("output closed", OUTPUT), ("both closed", BOTH)]


def read_until_started(test, reader):
    """What the server wrote to the pipe up to its "Server Started" line."""
    data = b""
    while b"Server Started\n" not in data:
        test.assertTrue(select.select([reader], [], [], harness.TIMEOUT)[0], "no start-up")
        chunk = reader.read(65536)
        test.assertTrue(chunk, "the server ended before it started")
        data += chunk
    return data


def start_with_piped_output(test, stack, blocking=True):
    """Starts the server with its standard output a pipe whose reading end
    the test holds; both end with `stack`. A pipe made non-blocking is so at
    the server's end too, which shares it. Returns (the server, the reader,
    what the server wrote up to its "Server Started" line)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, blocking)
    reader = stack.enter_context(open(read_end, "rb", buffering=0))
    server = stack.enter_context(Server(wait_started=False, stdout_file=write_end))
    os.close(write_end)
    return server, reader, read_until_started(test, reader)


@unittest.skipIf(harness.is_windows_build(), "closed descriptors are a POSIX matter")
class ClosedStandardDescriptorsTest(unittest.TestCase):
    def test_server(self):
        for name, closed in ROWS:
            with self.subTest(name), Server(wait_started=False,
                                            preexec_fn=closing_descriptors(closed)) as server:
                sock = connect_when_listening()
                with sock:
                    # The closed ones were taken by /dev/null, not by a socket:
                    # a client gets no log, and input reads as ended.
                    for descriptor in closed:
                        self.assertEqual(descriptor_target(server.process.pid, descriptor), "/dev/null")
                    sock.sendall(frame(b"not for the wire"))
                    if 1 not in closed:
                        server.wait_for(re.compile(rb"^Message Received from client on \d+ : not for the wire$"))
                        self.assertEqual(server.lines[:4], SERVER_BANNER + [b"Server Started"])
                    self.assertTrue(nothing_arrives(sock))
                self.assertIsNone(server.process.poll())

    def test_client(self):
        for name, closed in ROWS:
            with self.subTest(name), ExitStack() as stack:
                listener = stack.enter_context(closing(harness.listening_socket()))
                client = stack.enter_context(Program(client_command(), stdin=subprocess.PIPE,
                                                     preexec_fn=closing_descriptors(closed)))
                listener.settimeout(harness.TIMEOUT)
                connection, _ = listener.accept()
                stack.enter_context(connection)
                if 0 not in closed:
                    client.process.stdin.write(b"typed\nquit\n")
                    client.process.stdin.flush()
                client.process.stdin.close()
                # A closed input is an end of input; a closed output puts
                # nothing on the wire: only the typed frame travels.
                wire = harness.receive_until_closed(connection)
                self.assertEqual(wire, b"" if 0 in closed else frame(b"typed"))
                self.assertEqual(client.wait_exit(), 1)
                if 1 not in closed:
                    self.assertEqual(client.lines[:4], CLIENT_BANNER + [b"Client Started"])
                    self.assertIn(b"Client Shutdown", client.lines)


class BlockingOutputTest(unittest.TestCase):
    @unittest.skipIf(harness.is_windows_build(), "a non-blocking pipe is a POSIX matter")
    def test_non_blocking_output_pipe_with_a_stalling_reader_loses_no_line(self):
        clients, frames = 8, 800
        with ExitStack() as stack:
            server, reader, data = start_with_piped_output(self, stack, blocking=False)
            socks = [stack.enter_context(connect_when_listening()) for _ in range(clients)]
            senders = [threading.Thread(target=sock.sendall, daemon=True,
                                        args=(b"".join(frame(b"c%d f%04d" % (index, i))
                                                       for i in range(frames)),))
                       for index, sock in enumerate(socks)]
            for sender in senders:
                sender.start()
            # The reader stalls while the pipe fills many times over.
            time.sleep(1.5)
            deadline = time.monotonic() + 10 * harness.TIMEOUT
            while data.count(b"Message Received") < clients * frames and time.monotonic() < deadline:
                if not select.select([reader], [], [], 0.5)[0]:
                    continue
                chunk = reader.read(65536)
                if not chunk:
                    break
                data += chunk
            received = {}
            for line in data.split(b"\n"):
                match = MESSAGE.search(line)
                if match:
                    received.setdefault(match.group(2)[:2], []).append(match.group(2))
            for index in range(clients):
                self.assertEqual(received.get(b"c%d" % index), [b"c%d f%04d" % (index, i) for i in range(frames)])

    @unittest.skipIf(harness.is_windows_build(), "a non-blocking pipe is a POSIX matter")
    def test_lines_of_both_threads_stay_whole_while_the_reader_stalls(self):
        # Long lines leave the service loop in pieces while the pipe is full
        # (a non-blocking one takes what fits); the acceptance thread's lines
        # for clients that come and go meanwhile must fall between two
        # lines, never inside one.
        flooders, frames, newcomers = 4, 60, 40
        texts = [[(b"c%d f%03d " % (index, i)).ljust(LONGEST_BODY, b"x") for i in range(frames)]
                 for index in range(flooders)]
        with ExitStack() as stack:
            server, reader, data = start_with_piped_output(self, stack, blocking=False)
            start = len(data)
            socks = [stack.enter_context(connect_when_listening()) for _ in range(flooders)]

            def come_and_go():
                for _ in range(newcomers):
                    with harness.raw_connection():
                        time.sleep(0.01)

            for sock, sent in zip(socks, texts):
                threading.Thread(target=sock.sendall, daemon=True, args=(b"".join(map(frame, sent)),)).start()
            # The pipe fills, and the service loop waits for room in the
            # middle of a line. Then clients come and go while the reader
            # takes a page at a time: each read makes room for a part of a
            # long line, and the acceptance thread's line may take it.
            time.sleep(0.5)
            comings = threading.Thread(target=come_and_go, daemon=True)
            comings.start()
            # Every message, and each client's connected line and each
            # newcomer's disconnected one.
            wanted = flooders * frames + flooders + 2 * newcomers
            lines = data[start:].count(b"\n")
            deadline = time.monotonic() + 10 * harness.TIMEOUT
            while lines < wanted and time.monotonic() < deadline:
                if select.select([reader], [], [], 0.5)[0]:
                    chunk = reader.read(4096)
                    if not chunk:
                        break
                    data += chunk
                    lines += chunk.count(b"\n")
                    if comings.is_alive():
                        time.sleep(0.002)
            sent = {text for client in texts for text in client}
            received = [[] for _ in range(flooders)]
            spoiled = []
            for line in data[start:].split(b"\n")[:-1]:
                match = MESSAGE.search(line)
                if match and match.group(2) in sent:
                    received[int(match.group(2)[1:2])].append(match.group(2))
                elif not (CONNECTED.search(line) or DISCONNECTED.search(line)):
                    spoiled.append(line[:60] + b"..." + line[-60:] if len(line) > 130 else line)
            self.assertEqual(spoiled, [], "lines broken into by another")
            for index in range(flooders):
                self.assertEqual(received[index], texts[index], "client %d" % index)

    @unittest.skipIf(not os.path.exists("/dev/full"), "needs /dev/full")
    def test_output_that_fails_is_reported_once_and_the_server_goes_on(self):
        with open("/dev/full", "wb") as full, Server(wait_started=False, stdout_file=full) as server:
            fds = "/proc/%d/fd" % server.process.pid
            for round in range(3):
                with connect_when_listening() as sock:
                    sock.sendall(b"".join(frame(b"lost %d" % i) for i in range(100)))
                    if not harness.is_windows_build():
                        self.assertTrue(harness.wait_until(lambda: socket_count(fds) == 2))
                # Still serving: it has read the frames and seen the close.
                if not harness.is_windows_build():
                    self.assertTrue(harness.wait_until(lambda: socket_count(fds) == 1))
            self.assertIsNone(server.process.poll())
            server.stop()
            harness.assert_reasons(self, server, [
                (b"server: write to standard output", b"No space left on device")])


class OutputReaderGoneTest(unittest.TestCase):
    @unittest.skipIf(harness.is_windows_build(), "SIGPIPE is a POSIX matter")
    def test_a_reader_that_goes_away_ends_the_server_by_sigpipe(self):
        # Only the sockets' sends are kept from raising SIGPIPE: standard
        # output keeps it, so the server ends as any Unix tool would.
        with ExitStack() as stack:
            server, reader, _ = start_with_piped_output(self, stack)
            reader.close()
            # Its "connected" line has nowhere to go.
            stack.enter_context(connect_when_listening())
            self.assertEqual(server.process.wait(harness.TIMEOUT), -signal.SIGPIPE)


if __name__ == "__main__":
    unittest.main()
