"""The order of the server's lines while many clients come and go at once.

Clients connect, send a few frames and leave by close or reset from several
threads at once, so that numbers are freed and handed out again all the
time.
"""

import random
import re
import threading
import time
import unittest

import harness
from harness import CAPACITY, CONNECTED, DISCONNECTED, Server, count_matching, frame, reset

MESSAGE = re.compile(rb"^Message Received from client on (-?\d+) : w(\d+) c(\d+) m(\d+)$")

THREADS = 8
SECONDS = 3.0
PER_THREAD = 400  # bounds the count as well as the time
# Connections reported connected but not yet gone, at most, when a new one
# is made: with those still waiting to be accepted well under the number the
# server registers, so that none is refused and every closed one is read whole.
OUTSTANDING = CAPACITY // 2
# Connections made but not yet reported connected, at most. The kernel holds
# them in the accept queue; a full one drops handshakes or answers with SYN
# cookies, and a connection lost that way never reaches the server, which
# would look like lost frames (seen under Wine, whose accept is slow, when
# the queue held 5). The server asks for the largest queue now; the bound
# keeps this test about the order of lines, whatever the queue's size.
IN_FLIGHT = 4


def unsettled_report(lines, expected, from_closed, made):
    """What is missing when the churn does not settle: the numbers still
    shown connected, with the lines around their connected line, and how
    many frames of closed connections came out."""
    still = {}
    for index, line in enumerate(lines):
        match = CONNECTED.search(line) or DISCONNECTED.search(line)
        if match is None:
            continue
        number = int(match.group(1))
        if CONNECTED.search(line):
            still[number] = index
        else:
            still.pop(number, None)
    printed = sum(1 for line in lines if from_closed(line))
    report = ["the churn did not settle: %d of %d frames of closed connections printed, "
              "still connected: %s" % (printed, expected, sorted(still) or "none")]
    shown = {}
    for line in lines:
        match = MESSAGE.search(line)
        if match:
            key = (int(match.group(2)), int(match.group(3)))
            shown[key] = shown.get(key, 0) + 1
    short = [(worker, connection, frames, shown.get((worker, connection), 0))
             for worker, connection, frames, closed in made
             if closed and shown.get((worker, connection), 0) < frames]
    report.append("closed connections short of frames (thread, connection, sent, printed): %s; "
                  "%d connected lines for %d connections made" % (
                      short[:10], count_matching(lines, CONNECTED, 0), len(made)))
    for number, index in sorted(still.items())[:3]:
        report.append("around client %d: %r" % (number, lines[max(0, index - 2):index + 6]))
    return "\n".join(report)


class ChurnTest(unittest.TestCase):
    def test_each_number_shows_connected_then_its_messages_then_disconnected(self):
        with Server() as server:
            start = len(server.lines)
            made = []  # (thread, connection, frames sent, closed rather than reset)
            made_lock = threading.Lock()
            deadline = time.monotonic() + SECONDS
            seen = {"index": start, "registered": 0, "accepted": 0, "started": 0}

            def room_for_one_more():
                # Counts only the lines printed since the last look; a yes
                # counts the connection about to be made.
                with made_lock:
                    lines = server.lines_from(seen["index"])
                    seen["index"] += len(lines)
                    connected = count_matching(lines, CONNECTED, 0)
                    seen["accepted"] += connected
                    seen["registered"] += connected - count_matching(lines, DISCONNECTED, 0)
                    if (seen["registered"] >= OUTSTANDING
                            or seen["started"] - seen["accepted"] >= IN_FLIGHT):
                        return False
                    seen["started"] += 1
                    return True

            def churn(worker):
                chance = random.Random(worker)
                for connection in range(PER_THREAD):
                    if time.monotonic() >= deadline:
                        return
                    if not harness.wait_until(room_for_one_more, interval=0.002):
                        return
                    sock = harness.raw_connection()
                    frames = chance.randrange(4)
                    sock.sendall(b"".join(frame(b"w%d c%d m%d" % (worker, connection, i))
                                          for i in range(frames)))
                    closed = chance.random() < 0.5
                    if closed:
                        sock.close()
                    else:
                        reset(sock)
                    with made_lock:
                        made.append((worker, connection, frames, closed))

            workers = [threading.Thread(target=churn, args=(worker,), daemon=True)
                       for worker in range(THREADS)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(SECONDS + 10 * harness.TIMEOUT)
            self.assertGreater(len(made), THREADS)

            # A connection reset while it still waits in a full accept queue
            # is never accepted; one that was closed is, once its handshake
            # is retried. The churn is over when every frame sent on a
            # closed connection is printed and every client shown connected
            # is shown gone.
            closed = {(worker, connection) for worker, connection, _, closed in made if closed}
            expected = sum(frames for _, _, frames, closed in made if closed)

            def from_closed(line):
                match = MESSAGE.search(line)
                return match is not None and (int(match.group(2)), int(match.group(3))) in closed

            def settled():
                lines = server.lines_from(start)
                return (count_matching(lines, CONNECTED, 0) == count_matching(lines, DISCONNECTED, 0)
                        and sum(1 for line in lines if from_closed(line)) >= expected)

            if not harness.wait_until(settled, timeout=10 * harness.TIMEOUT):
                self.fail(unsettled_report(server.lines_from(start), expected, from_closed, made))
            lines = server.lines[start:]

        # Per number: connected, the messages of one connection, disconnected.
        holder = {}  # number -> the connection whose messages its span holds, or None
        spans = {}   # connection -> the message indices printed for it
        for line in lines:
            match = CONNECTED.search(line)
            if match:
                number = int(match.group(1))
                self.assertNotIn(number, holder, "%r while %d is still connected" % (line, number))
                holder[number] = None
                continue
            match = DISCONNECTED.search(line)
            if match:
                number = int(match.group(1))
                self.assertIn(number, holder, "%r without its connected line" % line)
                del holder[number]
                continue
            match = MESSAGE.search(line)
            self.assertIsNotNone(match, line)
            number = int(match.group(1))
            connection = (int(match.group(2)), int(match.group(3)))
            self.assertIn(number, holder, "%r outside its client's span" % line)
            if holder[number] is None:
                self.assertNotIn(connection, spans, "%r in a second span" % line)
                holder[number] = connection
                spans[connection] = []
            self.assertEqual(holder[number], connection, "%r in another client's span" % line)
            spans[connection].append(int(match.group(4)))
        self.assertEqual(holder, {})
        self.assertLessEqual(count_matching(lines, CONNECTED, 0), len(made))
        # A reset may drop what was not yet read; a close drops nothing.
        for worker, connection, frames, closed in made:
            printed = spans.get((worker, connection), [])
            if closed:
                self.assertEqual(printed, list(range(frames)), (worker, connection))
            else:
                self.assertEqual(printed, list(range(len(printed))), (worker, connection))


if __name__ == "__main__":
    unittest.main()
