"""The bytes the real client puts on the wire for what is typed at it.

A plain listener stands in for the server and records everything the client
writes until it closes the connection.
"""

import errno
import os
import socket
import struct
import subprocess
import unittest
from contextlib import closing

import harness
from harness import LONGEST_BODY, Program, client_command, frame, listening_socket, run_session

FULL = b"x" * LONGEST_BODY

# Appended to every case: the session must end at "quit" and send nothing
# typed after it.
QUIT_AND_MORE = b"quit\nafter quit\n"

# (what it shows, bytes typed before QUIT_AND_MORE, bytes expected on the wire)
CASES = [
    ("hello", b"hello\n", bytes.fromhex("00000005 68656c6c6f")),
    ("empty line", b"\n", bytes.fromhex("00000000")),
    ("length most significant byte first", b"y" * 258 + b"\n",
     bytes.fromhex("00000102") + b"y" * 258),
    ("4095 bytes in one frame", FULL + b"\n", bytes.fromhex("00000fff") + FULL),
    ("4095 bytes then CR LF", FULL + b"\r\n", frame(FULL)),
    ("lone CR just past a full frame", FULL + b"\ry\n", frame(FULL) + frame(b"\ry")),
    ("zero byte ends the text", b"ab\0cd\n", bytes.fromhex("00000002") + b"ab"),
    ("zero byte first", b"\0abc\n", bytes.fromhex("00000000")),
    ("blanks and tabs as typed", b" \ta  b\t \n", frame(b" \ta  b\t ")),
    ("bytes unchanged", b"caf\xc3\xa9 \x1b[1m\x7f\x01\n", frame(b"caf\xc3\xa9 \x1b[1m\x7f\x01")),
    # Text on POSIX; on Windows the end of input where it stands, as the C
    # runtime's text mode has it there (what follows is never read).
    ("Ctrl-Z", b"ctrl-z \x1a inside\n",
     frame(b"ctrl-z ") if harness.is_windows_build() else frame(b"ctrl-z \x1a inside")),
    ("lone CR kept", b"a\rb\n", frame(b"a\rb")),
    ("CR of CR LF dropped", b"hello\r\n\r\n", frame(b"hello") + frame(b"")),
    ("lines back to back", b"one\ntwo\nthree\n", frame(b"one") + frame(b"two") + frame(b"three")),
    ("only exact quit ends", b"QUIT\n quit\nquit \nquitx\nQuit\nqui\n",
     b"".join(frame(t) for t in (b"QUIT", b" quit", b"quit ", b"quitx", b"Quit", b"qui"))),
    ("nothing typed", b"", b""),
    ("quit with CR LF ends", b"quit\r\nafter\n", b""),
    ("quit before a zero byte ends", b"quit\0tail\nafter\n", b""),
    ("10000 bytes as 4095, 4095, 1810", b"z" * 10000 + b"\n",
     frame(b"z" * 4095) + frame(b"z" * 4095) + frame(b"z" * 1810)),
    ("8190 bytes as two full frames only", FULL * 2 + b"\n", frame(FULL) + frame(FULL)),
    ("quit as the tail of a long line is text", FULL + b"quit\n", frame(FULL) + frame(b"quit")),
    ("zero byte in a long line's first frame", b"a" * 10 + b"\0" + b"b" * 5000 + b"\n", frame(b"a" * 10)),
    ("zero byte in a long line's second frame", FULL + b"ab\0" + b"c" * 5000 + b"\n",
     frame(FULL) + frame(b"ab")),
    ("after a full line quit still ends", FULL + b"\nquit\nmore\n", frame(FULL)),
]

# Whole inputs, with no "quit" behind them: the end of input ends the session.
# Only the CR of a CR LF is a line end, so a CR that is the input's last byte
# is text like any other.
AT_END_OF_INPUT_CASES = [
    ("CR as the last byte is kept", b"abc\r", frame(b"abc\r")),
    ("quit and CR as the last bytes is text", b"quit\r", frame(b"quit\r")),
    ("lone CR inside the last line", b"a\rb", frame(b"a\rb")),
    ("CR alone", b"one\n\r", frame(b"one") + frame(b"\r")),
    ("CR right past a full frame", FULL + b"\r", frame(FULL) + frame(b"\r")),
    ("last line without a line break", b"one\ntwo", frame(b"one") + frame(b"two")),
]


def describe(wire):
    """The frame lengths found in `wire`, for a readable failure message."""
    lengths = []
    while len(wire) >= 4:
        (length,) = struct.unpack(">I", wire[:4])
        lengths.append(length)
        wire = wire[4 + length:]
    return "frames %r, %d bytes left over" % (lengths, len(wire))


class ClientWireTest(unittest.TestCase):
    def test_typed_lines_become_frames(self):
        sessions = ([(name, typed + QUIT_AND_MORE, expected) for name, typed, expected in CASES]
                    + AT_END_OF_INPUT_CASES)
        for name, typed, expected in sessions:
            with self.subTest(name):
                wire, status, client = run_session(typed)
                if wire != expected:
                    self.fail("got %s (%r...), wanted %s (%r...)" % (
                        describe(wire), wire[:24], describe(expected), expected[:24]))
                self.assertEqual(status, 1)
                self.assertNotIn(b"Send Failed!", client.lines)


    @unittest.skipUnless(os.geteuid() == 0, "takes the client's socket from it (root)")
    def test_each_piece_goes_out_at_once(self):
        # A frame is two sends, header and body; with Nagle's rule the body
        # would wait for the header's acknowledgement, which a receiver may
        # hold back for up to 200 ms. The bytes are the same either way, so
        # the option is read back from the client's own socket.
        with closing(listening_socket()) as listener, \
                Program(client_command(), stdin=subprocess.PIPE) as client:
            listener.settimeout(harness.TIMEOUT)
            connection, _ = listener.accept()
            with connection:
                peer = connection.getpeername()[1]
                try:
                    taken = harness.held_tcp_sockets("sport = :%d and dport = :%d" % (peer, harness.PORT))
                except OSError as error:
                    if error.errno in (errno.ENOSYS, errno.EPERM):
                        self.skipTest("cannot take the client's socket: %s" % error)
                    raise
                try:
                    sock = taken.get((peer, harness.PORT))
                    self.assertIsNotNone(sock, list(taken))
                    self.assertNotEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 0)
                finally:
                    for sock in taken.values():
                        sock.close()
                client.process.stdin.write(b"quit\n")
                client.process.stdin.close()
                self.assertEqual(client.wait_exit(), 1)

if __name__ == "__main__":
    unittest.main()
