"""A build made without GoogleTest, installed into a prefix and packaged
for Debian: what lands where, and that the installed programs run.

Run by scripts/test-install.sh, which builds, installs and packages first
and names the places in INSTALL_BUILD, INSTALL_PREFIX, INSTALL_CONFIGURE_LOG
and INSTALL_SCRATCH.
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import CLIENT_BANNER, SERVER_BANNER, Program  # noqa: E402

BUILD = os.environ["INSTALL_BUILD"]
PREFIX = os.environ["INSTALL_PREFIX"]
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Relative to the prefix: the programs under names of their own and the
# checker, a compressed manual page each, the README, the copyright file and the
# compressed changelog.
INSTALLED = {
    "bin/lumbrano-server", "bin/lumbrano-client", "bin/lumbrano-check",
    "share/man/man1/lumbrano-server.1.gz", "share/man/man1/lumbrano-client.1.gz",
    "share/man/man1/lumbrano-check.1.gz",
    "share/doc/lumbrano/README.md", "share/doc/lumbrano/copyright",
    "share/doc/lumbrano/changelog.gz",
}
# The maintainer scripts/test-install.sh configures the package with.
MAINTAINER = os.environ.get("INSTALL_MAINTAINER", "")


# Every line each program prints on standard output, as its manual page
# writes it: N for a client's number, "text" for what the client sent.
# Lines the service loop composes from pieces (the message line, its
# disconnected line, "Recv Failed!") are listed here by hand; every whole
# line in the sources is checked against this list below.
PRINTED = {
    "server": [
        "Welcome to Tamberly's Lumbrano!", "Tutorial # 5 : Carrowind - ServerSide",
        "Server Started", "client on N connected", "client on N disconnected",
        "Message Received from client on N : text", "Error in select()",
        "Accept Failed!", "Recv Failed!", "Server Shutdown", "Press any key to continue . . .",
        "Could Not Start Up Winsock!", "Error Opening Socket!", "Bind Failed!", "Listen Failed!",
        "Network Startup Failed!", "Program Terminating", "Error creating mutex",
        "Could not start acceptance thread",
    ],
    "client": [
        "Welcome to Tamberly's Lumbrano!", "Tutorial #5 : Carrowind - ClientSide",
        "Could Not Start Up Winsock!", "Error Opening Socket!", "Could not find host!",
        "Error connecting to server!", "Client Started", "Input text to send and press Enter",
        "Type 'quit' to exit", "Send Failed!", "Client Shutdown", "Press any key to continue . . .",
    ],
}


def whole_lines_in_sources(program):
    """The lines a program's sources print whole: what they pass to
    writeLine, and formats that end in a line break (with %d as N)."""
    lines = set()
    folder = os.path.join(SOURCE, program)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(folder, name)) as f:
            code = f.read()
        literals = re.findall(r'writeLine\("((?:[^"\\]|\\.)*)"\)', code)
        literals += [text for text in re.findall(r'snprintf\([^,]+,[^,]+,\s*"((?:[^"\\]|\\.)*)"', code)
                     if text.endswith("\\n")]
        for literal in literals:
            for line in literal.replace("%d", "N").split("\\n"):
                if line:
                    lines.add(line.replace("\\'", "'"))
    return lines


def manual_page(program):
    """The installed page's source, uncompressed."""
    with gzip.open(os.path.join(PREFIX, "share/man/man1/lumbrano-%s.1.gz" % program), "rt") as f:
        return f.read()


def manual_page_text(page):
    """The page as a reader sees it, in one line: no hyphenation, quotes and
    hyphens as typed, runs of blanks as one."""
    formatted = subprocess.run(["groff", "-man", "-Tutf8", "-rHY=0", "-P-cbou"], input=page,
                               capture_output=True, text=True, check=True).stdout
    for fancy, plain in (("\u2019", "'"), ("\u2018", "'"), ("\u2010", "-"), ("\u2212", "-")):
        formatted = formatted.replace(fancy, plain)
    return " ".join(formatted.split())


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache.read(), re.M).group(1)


def the_package():
    found = glob.glob(os.path.join(BUILD, "*.deb"))
    assert len(found) == 1, found
    return found[0]


def run_to_end(command, stdin=subprocess.DEVNULL):
    with Program(command, stdin=stdin) as program:
        status = program.wait_exit()
        return status, program.lines, program.partial


class BuildWithoutGoogleTest(unittest.TestCase):
    def test_configured_without_tests_and_both_programs_built(self):
        with open(os.environ["INSTALL_CONFIGURE_LOG"]) as log:
            text = log.read()
        self.assertIn("Tests not configured", text)
        self.assertNotIn("Configuring incomplete", text)
        for program in ("server", "client"):
            self.assertTrue(os.access(os.path.join(BUILD, program), os.X_OK), program)


class Installed(unittest.TestCase):
    def test_files_and_their_contents(self):
        self.assertEqual(files_under(PREFIX), INSTALLED)
        with open(os.path.join(SOURCE, "README.md"), "rb") as source, \
                open(os.path.join(PREFIX, "share/doc/lumbrano/README.md"), "rb") as installed:
            self.assertEqual(installed.read(), source.read())
        for program in ("server", "client"):
            with self.subTest(program):
                text = manual_page(program)
                self.assertIn('"lumbrano %s"' % project_version(), text.splitlines()[0])
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "THE FRAME", "MESSAGES",
                                "EXIT STATUS", "FILES"):
                    self.assertRegex(text, r"(?m)^\.SH %s$" % section)
                if shutil.which("groff"):
                    # Every macro known and used well: groff warns otherwise.
                    formatted = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"],
                                               input=text, capture_output=True, text=True)
                    self.assertEqual((formatted.returncode, formatted.stderr), (0, ""))


class ManualPagesListEveryMessage(unittest.TestCase):
    def test_the_list_holds_every_line_the_sources_print_whole(self):
        for program, printed in PRINTED.items():
            with self.subTest(program):
                self.assertEqual(whole_lines_in_sources(program) - set(printed), set())

    @unittest.skipUnless(shutil.which("groff"), "needs groff (Debian package groff-base)")
    def test_each_printed_line_is_in_the_installed_page(self):
        for program, printed in PRINTED.items():
            text = manual_page_text(manual_page(program))
            for line in printed:
                with self.subTest(program=program, line=line):
                    self.assertIn(line, text)


class Package(unittest.TestCase):
    def test_control_fields_and_file_list(self):
        package = the_package()
        fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Version", "Architecture"],
                                capture_output=True, text=True, check=True).stdout
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                      text=True, check=True).stdout.strip()
        self.assertEqual(fields.splitlines(), ["Package: lumbrano",
                                               "Version: %s" % project_version(),
                                               "Architecture: %s" % architecture])
        listing = subprocess.run(["dpkg-deb", "-c", package], capture_output=True, text=True,
                                 check=True).stdout
        files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, INSTALLED)

    def test_maintainer_and_changelog_are_the_packagers(self):
        package = the_package()
        maintainer = subprocess.run(["dpkg-deb", "-f", package, "Maintainer"], capture_output=True,
                                    text=True, check=True).stdout.strip()
        self.assertEqual(maintainer, MAINTAINER)
        with gzip.open(os.path.join(PREFIX, "share/doc/lumbrano/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("lumbrano (%s) " % project_version()), changelog)
        self.assertIn("\n -- %s  " % MAINTAINER, changelog)

    def test_no_package_without_a_maintainer(self):
        # Nobody's address is made up: without one, cpack stops and says how to give it.
        scratch = tempfile.mkdtemp(dir=os.environ["INSTALL_SCRATCH"])
        self.addCleanup(shutil.rmtree, scratch)
        made = subprocess.run(["cpack", "-G", "DEB", "-D", "CPACK_PACKAGE_CONTACT=", "-B", scratch],
                              cwd=BUILD, capture_output=True, text=True)
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("-DLUMBRANO_MAINTAINER=", made.stdout + made.stderr)
        self.assertEqual(glob.glob(os.path.join(scratch, "*.deb")), [])

    def test_depends_names_libedit_exactly_when_the_client_links_it(self):
        package = the_package()
        depends = subprocess.run(["dpkg-deb", "-f", package, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        needed = subprocess.run(["readelf", "-dW", os.path.join(PREFIX, "bin/lumbrano-client")],
                                capture_output=True, text=True, check=True).stdout
        links_libedit = re.search(r"NEEDED.*\[libedit\.so", needed) is not None
        self.assertEqual(re.search(r"\blibedit2\b", depends) is not None, links_libedit, depends)
        for program in ("server", "client"):
            with self.subTest(program):
                sections = subprocess.run(["readelf", "-SW", os.path.join(PREFIX, "bin/lumbrano-" + program)],
                                          capture_output=True, text=True, check=True).stdout
                self.assertNotIn(".symtab", sections)

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_finds_no_error_and_no_warning(self):
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", the_package()],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual([line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")], [])


class InstalledProgramsRun(unittest.TestCase):
    """The port is taken: the server shows its banner and fails to start as
    the built one does; the client talks to the listener and ends."""

    def roots(self):
        unpacked = tempfile.mkdtemp(dir=os.environ["INSTALL_SCRATCH"])
        self.addCleanup(shutil.rmtree, unpacked)
        subprocess.run(["dpkg-deb", "-x", the_package(), unpacked], check=True)
        return [("installed", PREFIX), ("from the package", os.path.join(unpacked, "usr"))]

    def test_banner_and_exit_status(self):
        with harness.listening_socket():
            built = run_to_end([os.path.join(BUILD, "server")])
            for where, root in self.roots():
                with self.subTest(where):
                    server = run_to_end([os.path.join(root, "bin/lumbrano-server")])
                    status, lines, partial = server
                    self.assertEqual(lines[:3], SERVER_BANNER)
                    self.assertIn(b"Bind Failed!", lines)
                    # Start-up failed: the status of that ending, not of a normal end.
                    self.assertNotEqual(status, 1)
                    self.assertEqual(server, built)

                    status, lines, partial = run_to_end([os.path.join(root, "bin/lumbrano-client")])
                    self.assertEqual(lines[:3], CLIENT_BANNER)
                    self.assertEqual(lines[3], b"Client Started")
                    self.assertEqual(lines[-2:], [b"Client Shutdown",
                                                  b"Press any key to continue . . . "])
                    self.assertEqual(status, 1)


class InstalledChecker(unittest.TestCase):
    """The checker as installed and as packaged, where it finds its own
    loopback, passes the programs beside it in a situation each."""

    def test_the_checker_passes_the_programs_beside_it(self):
        for where, root in InstalledProgramsRun.roots(self):
            for program, options in (("server", ["--only", "banner"]), ("client", ["--client", "--only", "piped"])):
                with self.subTest(where=where, program=program):
                    checked = subprocess.run([os.path.join(root, "bin/lumbrano-check")] + options +
                                             [os.path.join(root, "bin/lumbrano-" + program)],
                                             capture_output=True, text=True, timeout=120)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                    self.assertEqual(checked.stdout.splitlines()[-1], "1 of 1 situations passed")

if __name__ == "__main__":
    unittest.main()
