"""The texts a user reads against a run of the programs.

DOCS_BUILD names the build under test (native, posix2008 or wine; native
when unset), SERVER_BIN, CLIENT_BIN and RUNNER its programs. The markers
are described in docs_facts.py; `python3 tests/docs/docs_facts.py BUILD
--write` fills in what a run shows once a program has changed.
"""

import os
import re
import subprocess
import unittest

import docs_facts

BUILD = os.environ.get("DOCS_BUILD", "native")
E2E = os.path.join(docs_facts.ROOT, "tests", "e2e")

# The editing keys the texts name, by the names tmux types them with. The
# end-to-end test of line editing (tests/e2e/test_client_line_editing.py)
# presses each at a real terminal and checks the line that arrives.
EDITING_KEYS = {"Left": "Left", "Right": "Right", "Home": "Home", "End": "End",
                "Backspace": "BSpace", "Delete": "DC", "Up": "Up", "Down": "Down",
                "Insert": "IC", "Esc": "Escape", "Ctrl-A": "C-a", "Ctrl-E": "C-e",
                "Ctrl-K": "C-k", "Ctrl-U": "C-u", "Ctrl-W": "C-w", "Ctrl-D": "C-d",
                "Ctrl-H": "C-h"}
# Where they are named: the client's manual page in full, the page of
# things to trip over in its bullet on typing at a terminal.
KEY_TEXTS = {"man/lumbrano-client.1.in": r"^\.SS Editing a line$(.*?)^\.PP$",
             "docs/trip-over.md": r"^- \*\*Typing at a Linux terminal\.\*\*(.*?)^- "}
BUILDS = ("native", "posix2008", "wine")

# What each text must say of each build, so that a statement cannot leave
# its check by losing its marker.
STATED = {
    "native": {
        "README.md": ["native.numbers", "native.server-session", "native.frame-hello"],
        "docs/how-it-works.md": ["native.numbers", "native.first", "native.refused-lines",
                                 "native.refused-typed", "native.refused-piped"],
        "docs/trip-over.md": ["native.refused", "native.no-server", "native.bind-reason",
                              "native.client-session", "native.exit-normal",
                              "native.exit-startup-failed"],
        "man/lumbrano-client.1.in": ["native.connect-reason", "native.exit-normal"],
        "man/lumbrano-server.1.in": ["native.numbers", "native.frame-hello", "native.bind-reason",
                                     "native.exit-startup-failed", "native.stop-reason"],
    },
    "posix2008": {
        "docs/how-it-works.md": ["posix2008.first"],
        "docs/processors-and-systems.md": ["posix2008.first"],
    },
    "wine": {
        "docs/windows.md": ["wine.rule", "wine.pause"],
    },
}


class TextsAgainstARun(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.facts = docs_facts.measure(BUILD)
        cls.texts = {name: docs_facts.read(name) for name in docs_facts.text_files()}
        cls.claims = {name: docs_facts.claims(name, text) for name, text in cls.texts.items()}

    def test_each_marked_statement_is_what_the_programs_show(self):
        for name, found in self.claims.items():
            for kind, fact, written in found:
                if not fact.startswith(BUILD + "."):
                    continue
                with self.subTest(text=name, fact=fact):
                    self.assertIn(fact, self.facts, "no run measures %s" % fact)
                    shown = self.facts[fact]
                    if name.startswith("man/"):
                        self.assertIn(shown, written, "%s says %r; the programs show %r" % (
                            name, written, shown))
                    else:
                        self.assertEqual(written, shown, "%s says %r; the programs show %r" % (
                            name, written, shown))

    def test_each_text_states_what_it_must(self):
        for name, facts in STATED.get(BUILD, {}).items():
            marked = {fact for _, fact, _ in self.claims.get(name, [])}
            for fact in facts:
                with self.subTest(text=name, fact=fact):
                    self.assertIn(fact, marked, "%s does not state %s, marked" % (name, fact))

    def test_markers_name_a_build_and_what_a_run_measures(self):
        for name, found in self.claims.items():
            for kind, fact, _ in found:
                with self.subTest(text=name, fact=fact):
                    self.assertIn(fact.split(".")[0], BUILDS)
                    if kind == "transcript":
                        self.assertTrue(fact.startswith("native."),
                                        "transcripts are taken from the native build")

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_no_client_number_is_written_unmarked(self):
        for name, text in self.texts.items():
            with self.subTest(text=name):
                self.assertEqual(docs_facts.loose_numbers(name, text), [])

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_links_between_the_pages_lead_somewhere(self):
        # The README's sections moved to pages of their own: a link left
        # pointing at an old section would send a reader nowhere.
        for name, text in self.texts.items():
            if not name.endswith(".md"):
                continue
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                page = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                with self.subTest(text=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(docs_facts.ROOT, page)), page)
                    if anchor and page.endswith(".md"):
                        self.assertIn(anchor, anchors(docs_facts.read(page)))

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_the_editing_keys_named_are_those_tested_at_a_terminal(self):
        with open(os.path.join(E2E, "test_client_line_editing.py"), encoding="utf-8") as f:
            table = f.read()
        table = table[table.index("EDITED_LINES = ["):table.index("STRAY_BYTES")]
        for name, pattern in KEY_TEXTS.items():
            section = re.search(pattern, self.texts[name], re.S | re.M).group(1)
            named = set(re.findall(r"\b(?:Ctrl-[A-Z]|Left|Right|Home|End|Backspace|Delete|Up|Down|"
                                   r"Insert|Esc)\b", section))
            with self.subTest(text=name):
                self.assertEqual(named, set(EDITING_KEYS), "the keys %s names" % name)
        for key, pressed in EDITING_KEYS.items():
            with self.subTest(key=key):
                self.assertIn('"%s"' % pressed, table, "no end-to-end case presses %s" % key)

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_the_files_and_names_the_pages_quote_exist(self):
        # Files move and functions are renamed: a page that sends a reader
        # to `waitReadable` or `server/registry.h` must find them there.
        listed = subprocess.run(["git", "-C", docs_facts.ROOT, "ls-files"], stdout=subprocess.PIPE,
                                check=True, text=True).stdout.split()
        basenames = {os.path.basename(path) for path in listed}
        sources = ""
        for path in listed:
            if path.endswith((".cpp", ".c", ".h", ".py", ".sh", ".cmake", ".lua", ".txt")):
                with open(os.path.join(docs_facts.ROOT, path), errors="replace") as f:
                    sources += f.read()
        for name, text in self.texts.items():
            if not name.endswith(".md"):
                continue
            for quoted in sorted(set(re.findall(r"`([^`\n]+)`", text))):
                with self.subTest(text=name, quoted=quoted):
                    if re.fullmatch(r"[\w.-]+\.(?:cpp|c|h|py|sh|cmake|dot|svg|md|lua|in)", quoted):
                        self.assertTrue(quoted in basenames, "no file is named %s" % quoted)
                    elif re.fullmatch(r"[\w./-]+/[\w.-]+\.(?:cpp|c|h|py|sh|cmake|dot|svg|md|lua|in)", quoted):
                        here = os.path.normpath(os.path.join(os.path.dirname(name), quoted))
                        self.assertTrue(quoted in listed or here in listed, quoted)
                    elif re.fullmatch(r"[a-z]+[A-Z][A-Za-z0-9]*", quoted):
                        self.assertTrue(quoted in sources, "no source holds %s" % quoted)

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_no_paragraph_says_a_sentence_twice(self):
        # An edit that moves a sentence and leaves the old one behind reads
        # as a stutter; within one paragraph it is never meant.
        for name, text in self.texts.items():
            if not name.endswith(".md"):
                continue
            for paragraph in re.split(r"\n\s*\n", prose(text)):
                seen = set()
                for sentence in re.split(r"(?<=[.!?;:])\s+", " ".join(paragraph.split())):
                    if len(sentence.split()) < 6:
                        continue
                    with self.subTest(text=name, sentence=sentence[:60]):
                        self.assertFalse(sentence in seen, "said twice in one paragraph")
                    seen.add(sentence)

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_each_program_line_a_lab_quotes_is_one_its_run_shows(self):
        # A line quoted in a lab's prose, such as "it says `Accept Failed!`",
        # is a promise of what the learner will see: it must be in what the
        # labs lane sees the lab's commands print (lab/check-labs.py). A lab
        # that names a line it cannot show says so in a comment
        # <!-- not shown: LINE -->, the reason being in its text.
        own = program_lines()
        for name in ("docs/labs.md", "docs/room.md"):
            for heading, body in sections(self.texts[name]):
                if not heading.startswith(("Lab ", "Try ")):
                    continue
                shown = [line for block in LAB_SHOWN.findall(body) for line in block.splitlines()]
                shown += re.findall(r"<!-- not shown: (.*?) -->", body)
                for quoted in re.findall(r"`([^`]+)`", prose(body)):
                    quoted = " ".join(quoted.split())
                    if not any(line.fullmatch(quoted) for line in own):
                        continue
                    with self.subTest(text=name, section=heading, quoted=quoted):
                        self.assertTrue(any(line_shows(line, quoted) for line in shown),
                                        "no block of the lab shows it")

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_each_tool_the_labs_run_is_named_and_installed(self):
        # A learner installs what the labs' first paragraph names, and the
        # labs lane has what scripts/install-deps.sh installs.
        listed = next(set(re.findall(r"[\w+.-]+", paragraph))
                      for paragraph in self.texts["docs/labs.md"].split("\n\n")
                      if "apt-get install" in paragraph)
        with open(os.path.join(docs_facts.ROOT, "scripts", "install-deps.sh"), encoding="utf-8") as f:
            script = f.read()
        installed = re.sub(r"#.*", "", script).split("packages=(")[1].split(")")[0].split()
        for command in sorted(lab_commands(self.texts["docs/labs.md"], self.texts["docs/room.md"])):
            with self.subTest(command=command):
                if command.startswith("./build/") or command in LAB_BASICS:
                    continue
                self.assertIn(command, LAB_TOOLS, "a command the labs run that no package is known for")
                self.assertTrue(LAB_TOOLS[command] in listed, "the labs do not list %s" % LAB_TOOLS[command])
                self.assertTrue(LAB_TOOLS[command] in installed, "install-deps.sh does not install %s"
                                % LAB_TOOLS[command])

    @unittest.skipUnless(BUILD == "native", "the texts are the same for every build")
    def test_each_system_call_is_made_where_the_table_says(self):
        # A name found somewhere in the sources is not enough here: the table
        # sends a reader to one file for one function, and a function that
        # moved to another file, or a cell that pairs it with the wrong one,
        # would send the reader to a file that does not have it.
        rows = system_call_rows(self.texts["docs/how-it-works.md"])
        self.assertEqual([row[0] for row in rows], SYSTEM_CALLS)
        for row in rows:
            for column, cell in enumerate(row[1:], start=1):
                with self.subTest(call=row[0], column=column):
                    pairs, unplaced = named_in_cell(cell)
                    self.assertTrue(pairs, "the cell names no function in a file: %s" % cell)
                    self.assertEqual(unplaced, [], "named with no file after them")
                    for function, path in pairs:
                        with open(os.path.join(docs_facts.ROOT, path), encoding="utf-8") as f:
                            source = f.read()
                        # A return type, then the name, at the start of a line
                        # that no semicolon ends: a definition, not a call.
                        definition = r"^\w[\w:<>*& ]*\b%s\([^;]*$" % re.escape(function)
                        self.assertTrue(re.search(definition, source, re.M),
                                        "%s defines no %s" % (path, function))


# The rows of "Where each system call is made", by the call each begins with.
SYSTEM_CALLS = ["socket", "bind", "listen", "accept", "poll", "recv", "connect", "send", "close",
                "shutdown"]


def system_call_rows(markdown):
    """The cells of each row of the table of system calls, the call first."""
    section = re.search(r"^## Where each system call is made$(.*?)^#", markdown, re.S | re.M).group(1)
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|") or set(cells[0]) <= set("- ") or cells[0].startswith("the call"):
            continue
        rows.append([re.match(r"`(\w+)`", cells[0]).group(1)] + cells[1:])
    return rows


def named_in_cell(cell):
    """(function, file) pairs of a cell, each function in the file named after it,
    and the functions no file follows. Other quoted words (flags, calls with
    their arguments) are neither."""
    pairs, waiting = [], []
    for quoted in re.findall(r"`([^`]+)`", cell):
        if re.fullmatch(r"[\w/]+/[\w.]+\.(?:cpp|h)", quoted):
            pairs += [(function, quoted) for function in waiting]
            waiting = []
        elif re.fullmatch(r"[a-z]\w*", quoted):
            waiting.append(quoted)
    return pairs, waiting


# The commands the lab pages run, by the Debian package that has them, and
# those every Debian system has (the shell's own, coreutils, grep, procps).
LAB_TOOLS = {"ncat": "ncat", "tshark": "tshark", "strace": "strace", "xxd": "xxd",
             "ip": "iproute2", "ss": "iproute2", "socat": "socat",
             "/usr/lib/wine/wine64": "wine64", "/usr/lib/wine/wineserver": "wine64"}
LAB_BASICS = {"cd", "done", "echo", "exec", "export", "for", "grep", "kill", "pgrep", "printf",
              "rm", "seq", "sleep", "timeout", "ulimit"}


def lab_commands(*pages):
    """The commands the `sh lab:` blocks of the pages run, each stage of a
    pipeline or list, and the command behind `ip netns exec NAME`,
    `timeout N` and `exec`."""
    found = set()
    for page in pages:
        for block in re.findall(r"^```sh lab:[^\n]*\n(.*?)^```$", page, re.S | re.M):
            block = re.sub(r"'[^']*'|\"[^\"]*\"", "''", block)
            # A command substitution is a command of its own.
            inner = re.findall(r"\$\(([^()]*)\)", block)
            block = re.sub(r"\$\([^()]*\)", "ARGUMENT", block)
            for stage in re.split(r"[|;&(){]|\bdo\b", "\n".join([block] + inner)):
                words = [word for word in stage.split() if not word.startswith(("<", ">"))]
                while words:
                    found.add(words[0])
                    if words[:3] == ["ip", "netns", "exec"] and len(words) > 4:
                        words = words[4:]
                    elif words[0] in ("timeout", "exec"):
                        words = words[2:] if words[0] == "timeout" else words[1:]
                    else:
                        break
    found.discard("}")
    found.discard("$")
    return found


def sections(markdown):
    """(heading, text) of each ## or ### section of a Markdown page."""
    parts = re.split(r"^#{2,3} (.+)$", markdown, flags=re.M)
    return list(zip(parts[1::2], parts[2::2]))


def prose(markdown):
    """A page's text without its fenced blocks and comments."""
    return re.sub(r"<!--.*?-->", "", re.sub(r"^```.*?^```$", "", markdown, flags=re.S | re.M),
                  flags=re.S)


# What a lab shows: its blocks of expected output (lab/check-labs.py).
LAB_SHOWN = re.compile(r"^```text lab:[^\n]*\n(.*?)^```$", re.S | re.M)
# A client's number in a quoted line, written as a number, N or <N>.
NUMBER = r"(?:\d+|N|<[A-Z]>)"


def program_lines():
    """Patterns of the lines the programs print: their fixed lines, the
    lines that name a client, and the diagnostics."""
    lines = [re.compile(r"client on %s (?:dis)?connected" % NUMBER),
             re.compile(r"Message Received from client on %s : .*" % NUMBER),
             re.compile(r"(?:server|client): [a-z].*: .*")]
    for folder in ("server", "client"):
        for file_name in sorted(os.listdir(os.path.join(docs_facts.ROOT, folder))):
            if file_name.endswith(".cpp"):
                with open(os.path.join(docs_facts.ROOT, folder, file_name), encoding="utf-8") as f:
                    for literal in re.findall(r'writeLine\("((?:[^"\\]|\\.)*)"\)', f.read()):
                        lines += [re.compile(re.escape(line.replace("\\'", "'")))
                                  for line in literal.split("\\n") if line]
    return lines


def line_shows(shown, quoted):
    """Whether a line of a lab's expected output shows the quoted line:
    numbers, N and <N> stand for each other, `...` for any text."""
    def numbers(line):
        return re.sub(NUMBER, "#", " ".join(line.split()))
    pattern = ".*".join(re.escape(piece) for piece in numbers(shown).split("..."))
    return re.fullmatch(pattern, numbers(quoted)) is not None or numbers(quoted) in numbers(shown)


def anchors(markdown):
    """The anchors a Markdown page's headings get when rendered."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", markdown, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


if __name__ == "__main__":
    unittest.main()
