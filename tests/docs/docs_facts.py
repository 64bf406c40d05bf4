"""What the texts say that a run of the programs can show, and that run.

README.md, docs/*.md and the manual pages mark every such statement, so
that it is checked against the programs rather than against memory:

- In Markdown, a figure inline: <!-- fact NAME -->VALUE<!-- /fact -->
  (the comment is not shown when the page is rendered).
- In Markdown, a whole transcript: a line <!-- transcript NAME --> right
  before a fenced block; the block is exactly what the programs printed.
- In a manual page, a comment line .\\" fact NAME before the line that
  holds VALUE.

NAME is BUILD.WHAT: the build whose run shows it (native, posix2008, wine)
and what it is (see `measure`). A number that looks like a client's number
anywhere else in these texts is an error too: it would drift unchecked.

    python3 tests/docs/docs_facts.py BUILD            prints what a run shows
    python3 tests/docs/docs_facts.py BUILD --write    fills the run's values in

SERVER_BIN, CLIENT_BIN and RUNNER name the programs, as for the end-to-end
tests; run it on a loopback of its own (scripts/isolated.sh).
"""

import os
import re
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  (found through the path above)

# The texts a user reads, relative to the source folder.
TEXTS = ["README.md", "man/lumbrano-server.1.in", "man/lumbrano-client.1.in"]
DOCS_FOLDER = "docs"

# What the Windows build's numbers keep to under Wine.
WINE_RULE = "multiples of 4 from about 80"

FACT = re.compile(r"<!-- fact ([\w.-]+) -->(.*?)<!-- /fact -->", re.S)
TRANSCRIPT = re.compile(r"^<!-- transcript ([\w.-]+) -->\n```[^\n]*\n(.*?)^```$", re.S | re.M)
MAN_FACT = re.compile(r'^\.\\" fact ([\w.-]+)\n((?:\.\\".*\n)*)(.*)$', re.M)
# A lab page's blocks of what a learner should see: the labs lane runs
# their commands and checks them (lab/check-labs.py).
LAB_BLOCK = re.compile(r"^```[^\n]* lab:\S+[^\n]*\n.*?^```$", re.S | re.M)
# What reads as a client's number outside a marker: "client on 12", or a
# row of numbers such as "6, 7, 8".
LOOSE_NUMBER = re.compile(r"client on \d+|\b\d+, \d+, \d+\b")


def text_files():
    names = list(TEXTS)
    for name in sorted(os.listdir(os.path.join(ROOT, DOCS_FOLDER))):
        if name.endswith(".md"):
            names.append(os.path.join(DOCS_FOLDER, name))
    return names


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def claims(name, text):
    """Every marked statement of one text: (kind, NAME, value as written)."""
    if name.startswith("man/"):
        return [("fact", m.group(1), m.group(3)) for m in MAN_FACT.finditer(text)]
    found = [("fact", m.group(1), m.group(2)) for m in FACT.finditer(text)]
    found += [("transcript", m.group(1), m.group(2)) for m in TRANSCRIPT.finditer(text)]
    return found


def loose_numbers(name, text):
    """Client numbers written outside any marker."""
    if name.startswith("man/"):
        text = MAN_FACT.sub("", text)
    else:
        text = LAB_BLOCK.sub("", TRANSCRIPT.sub("", FACT.sub("", text)))
    return LOOSE_NUMBER.findall(text)


def decoded(lines):
    return "".join(line.decode("utf-8", "replace") + "\n" for line in lines)


def hex_bytes(data):
    return " ".join("%02X" % byte for byte in data)


def measure(build):
    """Runs the programs as a user would and returns what they showed,
    {BUILD.WHAT: text}. Transcripts are taken from the native build only:
    the other builds' lines are the same but for their numbers."""
    facts = {}
    stdin = subprocess.PIPE  # standard input a pipe, as when run by a script

    def put(what, value):
        facts["%s.%s" % (build, what)] = value

    # The numbers: three clients at once, then 64, then two more that find
    # the registry full.
    with harness.Server(stdin=stdin) as server:
        first = [server.connect() for _ in range(3)]
        numbers = [number for _, number in first]
        put("first", str(numbers[0]))
        put("numbers", ", ".join(str(n) for n in numbers))
        put("step", str(numbers[1] - numbers[0]))
        rest = [server.connect() for _ in range(harness.CAPACITY - 3)]
        start = len(server.lines)
        refused = []
        for _ in range(2):
            sock, number = server.connect()
            server.wait_for(server.disconnected_line(number), start=server.after_last_connected)
            sock.close()
            refused.append(number)
        put("refused", str(refused[0]))
        put("refused-again", str(refused[1]))
        if build == "native":
            facts["native.refused-lines"] = decoded(server.lines[start:])
            # A client of its own, typed at after the refusal, and one whose
            # lines were all piped in before it.
            typed = harness.Program(harness.client_command(), stdin=subprocess.PIPE)
            typed.wait_for(b"Type 'quit' to exit")
            mark = len(server.lines)
            server.wait_for(harness.DISCONNECTED, start=mark)
            # The line is typed some time after, as a person would: the
            # server closes the connection just after its disconnected line.
            time.sleep(harness.QUIET_PERIOD)
            before = len(typed.lines)
            typed.process.stdin.write(b"hello\n")
            typed.process.stdin.flush()
            typed.wait_for_count(before + 2)
            time.sleep(harness.QUIET_PERIOD)
            facts["native.refused-typed"] = decoded(typed.lines[before:])
            typed.process.stdin.write(b"quit\n")
            typed.process.stdin.close()
            typed.wait_exit()
            typed.stop()
            mark = len(server.lines)
            piped = harness.start_with_input(harness.client_command(), b"hello\nquit\n")
            piped.wait_exit()
            server.wait_for(harness.DISCONNECTED, start=mark)
            time.sleep(harness.QUIET_PERIOD)
            lines = piped.lines
            facts["native.refused-piped"] = decoded(
                lines[lines.index(b"Type 'quit' to exit") + 1:])
            piped.stop()
        for sock, _ in first + rest:
            sock.close()

    if build == "wine":
        # Handles are the system's own choice and differ from run to run
        # and from one Wine to the next: the texts give the rule they keep.
        seen = numbers + refused
        if all(n % 4 == 0 for n in seen) and 64 <= numbers[0] <= 128:
            put("rule", WINE_RULE)
        else:
            put("rule", "not %s: %s" % (WINE_RULE, ", ".join(map(str, seen))))
    # The pause after a normal end, the last thing a client prints.
    with harness.Server(stdin=stdin):
        client = harness.start_with_input(harness.client_command(), b"quit\n")
        client.wait_exit()
        put("pause", harness.split_at_pause(client)[1].decode())
        client.stop()
    if build != "native":
        return facts

    # One session, the server's and the client's sides, with the frames.
    with harness.Server(stdin=stdin) as server:
        client = harness.start_with_input(harness.client_command(), b"hello\nquit\n")
        facts["native.exit-normal"] = str(client.wait_exit())
        number = int(server.wait_for(harness.CONNECTED)[1].group(1))
        server.wait_for(server.disconnected_line(number))
        facts["native.server-session"] = decoded(server.lines)
        facts["native.client-session"] = decoded(client.lines)
        client.stop()
        # A second server finds the port taken.
        second = harness.Server(wait_started=False, stdin=stdin)
        facts["native.exit-startup-failed"] = str(second.wait_exit())
        second.stop()
        facts["native.bind-failed"] = decoded(second.lines)
        facts["native.bind-reason"] = second.reasons()[0].decode()
    # Four descriptors allowed: the standard streams and the listening
    # socket, and no room for the acceptance thread's stop.
    def four_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
    cramped = harness.Server(wait_started=False, stdin=stdin, preexec_fn=four_descriptors)
    cramped.wait_exit()
    cramped.stop()
    facts["native.stop-reason"] = cramped.reasons()[0].decode()
    wire, _, _ = harness.run_session(b"hello\n\nquit\n")
    facts["native.frame-hello"] = hex_bytes(wire[:9])
    facts["native.frame-empty"] = hex_bytes(wire[9:13])
    _, _, alone = harness.run_session(b"hello\nquit\n", listening=False)
    facts["native.no-server"] = decoded(alone.lines)
    facts["native.connect-reason"] = alone.reasons()[0].decode()
    return facts


def write(facts):
    """Fills the values of `facts` into every marked statement."""
    for name in text_files():
        text = read(name)
        if name.startswith("man/"):
            def man(m):
                value = facts.get(m.group(1))
                line = m.group(3)
                if value is not None:
                    line = LOOSE_NUMBER.sub(value, line, count=1) if value not in line else line
                return '.\\" fact %s\n%s%s' % (m.group(1), m.group(2), line)
            new = MAN_FACT.sub(man, text)
        else:
            new = FACT.sub(lambda m: "<!-- fact %s -->%s<!-- /fact -->" % (
                m.group(1), facts.get(m.group(1), m.group(2))), text)
            def transcript(m):
                if m.group(1) not in facts:
                    return m.group(0)
                start, end = m.start(2) - m.start(0), m.end(2) - m.start(0)
                return m.group(0)[:start] + facts[m.group(1)] + m.group(0)[end:]
            new = TRANSCRIPT.sub(transcript, new)
        if new != text:
            with open(os.path.join(ROOT, name), "w", encoding="utf-8") as f:
                f.write(new)
            print("wrote %s" % name)


def main():
    build = sys.argv[1]
    facts = measure(build)
    if "--write" in sys.argv[2:]:
        write(facts)
    else:
        for name, value in sorted(facts.items()):
            print("%s: %s" % (name, value if "\n" not in value else "\n  " + value.replace("\n", "\n  ")))


if __name__ == "__main__":
    main()
