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


def anchors(markdown):
    """The anchors a Markdown page's headings get when rendered."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", markdown, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


if __name__ == "__main__":
    unittest.main()
