"""The real client against a peer that only stops sending, and one that closes.

A FIN alone is no departure: a receiver that shuts down its own sending
side and goes on reading (the usual way to capture what a client sends)
gets every line, exactly. A peer that has closed answers the next frame
with a reset: that line, and every line after it, prints "Send Failed!"
twice, so that no line is lost without a word.
"""

import socket
import subprocess
import threading
import time
import unittest
from contextlib import ExitStack, closing

import harness
from harness import (TIMEOUT, Program, assert_reasons, client_command, frame, listening_socket,
                     receive_exactly, receive_until_closed, wait_until)

SEND_FAILED = b"Send Failed!"


def failures(client):
    return client.lines.count(SEND_FAILED)


def client_and_its_connection(stack):
    """The client, with its input a pipe, and a plain listener in the
    server's place that has accepted its connection; all three end with
    `stack`. Returns (listener, client, connection)."""
    listener = stack.enter_context(closing(listening_socket()))
    client = stack.enter_context(Program(client_command(), stdin=subprocess.PIPE))
    listener.settimeout(TIMEOUT)
    connection, _ = listener.accept()
    stack.enter_context(connection)
    return listener, client, connection


def type_line(client, text):
    client.process.stdin.write(text + b"\n")
    client.process.stdin.flush()


def feed(client, data):
    client.process.stdin.write(data)
    client.process.stdin.close()


# Lines for a piped file: short and long ones, an empty one, and enough of
# them that the client holds several in one segment while more is at hand.
def many_lines(count, longest=300):
    return [b"line %d " % i + b"x" * (i * 37 % longest) for i in range(count)] + [b"", b"y" * 4095]


class HalfClosedReceiverTest(unittest.TestCase):
    def test_every_line_arrives_exactly(self):
        # (when the receiver shuts down its sending side: before any line
        # is sent, or after the first line has arrived; and a receiver slow
        # to read, so that the client's sends wait for room after the FIN)
        for when in ("before the first line", "after the first line", "before, then slow to read"):
            lines = many_lines(2000, 4000 if when.endswith("slow to read") else 300)
            piped = b"".join(line + b"\n" for line in lines) + b"quit\n"
            expected = b"".join(frame(line) for line in lines)
            with self.subTest(when), ExitStack() as stack:
                _, client, connection = client_and_its_connection(stack)
                wire = b""
                if when.startswith("before"):
                    connection.shutdown(socket.SHUT_WR)
                    rest = piped
                else:
                    type_line(client, lines[0])
                    wire = receive_exactly(connection, len(frame(lines[0])))
                    connection.shutdown(socket.SHUT_WR)
                    # The client's side has the FIN before the rest is sent.
                    time.sleep(0.2)
                    rest = piped[len(lines[0]) + 1:]
                # From a thread: more than a pipe holds waits for a client
                # that waits for the receiver.
                writer = threading.Thread(target=feed, args=(client, rest))
                writer.start()
                if when.endswith("slow to read"):
                    time.sleep(1)
                wire += receive_until_closed(connection, timeout=TIMEOUT * 3, limit=len(expected) + 1)
                writer.join()
                self.assertEqual(client.wait_exit(), 1)
                self.assertEqual(len(wire), len(expected))
                self.assertTrue(wire == expected, "the bytes differ from the frames sent")
                self.assertNotIn(SEND_FAILED, client.lines)
                self.assertEqual(client.reasons(), [])


class ClosedServerTest(unittest.TestCase):
    def test_lines_fail_from_the_first_after_the_close(self):
        with ExitStack() as stack:
            listener, client, connection = client_and_its_connection(stack)
            type_line(client, b"before")
            self.assertEqual(receive_exactly(connection, 10), frame(b"before"))
            # An orderly close: its FIN is all the client sees of it until
            # a frame draws the reset.
            connection.close()
            listener.close()
            time.sleep(0.2)
            type_line(client, b"first after the close")
            self.assertTrue(wait_until(lambda: failures(client) >= 2), client.lines)
            # Two for that line and no more until the next one is typed.
            time.sleep(harness.QUIET_PERIOD)
            self.assertEqual(failures(client), 2)
            type_line(client, b"second after the close")
            self.assertTrue(wait_until(lambda: failures(client) >= 4), client.lines)
            type_line(client, b"quit")
            client.process.stdin.close()
            self.assertEqual(client.wait_exit(), 1)
            self.assertEqual(failures(client), 4)
            self.assertIn(b"Client Shutdown", client.lines)
            # Why, once for all four: the system's word for a reset that
            # came after the peer's FIN.
            assert_reasons(self, client, [(b"client: send to the server", b"Broken pipe")])

    def test_piped_lines_after_the_close_all_fail(self):
        # The whole input at once, after the close: the lines leave held
        # together where the system holds sends, and the first of them must
        # still be reported, not taken for sent.
        with ExitStack() as stack:
            listener, client, connection = client_and_its_connection(stack)
            connection.close()
            listener.close()
            time.sleep(0.2)
            lines = many_lines(20)
            client.process.stdin.write(b"".join(line + b"\n" for line in lines) + b"quit\n")
            client.process.stdin.close()
            self.assertEqual(client.wait_exit(), 1)
            self.assertEqual(failures(client), 2 * len(lines))


if __name__ == "__main__":
    unittest.main()
