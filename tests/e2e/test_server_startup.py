"""The server's start-up, its endings and its 64-client limit, from outside."""

import os
import re
import resource
import signal
import subprocess
import unittest

import harness
from harness import (BIND_HINT, CAPACITY, PAUSE_PROMPT, SERVER_BANNER, Server, connect_many,
                     connection_ends, frame)


def lowest_free_descriptor(pid):
    used = {int(name) for name in os.listdir("/proc/%d/fd" % pid)}
    free = 0
    while free in used:
        free += 1
    return free


class StartupTest(unittest.TestCase):
    def test_banner_first_then_a_message_under_the_connected_number(self):
        with Server() as server:
            self.assertEqual(server.lines[:4], SERVER_BANNER + [b"Server Started"])
            sock, number = server.connect()
            with sock:
                sock.sendall(frame(b"hello"))
                server.wait_for(server.message_line(number, b"hello"))
                # Printed while the server still runs: nothing waits in a
                # buffer for the process to end.
                self.assertIsNone(server.process.poll())
            server.wait_for(server.disconnected_line(number))

    def test_port_taken_by_another_listener_fails_start_up(self):
        with harness.listening_socket():
            with Server(wait_started=False) as server:
                # A failure, not a success: whoever started it must know.
                self.assertEqual(server.wait_exit(), 2)
                self.assertEqual(server.lines, SERVER_BANNER + [
                    b"Bind Failed!", b"Network Startup Failed!", b"Program Terminating"])
                # No shutdown and no pause prompt on this way out.
                self.assertEqual(server.partial, b"")
                # Why, on standard error, in the system's words (Wine adds
                # lines of its own there, and names Winsock's codes).
                harness.assert_reasons(self, server, [
                    (b"server: bind to port 7654", b"Address already in use" + BIND_HINT)])

    # Under Wine too: the .exe's standard output is then Linux's /dev/full.
    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_port_taken_with_output_failing_gives_the_bind_reason(self):
        # Every line the server prints fails; the reason given for the bind
        # must still be the bind's own, not that of the failing line before it.
        with harness.listening_socket(), open("/dev/full", "wb") as full:
            with Server(wait_started=False, stdout_file=full) as server:
                self.assertEqual(server.wait_exit(), 2)
                harness.assert_reasons(self, server, [
                    (b"server: write to standard output", b"No space left on device"),
                    (b"server: bind to port 7654", b"Address already in use" + BIND_HINT)])

    def test_restart_right_after_a_kill_with_clients_connected(self):
        with Server() as first:
            clients = connect_many(first, 3)
            for sock, number in clients:
                sock.sendall(frame(b"before the kill"))
                first.wait_for(first.message_line(number, b"before the kill"))
        # The old connections are still open on the client side, so the port
        # has connections in closing states behind it.
        try:
            with Server() as second:
                self.assertNotIn(b"Bind Failed!", second.lines)
                second.assert_serves()
        finally:
            for sock, _ in clients:
                sock.close()

    @unittest.skipIf(harness.is_windows_build(), "lowers a descriptor limit through Linux")
    def test_accept_failure_shuts_down_and_pauses(self):
        with Server(stdin=subprocess.PIPE) as server:
            sock, number = server.connect()
            sock.sendall(frame(b"served before"))
            server.wait_for(server.message_line(number, b"served before"))
            started = len(server.lines)
            # The next descriptor the server would get is over the limit. An
            # accept already waiting holds a descriptor Linux reserved before
            # the limit fell: that connection is still taken, and the accept
            # after it fails for want of descriptors (not for one peer).
            limit = lowest_free_descriptor(server.process.pid)
            resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE, (limit, limit))
            try:
                late = harness.raw_connection()
            except ConnectionResetError:
                # The handshake is the kernel's: the failed accept, the
                # shutdown and the listening socket's close can all come
                # before this thread returns from its connect, which then
                # reports the close's reset. That connection has ended with
                # the shutdown already.
                late = None
            index, _ = server.wait_for(re.compile(rb"^client on \d+ connected$|^Accept Failed!$"),
                                       start=started)
            if server.lines[index] != b"Accept Failed!":
                started = index + 1
            server.wait_for(b"Server Shutdown", start=started)
            self.assertTrue(harness.wait_until(lambda: server.partial == PAUSE_PROMPT))
            # Both clients were still registered (or, if the last accept
            # failed, waiting to be accepted): their connections end with the
            # shutdown, not when the pause is over.
            self.assertIsNotNone(connection_ends(sock),
                                 "a registered client's connection outlived the shutdown")
            if late is not None:
                self.assertIsNotNone(connection_ends(late),
                                     "the last client's connection outlived the shutdown")
            # The pause waits for input; end of input lets it return.
            self.assertIsNone(server.process.poll())
            server.process.stdin.close()
            self.assertEqual(server.wait_exit(), 1)
            self.assertEqual(server.lines[started:],
                             [b"Accept Failed!", b"Server Shutdown", PAUSE_PROMPT])
            if late is not None:
                late.close()
            sock.close()

    @unittest.skipIf(harness.is_windows_build(), "lowers a descriptor limit through Linux")
    def test_a_server_that_stops_prints_what_had_arrived_and_closes_in_order(self):
        # The server is held still while its clients' frames arrive and
        # accepting is made to fail, so that all of them wait unread when
        # it stops: every one is printed, and each client, having sent
        # nothing since, sees an orderly end, not the reset that closing a
        # socket with unread bytes gives.
        count = 2000
        with Server(stdin=subprocess.PIPE) as server:
            senders = connect_many(server, 8)
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                for sock, number in senders:
                    sock.sendall(b"".join(frame(b"queued %d" % i) for i in range(count)))
                limit = lowest_free_descriptor(server.process.pid)
                resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE, (limit, limit))
                late = harness.raw_connection()
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            server.wait_for(b"Server Shutdown")
            for sock, number in senders:
                with self.subTest(number=number):
                    printed = server.lines.count  # the lines stay as they are from here
                    missing = [i for i in range(count)
                               if printed(server.message_line(number, b"queued %d" % i)) != 1]
                    self.assertEqual(missing, [], "frames that had arrived were not printed once")
                    sock.settimeout(harness.TIMEOUT)
                    self.assertEqual(sock.recv(1), b"", "the close was not an orderly end")
                    sock.close()
            self.assertIn(b"Accept Failed!", server.lines)
            server.process.stdin.close()
            self.assertEqual(server.wait_exit(), 1)
            late.close()

    @unittest.skipUnless(harness.is_wine(), "reads Wine's trace of Winsock calls")
    def test_accept_failure_under_wine_closes_the_listening_socket_once(self):
        # Wine accepts in its wineserver: with no descriptor left there the
        # accept fails. Winsock wakes the blocked accept only by closing the
        # listening socket, and that close must be its only one, since a
        # closed handle's value goes to the next handle made.
        env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "") + ",trace+winsock")
        with Server(stdin=subprocess.PIPE, env=env) as server:
            sock, number = server.connect()
            holders = subprocess.run(["ss", "-tlnpH", "( sport = :7654 )"], capture_output=True,
                                     check=True).stdout
            wineserver = int(re.search(rb'"wineserver[^"]*",pid=(\d+)', holders).group(1))
            limit = lowest_free_descriptor(wineserver)
            try:
                # The soft limit only: the hard one could not be raised again.
                before = resource.prlimit(wineserver, resource.RLIMIT_NOFILE)
                resource.prlimit(wineserver, resource.RLIMIT_NOFILE, (limit, before[1]))
            except PermissionError as why:
                self.skipTest("cannot lower the wineserver's descriptor limit: %s" % why)
            try:
                late = harness.raw_connection()
                server.wait_for(b"Accept Failed!")
            finally:
                # The wineserver serves the rest of the lane.
                resource.prlimit(wineserver, resource.RLIMIT_NOFILE, before)
            server.wait_for(b"Server Shutdown")
            server.process.stdin.close()
            self.assertEqual(server.wait_exit(), 1)
            late.close()
            sock.close()
            listening = set(re.findall(rb"trace:winsock:accept socket (0x[0-9a-f]+)", server.stderr))
            self.assertEqual(len(listening), 1, server.stderr[-2000:])
            closes = re.findall(rb"trace:winsock:closesocket (0x[0-9a-f]+)", server.stderr)
            self.assertEqual(closes.count(listening.pop()), 1, closes)
            # The client still registered is closed by the server itself,
            # before the clean-up, which would reset it on Windows.
            ending = server.stderr[:server.stderr.rindex(b"trace:winsock:WSACleanup")]
            self.assertIn(b"trace:winsock:closesocket %#x\n" % number, ending)


SOMAXCONN = "/proc/sys/net/core/somaxconn"


def own_network_namespace():
    """True when this test runs in a network namespace made for it (see
    scripts/isolated.sh), whose settings it may change: net.core.somaxconn
    is the namespace's, not the machine's. Such a namespace has the loopback
    alone; the machine's own has its network interfaces too."""
    with open("/proc/self/net/dev") as devices:
        names = [line.split(":")[0].strip() for line in devices.readlines()[2:]]
    return names == ["lo"]


def listen_queue_length():
    """The Send-Q column that ss shows for the server's listening socket:
    the longest queue of connections not yet accepted that it was given."""
    listed = subprocess.run(["ss", "-ltnH", "( sport = :7654 )"], stdout=subprocess.PIPE,
                            check=True).stdout.split()
    return int(listed[2])


class StartupReasonTest(unittest.TestCase):
    @unittest.skipUnless(os.path.exists(SOMAXCONN), "needs Linux's net.core.somaxconn")
    def test_the_backlog_is_the_largest_the_system_allows(self):
        if not own_network_namespace():
            self.skipTest("not in a network namespace of its own: somaxconn is the machine's")
        with open(SOMAXCONN) as setting:
            before = setting.read().strip()
        try:
            # Above the header's SOMAXCONN (4096), which once cut the backlog
            # a plain listen() got; and the most Linux took before 5.4.
            for allowed in (5000, 65535):
                with self.subTest(somaxconn=allowed):
                    try:
                        with open(SOMAXCONN, "w") as setting:
                            setting.write(str(allowed))
                    except OSError as why:
                        self.skipTest("cannot raise net.core.somaxconn here: %s" % why)
                    with Server() as server:
                        self.assertEqual(listen_queue_length(), allowed)
                        server.assert_serves()
        finally:
            with open(SOMAXCONN, "w") as setting:
                setting.write(before)

    @unittest.skipIf(harness.is_windows_build(), "lowers a descriptor limit through Linux")
    def test_no_descriptor_for_the_acceptance_threads_stop(self):
        # Standard input, output, error and the listening socket: listening
        # works, and nothing is left for the stop of the acceptance thread
        # (nor for the service loop's wake-up, which is made after it).
        def four_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        with Server(wait_started=False, preexec_fn=four_descriptors) as server:
            self.assertEqual(server.wait_exit(), 2)
            self.assertEqual(server.lines, SERVER_BANNER + [
                b"Server Started", b"Could not start acceptance thread", b"Server Shutdown"])
            self.assertEqual(server.partial, b"")
            harness.assert_reasons(self, server, [
                (b"server: make the acceptance thread's stop", b"Too many open files")])


class RegistryLimitTest(unittest.TestCase):
    def test_sixty_fifth_client_is_closed_and_a_freed_slot_is_reused(self):
        with Server() as server:
            clients = connect_many(server, CAPACITY + 1)
            *kept, (extra, extra_number) = clients
            self.assertEqual(len({number for _, number in kept}), CAPACITY)
            # Reported connected, at once reported gone, then closed by the
            # server unread, so its number may come back.
            self.assertEqual(harness.receive_until_closed(extra), b"")
            extra.close()
            index, _ = server.wait_for(b"client on %d connected" % extra_number)
            self.assertEqual(server.wait_for(server.disconnected_line(extra_number))[0], index + 1)
            for index, (sock, number) in enumerate(kept):
                sock.sendall(frame(b"client %d" % index))
            for index, (sock, number) in enumerate(kept):
                server.wait_for(server.message_line(number, b"client %d" % index))

            leaving, leaving_number = kept.pop(7)
            leaving.close()
            server.wait_for(server.disconnected_line(leaving_number))
            newcomer, newcomer_number = server.connect()
            with newcomer:
                newcomer.sendall(frame(b"took the free slot"))
                server.wait_for(server.message_line(newcomer_number, b"took the free slot"))
                # It stays registered: a second frame is served as well.
                newcomer.sendall(frame(b"and stays"))
                server.wait_for(server.message_line(newcomer_number, b"and stays"))
            for sock, _ in kept:
                sock.close()


if __name__ == "__main__":
    unittest.main()
