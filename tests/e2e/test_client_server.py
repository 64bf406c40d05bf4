"""The real client against a peer that goes away, and against the real server."""

import subprocess
import time
import unittest
from contextlib import ExitStack

from harness import (CONNECTED, TIMEOUT, Program, Server, assert_reasons, client_command, frame,
                     listening_socket, receive_exactly, reset, wait_until)


def type_line(client, text):
    try:
        client.process.stdin.write(text + b"\n")
        client.process.stdin.flush()
    except BrokenPipeError:
        raise AssertionError("the client ended while typing went on, status %r; output:\n%s" % (
            client.process.wait(TIMEOUT), b"\n".join(client.lines).decode(errors="replace"))) from None


def failures(client):
    return client.lines.count(b"Send Failed!")


# (how the peer goes away, what it does to its end of the connection)
DEPARTURES = [("closes", lambda sock: sock.close()), ("resets", reset)]


class ClientPeerGoneTest(unittest.TestCase):
    def test_client_outlives_its_peer(self):
        for name, go_away in DEPARTURES:
            with self.subTest(name), ExitStack() as stack:
                listener = listening_socket()
                stack.callback(listener.close)
                client = stack.enter_context(Program(client_command(), stdin=subprocess.PIPE))
                listener.settimeout(TIMEOUT)
                connection, _ = listener.accept()
                type_line(client, b"before")
                self.assertEqual(receive_exactly(connection, 10), frame(b"before"))
                go_away(connection)
                listener.close()
                # Loopback delivers the close at once; give the client's
                # side a moment all the same before the next line is typed.
                time.sleep(0.2)
                # The first line after the server has gone is not taken for
                # sent: both of its sends fail, and so do those of each line
                # after it.
                type_line(client, b"after the server left")
                self.assertTrue(wait_until(lambda: failures(client) >= 2), client.lines)
                type_line(client, b"still typing")
                self.assertTrue(wait_until(lambda: failures(client) >= 4), client.lines)
                self.assertIsNone(client.process.poll())
                type_line(client, b"quit")
                client.process.stdin.close()
                self.assertEqual(client.wait_exit(), 1)  # not killed by SIGPIPE
                self.assertIn(b"Client Shutdown", client.lines)
                self.assertEqual(failures(client), 4)
                # Why, once for all four.
                assert_reasons(self, client, [(b"client: send to the server", None)])


class ClientAndServerTest(unittest.TestCase):
    def test_typed_lines_reach_the_server(self):
        with ExitStack() as stack:
            server = stack.enter_context(Server())
            clients, numbers = [], []
            start = 0
            for _ in range(2):
                client = stack.enter_context(Program(client_command(), stdin=subprocess.PIPE))
                index, match = server.wait_for(CONNECTED, start=start)
                start = index + 1
                clients.append(client)
                numbers.append(int(match.group(1)))
            self.assertNotEqual(numbers[0], numbers[1])

            def expect(line):
                nonlocal start
                index, _ = server.wait_for(line, start=start)
                start = index + 1

            # (which client types, the line, the texts the server prints for it)
            typing = [
                (0, b"hello", [b"hello"]),
                (1, b"from the second client", [b"from the second client"]),
                (0, b"", [b""]),
                (1, b" blanks\tand a tab ", [b" blanks\tand a tab "]),
                (0, b"w" * 4095, [b"w" * 4095]),
                (1, b"v" * 10000, [b"v" * 4095, b"v" * 4095, b"v" * 1810]),
            ]
            for who, line, texts in typing:
                type_line(clients[who], line)
                for text in texts:
                    expect(server.message_line(numbers[who], text))

            def finish(who):
                type_line(clients[who], b"quit")
                clients[who].process.stdin.close()
                expect(server.disconnected_line(numbers[who]))
                self.assertEqual(clients[who].wait_exit(), 1)

            # One quits; the other is still heard, then quits too.
            finish(0)
            type_line(clients[1], b"still here")
            expect(server.message_line(numbers[1], b"still here"))
            finish(1)
            for client in clients:
                self.assertNotIn(b"Send Failed!", client.lines)
            self.assertIsNone(server.process.poll())


if __name__ == "__main__":
    unittest.main()
