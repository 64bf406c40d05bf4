"""Runs the commands of the lab pages and checks what each says you should see.

    python3 lab/check-labs.py BUILD-DIR [WINDOWS-BUILD-DIR] PAGE...

A page marks what a learner runs and what they should see with fenced
blocks whose info string carries `lab:T`, T naming a terminal:

    ```sh lab:A          commands typed at terminal A, a shell of its own
    ```text lab:A        what terminal A shows next (see below)
    ```text lab:A wait=150   the same, waited for up to 150 s (20 s unless told)
    ```text lab:A slow wait=150   the same, in a section that runs on request

Blocks without `lab:` are left alone (commands that need a screen, or
another system). Each `## Lab` section (on a page without such sections,
each `##` section with marked blocks) runs on its own: in a network, mount
and process namespace of its own, with a private /run/netns and a private
folder for each /tmp/NAME its commands name, so that its server, its
`ip netns`, its `pidof` and its Wine prefix meet only its own. Its
terminals are shells reading commands from a pipe, with standard output and
standard error together, as a terminal shows them; the commands run in a
copy of the source folder where `build` is BUILD-DIR and `out/windows` is
WINDOWS-BUILD-DIR. At the end of the section each terminal is ended, as
closing its window would.

An expected block matches lines that the terminal shows after what the last
block matched there, consecutive lines for consecutive lines. Runs of spaces
count as one and line ends are not compared. Within a line `...` stands for
any text, and a line that is only `...` for any number of lines; `<N>` (any
capital letter) stands for a number, the same one wherever it recurs in the
block.

A section with a block marked `slow` runs only with LABS_SLOW=1.
Name sections (a part of their heading) to run only those:
LABS_ONLY="Lab 3,Lab 5".
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^```(\w+)(.*)$")
DEFAULT_WAIT = 20


def parse(page):
    """[(section heading, [(kind, terminal, wait, slow, lines)])] in page order."""
    sections = []
    heading = None
    blocks = None
    with open(page, encoding="utf-8") as text:
        lines = text.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            heading = line[3:].strip()
            blocks = []
            sections.append((heading, blocks))
        fence = FENCE.match(line)
        if fence:
            body = []
            i += 1
            while i < len(lines) and lines[i] != "```":
                body.append(lines[i])
                i += 1
            words = fence.group(2).split()
            terminal = next((w[4:] for w in words if w.startswith("lab:")), None)
            if terminal is not None:
                if blocks is None:
                    raise SystemExit("%s: a lab block before any section" % page)
                wait = next((int(w[5:]) for w in words if w.startswith("wait=")), DEFAULT_WAIT)
                kind = "run" if fence.group(1) == "sh" else "see"
                blocks.append((kind, terminal, wait, "slow" in words, body))
        i += 1
    return [(h, b) for h, b in sections if b]


def normal(line):
    return " ".join(line.split())


PLACEHOLDER = re.compile(r"(\.\.\.|<[A-Z]>)")


def line_matches(pattern, line, bound):
    """The numbers bound so far with this line's added, or None when the
    line does not match the pattern."""
    regex = ""
    names = []
    for piece in PLACEHOLDER.split(normal(pattern)):
        if piece == "...":
            regex += ".*"
        elif PLACEHOLDER.fullmatch(piece):
            name = piece[1]
            if name in bound:
                regex += re.escape(bound[name])
            elif name in names:
                regex += "(?P=%s)" % name
            else:
                regex += "(?P<%s>-?\\d+)" % name
                names.append(name)
        else:
            regex += re.escape(piece)
    match = re.fullmatch(regex, normal(line))
    if match is None:
        return None
    return dict(bound, **{name: match.group(name) for name in names})


def match_at(expected, shown, start, bound):
    """The index after the match of `expected` at shown[start:], or None."""
    if not expected:
        return start
    head = expected[0]
    if normal(head) == "...":
        for skip in range(start, len(shown) + 1):
            end = match_at(expected[1:], shown, skip, bound)
            if end is not None:
                return end
        return None
    if start < len(shown):
        now = line_matches(head, shown[start], bound)
        if now is not None:
            return match_at(expected[1:], shown, start + 1, now)
    return None


def find(expected, shown, cursor):
    for start in range(cursor, len(shown) + 1):
        end = match_at(expected, shown, start, {})
        if end is not None:
            return end
    return None


class Terminal:
    def __init__(self, name, folder, scratch):
        self.name = name
        self.log = os.path.join(scratch, "terminal-%s.log" % name)
        self.cursor = 0
        with open(self.log, "wb") as log:
            self.shell = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
                                          stdout=log, stderr=subprocess.STDOUT, cwd=folder,
                                          start_new_session=True)

    def type(self, lines):
        self.shell.stdin.write(("\n".join(lines) + "\n").encode())
        self.shell.stdin.flush()

    def shown(self):
        with open(self.log, "rb") as log:
            return log.read().decode(errors="replace").replace("\r", "").split("\n")

    def close(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.shell.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.shell.wait(2)
                # Jobs it started in the background may still be there.
                os.killpg(self.shell.pid, signal.SIGKILL)
            except subprocess.TimeoutExpired:
                continue
            except ProcessLookupError:
                pass
            break
        self.shell.stdin.close()


def copy_of_sources(source, build, windows_build, scratch):
    """A folder in which `build` and `out/windows` are the builds under test
    and everything else is the source folder's."""
    folder = os.path.join(scratch, "lumbrano")
    os.makedirs(os.path.join(folder, "out"))
    for entry in os.listdir(source):
        if entry not in ("build", "out", ".git"):
            os.symlink(os.path.join(source, entry), os.path.join(folder, entry))
    os.symlink(build, os.path.join(folder, "build"))
    if windows_build:
        os.symlink(windows_build, os.path.join(folder, "out", "windows"))
    return folder


# tshark says it is capturing a moment before its capture process (dumpcap)
# has begun: what is sent in that moment is never shown. A person turning
# to the next terminal takes longer than that; the runner waits for the
# process's own word, which this tshark then logs (for at most 5 s, where
# a tshark logs none).
SAYS_CAPTURING, CAPTURE_BEGUN = "Capturing on", "Capture started"


def wait_for_capture(terminal):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if any(CAPTURE_BEGUN in line for line in terminal.shown()[terminal.cursor:]):
            return
        time.sleep(0.02)


def run_section(heading, blocks, folder, scratch):
    """Runs one section here (already in its namespaces); True when every
    expected block was seen."""
    terminals = {}
    try:
        for kind, name, wait, _, lines in blocks:
            if name not in terminals:
                terminals[name] = Terminal(name, folder, scratch)
            terminal = terminals[name]
            if kind == "run":
                terminal.type(lines)
                continue
            deadline = time.monotonic() + wait
            while True:
                shown = terminal.shown()
                end = find(lines, shown, terminal.cursor)
                if end is not None:
                    terminal.cursor = end
                    if any(SAYS_CAPTURING in line for line in lines):
                        wait_for_capture(terminal)
                    break
                if time.monotonic() > deadline:
                    print("FAILED %s: terminal %s did not show within %d s:" % (heading, name, wait))
                    print("".join("    | %s\n" % line for line in lines), end="")
                    for other in terminals.values():
                        print("  terminal %s showed:" % other.name)
                        print("".join("    | %s\n" % line for line in other.shown()[-40:]), end="")
                    return False
                time.sleep(0.1)
        return True
    finally:
        for terminal in terminals.values():
            terminal.close()


def private_folders(blocks):
    """The folders /tmp/NAME that the section's commands name."""
    return sorted({m.group(0) for _, _, _, _, lines in blocks for line in lines
                   for m in re.finditer(r"/tmp/[\w.-]+", line)})


def isolated(arguments, folders):
    """The command line that runs `arguments` in namespaces of their own,
    with an empty tmpfs over each of `folders` (made first where missing)."""
    setup = "mkdir -p /run/netns && mount -t tmpfs lab-netns /run/netns"
    for folder in folders:
        setup += " && mkdir -p %s && mount -t tmpfs lab-tmp %s" % (folder, folder)
    setup += " && ip link set lo up && exec \"$@\""
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return (["unshare"] + user + ["--net", "--mount", "--propagation", "private", "--pid", "--fork",
                                  "--mount-proc", "sh", "-c", setup, "lab"] + arguments)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--section":
        # Inside the namespaces: one section of one page.
        _, _, page, index, folder, scratch = sys.argv
        heading, blocks = parse(page)[int(index)]
        return 0 if run_section(heading, blocks, folder, scratch) else 1

    arguments = sys.argv[1:]
    build = os.path.abspath(arguments.pop(0))
    windows_build = None
    if arguments and os.path.isdir(arguments[0]):
        windows_build = os.path.abspath(arguments.pop(0))
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    only = [name.strip() for name in os.environ.get("LABS_ONLY", "").split(",") if name.strip()]
    slow = bool(os.environ.get("LABS_SLOW"))

    os.makedirs(os.path.join(source, "out"), exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="labs-", dir=os.path.join(source, "out"))
    failed = passed = skipped = 0
    try:
        folder = copy_of_sources(source, build, windows_build, scratch)
        for page in arguments:
            for index, (heading, blocks) in enumerate(parse(page)):
                name = "%s: %s" % (os.path.basename(page), heading)
                if only and not any(word in heading for word in only):
                    continue
                if any(block[3] for block in blocks) and not slow:
                    print("skip   %s (slow; LABS_SLOW=1 runs it)" % name)
                    skipped += 1
                    continue
                if not windows_build and any("out/windows" in line for _, _, _, _, lines in blocks
                                             for line in lines):
                    print("skip   %s (no Windows build given)" % name)
                    skipped += 1
                    continue
                started = time.monotonic()
                section_scratch = os.path.join(scratch, "section-%d-%d" % (passed + failed, index))
                os.makedirs(section_scratch)
                folders = private_folders(blocks)
                made = [f for f in folders if not os.path.exists(f)]
                status = subprocess.run(isolated([sys.executable, os.path.abspath(__file__),
                                                  "--section", os.path.abspath(page), str(index),
                                                  folder, section_scratch], folders)).returncode
                for made_here in made:
                    # Empty out here: its contents lived in the section's tmpfs.
                    os.rmdir(made_here)
                took = time.monotonic() - started
                if status == 0:
                    print("ok     %s (%.1f s)" % (name, took))
                    passed += 1
                else:
                    print("FAILED %s (%.1f s)" % (name, took))
                    failed += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("labs: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
