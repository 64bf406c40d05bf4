"""Runs tshark with the dissector over the sample captures and checks every
field it finds in them.

    python3 lab/check-captures.py [CAPTURE-DIR]

CAPTURE-DIR defaults to lab/captures; the lab lane also points it at
captures it has just made, so that the dissector and the programs are held
to the same rows. Each row is one packet that tshark shows as LUMBRANO: the
body lengths and texts of the frames that end in it, the number of TCP
segments a frame was put together from (empty when it came in one), the
bytes the server never reads, and the expert notes.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DISSECTOR = os.path.join(HERE, "lumbrano.lua")
FIELDS = ["lumbrano.length", "lumbrano.text", "tcp.segment.count", "lumbrano.unread",
          "_ws.expert.message", "_ws.col.Info"]

TOO_LONG = "Body length above 4095: the server disconnects this client and reads no more of it"
AFTER_TOO_LONG = "Sent after a body length above 4095: the server has disconnected this client"

EXPECTED = {
    # The real client: lines typed one at a time, one segment each; then
    # three lines read at once, which leave in one segment.
    "hello.pcapng": [
        ["5", "hello", "", "", "", '"hello"'],
        ["0", "", "", "", "", '""'],
        ["258", "x" * 258, "", "", "", '"%s"' % ("x" * 258)],
        ["3|3|5", "one|two|three", "", "", "", '"one" "two" "three"'],
    ],
    # A header cut after 2 bytes, its body after 2 more: one frame from
    # three segments, shown in the last; then a whole frame and the first 6
    # bytes of the next in one segment, the last 2 in another.
    "split.pcapng": [
        ["5", "hello", "3", "", "", '"hello"'],
        ["4", "next", "", "", "", '"next"'],
        ["4", "tail", "2", "", "", '"tail"'],
    ],
    # A frame, then a header announcing 4096 bytes with 10 bytes behind it.
    "too-long.pcapng": [
        ["4", "fine", "", "", "", '"fine"'],
        ["4096", "", "", b"never read".hex(), TOO_LONG + "|" + AFTER_TOO_LONG,
         "length 4096, too long: disconnected [not read by the server]"],
    ],
    # Control bytes in the server's notation, so a body cannot break the
    # Info column; a zero byte ends the text, as it ends the server's line.
    "controls.pcapng": [
        ["25", 'line^Jbreak "quoted" ^[[31m', "", "", "", r'"line^Jbreak \x22quoted\x22 ^[[31m"'],
        ["10", "zero", "", "", "", '"zero"'],
    ],
    # UTF-8 text, whole and cut inside a character; a frame put together in
    # the packet that also holds the next one, whose texts read apart; bytes
    # that are no character, shown as the server's line shows them.
    "text.pcapng": [
        ["5", "café", "", "", "", '"café"'],
        ["5", "café", "2", "", "", '"café"'],
        ["5|2", "hello|ab", "2", "", "", '"hello" "ab"'],
        ["9", "\ufffd M-^E M-^E \ufffdM-^B", "", "", "", '"\ufffd M-^E M-^E \ufffdM-^B"'],
    ],
}


def rows(capture):
    command = ["tshark", "-n", "-X", "lua_script:" + DISSECTOR, "-r", capture, "-Y", "lumbrano",
               "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"]
    for field in FIELDS:
        command += ["-e", field]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        raise SystemExit("tshark failed on %s:\n%s" % (capture, result.stderr.decode(errors="replace")))
    # tshark warns on standard error when run as root; a Lua error would
    # show there too, so anything else there is a failure.
    complaints = [line for line in result.stderr.decode(errors="replace").splitlines()
                  if line.strip() and "Running as user" not in line]
    if complaints:
        raise SystemExit("tshark complained about %s:\n%s" % (capture, "\n".join(complaints)))
    return [line.split("\t") for line in result.stdout.decode().splitlines()]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "captures")
    failed = 0
    for name, expected in EXPECTED.items():
        got = rows(os.path.join(folder, name))
        if got == expected:
            print("ok     %s: %d packets as expected" % (name, len(expected)))
            continue
        failed += 1
        print("FAILED %s" % name)
        for row in expected:
            print("  expected: %s" % "\t".join(row)[:160])
        for row in got:
            print("  got:      %s" % "\t".join(row)[:160])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
