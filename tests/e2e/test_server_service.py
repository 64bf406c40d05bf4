"""The server's service loop against real peers: frames, bad peers, load.

What it prints for each frame, how it treats peers that stop, reset or lie,
whether it keeps up under load, and what a kill leaves of its output.
"""

import os
import random
import signal
import struct
import tempfile
import threading
import time
import unittest

import harness
from harness import (CAPACITY, CONNECTED, DISCONNECTED, LONGEST_BODY, MESSAGE, SERVER_BANNER,
                     Server, connect_many, connection_ends, count_matching, frame, reset)

# Load tests print a great many lines; sanitizer builds are slow at it.
LOAD_TIMEOUT = 10 * harness.TIMEOUT


class FrameTextTest(unittest.TestCase):
    # body sent -> text printed
    CASES = [
        ("plain", b"hello", b"hello"),
        ("empty", b"", b""),
        ("longest body", bytes(b"abcdefghij"[i % 10] for i in range(LONGEST_BODY)),
         bytes(b"abcdefghij"[i % 10] for i in range(LONGEST_BODY))),
        ("zero byte inside", b"before\x00after", b"before"),
        ("zero byte first", b"\x00hidden", b""),
        ("blanks and tabs", b"  two  blanks\tand\ttabs \t", b"  two  blanks\tand\ttabs \t"),
        ("utf-8", "Grüße, 世界 🌍".encode(), "Grüße, 世界 🌍".encode()),
        ("high bytes as they came", b"\xa0\xfe\xff", b"\xa0\xfe\xff"),
        ("C1 controls cannot forge a line or drive the terminal",
         "x\u0085client on 99 disconnected \u009b2J".encode(),
         b"xM-^Eclient on 99 disconnected M-^[2J"),
        ("C1 controls as bytes of their own", b"\x85\x9b[2J\x80", b"M-^EM-^[[2JM-^@"),
        ("continuation bytes of a valid character", "€ Ā 😀".encode(), "€ Ā 😀".encode()),
        ("escape sequence", b"\x1b[31mred\x1b[0m", b"^[[31mred^[[0m"),
        ("line feed cannot forge a line", b"x\nclient on 99 disconnected",
         b"x^Jclient on 99 disconnected"),
        ("carriage return and delete", b"cr\rdel\x7f", b"cr^Mdel^?"),
        ("other control bytes", b"\x01\x07\x08\x1f", b"^A^G^H^_"),
        # Shown like any control byte: raw, it would end the text for a
        # Windows program that reads the output in text mode.
        ("Ctrl-Z", b"ctrl-z \x1a end", b"ctrl-z ^Z end"),
        ("control bytes at word edges in a long text",
         b"abcdefg\x01\tbcdefghijklmnop\x7f" + b"q" * 9 + b"\x1b",
         b"abcdefg^A\tbcdefghijklmnop^?" + b"q" * 9 + b"^["),
        ("longest body all control bytes", b"\x1b" * LONGEST_BODY, b"^[" * LONGEST_BODY),
    ]

    def test_each_frame_prints_one_exact_line(self):
        with Server() as server:
            sock, number = server.connect()
            with sock:
                for name, body, printed in self.CASES:
                    with self.subTest(name):
                        start = len(server.lines)
                        sock.sendall(frame(body))
                        server.wait_for(server.message_line(number, printed), start=start)
                        self.assertEqual(server.lines[start:], [server.message_line(number, printed)])

    def test_burst_of_frames_prints_in_order(self):
        with Server() as server:
            sock, number = server.connect()
            with sock:
                start = len(server.lines)
                sock.sendall(frame(b"first") + frame(b"") + frame(b"third"))
                server.wait_for(server.message_line(number, b"third"), start=start)
                self.assertEqual(server.lines[start:], [server.message_line(number, text)
                                                        for text in (b"first", b"", b"third")])


class BadPeerTest(unittest.TestCase):
    CLOSE, RESET, KEEP_OPEN = "close", "reset", "keep open"
    # what the peer sends, how it ends, the texts printed before it is dropped
    CASES = [
        ("close before any frame", b"", CLOSE, []),
        ("reset before any frame", b"", RESET, []),
        ("close inside a header", frame(b"hello")[:2], CLOSE, []),
        ("reset inside a header", frame(b"hello")[:2], RESET, []),
        ("close inside a body", frame(b"hello")[:6], CLOSE, []),
        ("reset inside a body", frame(b"hello")[:6], RESET, []),
        ("close inside the second frame", frame(b"one") + frame(b"two")[:5], CLOSE, [b"one"]),
        ("length 4096", struct.pack(">I", LONGEST_BODY + 1) + b"x" * 100, KEEP_OPEN, []),
        ("length 0xFFFFFFFF", struct.pack(">I", 0xFFFFFFFF) + b"x" * 10, KEEP_OPEN, []),
        ("length 4096 after a good frame", frame(b"good") + struct.pack(">I", LONGEST_BODY + 1),
         KEEP_OPEN, [b"good"]),
    ]

    def test_each_peer_is_dropped_alone(self):
        with Server() as server:
            # Connected throughout: none of the others' endings touches it.
            witness, witness_number = server.connect()
            for name, data, ending, printed in self.CASES:
                with self.subTest(name):
                    start = len(server.lines)
                    sock, number = server.connect()
                    sock.sendall(data)
                    if ending == self.CLOSE:
                        sock.close()
                    elif ending == self.RESET:
                        reset(sock)
                    server.wait_for(server.disconnected_line(number), start=start)
                    if ending == self.KEEP_OPEN:
                        self.assertEqual(connection_ends(sock), b"")
                        sock.close()
                    self.assertEqual(server.lines[start:],
                                     [b"client on %d connected" % number]
                                     + [server.message_line(number, text) for text in printed]
                                     + [server.disconnected_line(number)])
                    server.assert_serves()
            with witness:
                start = len(server.lines)
                witness.sendall(frame(b"still served"))
                server.wait_for(server.message_line(witness_number, b"still served"), start=start)

    def test_stalled_sender_holds_up_nobody(self):
        stalled_frame = frame(b"sent in two pieces")
        splits = [("half a header", 2), ("the header alone", 4), ("header and half a body", 4 + 7)]
        for name, split in splits:
            with self.subTest(name), Server() as server:
                stalled, stalled_number = server.connect()
                other, other_number = server.connect()
                with stalled, other:
                    stalled.sendall(stalled_frame[:split])
                    for i in range(5):
                        other.sendall(frame(b"other %d" % i))
                        server.wait_for(server.message_line(other_number, b"other %d" % i))
                    stalled.sendall(stalled_frame[split:])
                    server.wait_for(server.message_line(stalled_number, b"sent in two pieces"))
                    other.sendall(frame(b"after"))
                    server.wait_for(server.message_line(other_number, b"after"))
                stalled_lines = [line for line in server.lines
                                 if line.startswith(server.message_line(stalled_number, b""))]
                self.assertEqual(stalled_lines,
                                 [server.message_line(stalled_number, b"sent in two pieces")])

    def test_random_bytes_from_many_short_connections(self):
        chance = random.Random(7654)
        connections = 200
        with Server() as server:
            start = len(server.lines)
            for done in range(connections):
                # Half the capacity at a time at most, so each is registered and served.
                self.assertTrue(harness.wait_until(
                    lambda: count_matching(server.lines, DISCONNECTED, start) >= done - CAPACITY // 2))
                sock, _ = server.connect()
                data = bytes(chance.getrandbits(8) for _ in range(chance.randrange(0, 300)))
                if chance.random() < 0.3:
                    # Plausible frames first, so the junk also lands mid-frame.
                    data = frame(data[:20]) + data
                sock.sendall(data)
                if chance.random() < 0.5:
                    reset(sock)
                else:
                    sock.close()
            # Every connection is reported gone exactly once.
            self.assertTrue(harness.wait_until(
                lambda: count_matching(server.lines, DISCONNECTED, start) >= connections,
                timeout=LOAD_TIMEOUT))
            self.assertEqual(count_matching(server.lines, DISCONNECTED, start), connections)
            server.assert_serves()


class LoadTest(unittest.TestCase):
    def test_many_clients_flooding_every_frame_printed_once_in_order(self):
        clients, frames = CAPACITY, 2000
        with Server() as server:
            connected = connect_many(server, clients)
            start = len(server.lines)
            numbers = [number for _, number in connected]
            self.assertEqual(len(set(numbers)), clients)

            def flood(index, sock):
                stream = b"".join(frame(b"c%02d f%04d" % (index, i)) for i in range(frames))
                sock.sendall(stream)

            senders = [threading.Thread(target=flood, args=(index, sock), daemon=True)
                       for index, (sock, _) in enumerate(connected)]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join(LOAD_TIMEOUT)
            self.assertTrue(harness.wait_until(
                lambda: count_matching(server.lines, MESSAGE, start) >= clients * frames,
                timeout=LOAD_TIMEOUT))

            received = {number: [] for number in numbers}
            for line in server.lines[start:]:
                match = MESSAGE.search(line)
                if match:
                    received[int(match.group(1))].append(match.group(2))
            for index, number in enumerate(numbers):
                self.assertEqual(received[number],
                                 [b"c%02d f%04d" % (index, i) for i in range(frames)],
                                 "client %d on %d" % (index, number))
            for sock, _ in connected:
                sock.close()

    @unittest.skipIf(harness.is_windows_build(), "counts descriptors through /proc")
    def test_connect_close_cycles_leave_no_descriptor_behind(self):
        cycles, batch = 2000, 4
        with Server() as server:
            # Counted once a client has been served: what the server opens
            # for itself after "Server Started" is in the count by then.
            # A "disconnected" line is printed before its socket is closed,
            # so the count is taken once it has stopped changing, here and
            # at the end.
            server.assert_serves()
            descriptors = "/proc/%d/fd" % server.process.pid
            before = settled_count(descriptors)
            start = len(server.lines)
            done = 0
            while done < cycles:
                # A small batch at a time, far under the 64-client limit,
                # so each is registered and reported gone.
                socks = [harness.raw_connection() for _ in range(batch)]
                for i, sock in enumerate(socks):
                    if i % 2:
                        reset(sock)
                    else:
                        sock.close()
                done += batch
                self.assertTrue(harness.wait_until(
                    lambda: count_matching(server.lines, DISCONNECTED, start) >= done))
            self.assertEqual(count_matching(server.lines, CONNECTED, start), cycles)
            self.assertEqual(count_matching(server.lines, DISCONNECTED, start), cycles)
            harness.wait_until(lambda: len(os.listdir(descriptors)) == before)
            self.assertEqual(settled_count(descriptors), before)


def settled_count(descriptors):
    """The number of open descriptors once it has kept still for a quiet period."""
    count = len(os.listdir(descriptors))
    deadline = time.monotonic() + harness.TIMEOUT
    while time.monotonic() < deadline:
        time.sleep(harness.QUIET_PERIOD)
        again = len(os.listdir(descriptors))
        if again == count:
            break
        count = again
    return count


class RedirectedOutputTest(unittest.TestCase):
    def test_output_in_a_file_is_whole_after_a_kill(self):
        # Each line reaches the file whole as it is printed, so a kill loses
        # none. The Windows runtime ends every line with CR LF.
        count = 200
        line_end = b"\r\n" if harness.is_windows_build() else b"\n"
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "server.out")

            def written():
                # Through a handle of our own: the server's file position
                # must stay where the server has it.
                with open(path, "rb") as output:
                    return output.read()

            with open(path, "wb") as output, Server(wait_started=False, stdout_file=output) as server:
                self.assertTrue(harness.wait_until(lambda: b"Server Started" + line_end in written()))
                with harness.raw_connection() as sock:
                    self.assertTrue(harness.wait_until(lambda: b" connected" + line_end in written()))
                    match = CONNECTED.search(written().split(line_end)[len(SERVER_BANNER) + 1])
                    self.assertIsNotNone(match, written())
                    number = int(match.group(1))
                    sock.sendall(b"".join(frame(b"kept %d" % i) for i in range(count)))
                    last = server.message_line(number, b"kept %d" % (count - 1)) + line_end
                    self.assertTrue(harness.wait_until(lambda: last in written()))
                    server.process.send_signal(signal.SIGKILL)
                    server.wait_exit()
            expected = (SERVER_BANNER + [b"Server Started", b"client on %d connected" % number]
                        + [server.message_line(number, b"kept %d" % i) for i in range(count)])
            self.assertEqual(written(), b"".join(line + line_end for line in expected))


if __name__ == "__main__":
    unittest.main()
