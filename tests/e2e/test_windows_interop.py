"""The Windows build under Wine at a console, and against the Linux build.

What both builds must do alike runs in the other modules, against the .exe
files as well in the Windows lane; this one holds what needs both builds at
once or a console. SERVER_BIN and CLIENT_BIN are the Linux programs (run
with no RUNNER), WIN_SERVER_BIN and WIN_CLIENT_BIN the .exe files and
WIN_RUNNER the command that runs them (Wine's loader). Without the Windows
ones, as in the Linux-only lanes, the whole module is skipped.
scripts/test-windows.sh runs it inside the namespace of its wineserver.
"""

import os
import shlex
import shutil
import tempfile
import time
import unittest
from contextlib import ExitStack, closing

import harness
from harness import (PAUSE_PROMPTS, PROMPT, QUIET_PERIOD, Server, Terminal, frame,
                     split_at_pause, start_with_input)

WINDOWS_VARIABLES = ("WIN_RUNNER", "WIN_SERVER_BIN", "WIN_CLIENT_BIN", "SERVER_BIN", "CLIENT_BIN")
HAVE_BOTH_BUILDS = all(os.environ.get(name) for name in WINDOWS_VARIABLES)
NEEDS_BOTH_BUILDS = "needs the Windows and the Linux build (scripts/test-windows.sh)"


def windows_command(variable):
    return shlex.split(os.environ["WIN_RUNNER"]) + [os.environ[variable]]


def wait_for_session(server, lines):
    """Waits until one client's lines have been printed in order under its
    number, followed by its disconnection."""
    _, match = server.wait_for(harness.CONNECTED)
    number = int(match.group(1))
    index = 0
    for line in lines:
        index, _ = server.wait_for(server.message_line(number, line), start=index)
    server.wait_for(server.disconnected_line(number), start=index)


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
class AcrossTheBuildsTest(unittest.TestCase):
    """Each build's client with the other build's server."""

    def test_linux_client_to_windows_server(self):
        lines = [b"from linux", b"", b"  tab\there", b"last"]
        with Server(command=windows_command("WIN_SERVER_BIN")) as server:
            with start_with_input(harness.client_command(), b"\n".join(lines) + b"\nquit\n") as client:
                wait_for_session(server, lines)
                self.assertEqual(client.wait_exit(), 1)

    def test_windows_client_to_linux_server_until_end_of_input(self):
        lines = [b"from windows", b"", b"\xc3\xa9t\xc3\xa9", b"last"]
        with Server() as server:
            # No "quit": the end of the input ends the client the same way.
            with start_with_input(windows_command("WIN_CLIENT_BIN"), b"\r\n".join(lines) + b"\r\n") as client:
                wait_for_session(server, lines)
                self.assertEqual(client.wait_exit(), 1)
                self.assertIn(split_at_pause(client)[1], PAUSE_PROMPTS)

    def test_ctrl_z_ends_redirected_input_of_the_windows_client(self):
        # As the C runtime's text mode has it: nothing behind it is sent,
        # and the end of input ends the client as quit does.
        with closing(harness.listening_socket()) as listener:
            listener.settimeout(harness.TIMEOUT)
            with start_with_input(windows_command("WIN_CLIENT_BIN"),
                                  b"first\r\nsec\x1aond\r\nnever sent\r\nquit\r\n") as client:
                connection, _ = listener.accept()
                with connection:
                    self.assertEqual(harness.receive_until_closed(connection),
                                     frame(b"first") + frame(b"sec"))
                self.assertEqual(client.wait_exit(), 1)
                self.assertIn(b"Client Shutdown", client.lines)


# What a Windows console shows of bytes a Windows peer sends in its code
# page: (body, shown in code page 437, shown in code page 850).
CODE_PAGE_FRAMES = [
    (b"\xb5ngel", "\u2561ngel", "\u00c1ngel"),
    (b"Espa\xa4a", "Espa\u00f1a", "Espa\u00f1a"),
    ("gr\u00fc\u00dfe \u20ac \u4e16".encode(), "gr\u00fc\u00dfe \u20ac \u4e16",
     "gr\u00fc\u00dfe \u20ac \u4e16"),
    # UTF-8 and code-page bytes in one body, each shown as what it is.
    (b"caf\xc3\xa9 y \xa5and\xa3", "caf\u00e9 y \u00d1and\u00fa", "caf\u00e9 y \u00d1and\u00fa"),
    # A UTF-8 lead byte whose sequence is cut short is no UTF-8.
    (b"\xe2\xa9 x", "\u0393\u2310 x", "\u00d4\u00ae x"),
    # Bytes 0x80 to 0x9F are letters in both: no C1 controls there.
    (b"caf\x82", "caf\u00e9", "caf\u00e9"),
    (b"gr\x81\xe1e", "gr\u00fc\u00dfe", "gr\u00fc\u00dfe"),
    (b"\x80\x9b\x9f!", "\u00c7\u00a2\u0192!", "\u00c7\u00f8\u0192!"),
    # ... while a C1 control in UTF-8 (CSI, NEL) is one in every code page.
    (b"a\xc2\x9b" b"2J \xc2\x85 \x9b", "aM-^[2J M-^E \u00a2", "aM-^[2J M-^E \u00f8"),
]


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class WindowsConsoleTest(unittest.TestCase):
    """The programs at a console rather than a pipe."""

    def at_console(self, stack, command):
        """`command` at a console of its own: Wine's console on a terminal."""
        return stack.enter_context(Terminal(command, stack.enter_context(tempfile.TemporaryDirectory())))

    def server_at_console(self, stack, command):
        """The server at a console, once it has started. When the test is
        over it is stopped, and the next test waits until Wine has let go of
        its port."""
        stack.callback(harness.wait_until, harness.port_is_free)
        console = self.at_console(stack, command)
        self.assertTrue(harness.wait_until(lambda: b"Server Started" in console.screen()),
                        console.screen())
        return console

    def client_at_console(self, stack):
        """client.exe at a console, connected to a raw listener. Returns the
        console and the accepted connection."""
        listener = stack.enter_context(closing(harness.listening_socket()))
        listener.settimeout(harness.TIMEOUT)
        console = self.at_console(stack, windows_command("WIN_CLIENT_BIN"))
        self.assertTrue(harness.wait_until(lambda: PROMPT[1] in console.screen()), console.screen())
        connection, _ = listener.accept()
        stack.enter_context(connection)
        return console, connection

    def test_typed_line_then_quit_pauses_for_one_key(self):
        with ExitStack() as stack:
            console, connection = self.client_at_console(stack)
            console.keys("-l", "typed at the console\t!")
            console.keys("Enter")
            console.keys("-l", "quit")
            console.keys("Enter")
            # The console's line end arrives as nothing, not as a CR.
            self.assertEqual(harness.receive_until_closed(connection), frame(b"typed at the console\t!"))
            self.assertTrue(harness.wait_until(
                lambda: any(prompt.rstrip() in console.screen() for prompt in PAUSE_PROMPTS)),
                console.screen())
            self.assertIn(b"Client Shutdown", console.screen())
            self.assertFalse(harness.wait_until(lambda: os.path.exists(console.status_file),
                                                timeout=QUIET_PERIOD),
                             "the client did not wait at its pause")
            console.keys("x")  # one key, no Enter
            self.assertTrue(harness.wait_until(console.ended), console.screen())
            self.assertEqual(console.status(), b"exit=1")

    def test_text_typed_at_the_console_goes_out_as_utf8(self):
        # As the same word typed at a POSIX terminal would, not in the
        # console's code page.
        text = "gr\u00fc\u00dfe \u20ac"
        with ExitStack() as stack:
            console, connection = self.client_at_console(stack)
            console.keys("-l", text)
            console.keys("Enter")
            console.keys("-l", "quit")
            console.keys("Enter")
            self.assertEqual(harness.receive_until_closed(connection), frame(text.encode()))
            console.keys("x")

    def test_ctrl_c_at_the_prompt_ends_the_client_as_the_system_does(self):
        # Ctrl-C ends the client through the console's default handler, with
        # STATUS_CONTROL_C_EXIT (0xC000013A; a Linux parent sees its low
        # byte, 58): no shutdown lines, no pause. The cut-short read must
        # not pass for the end of input.
        with ExitStack() as stack:
            console, connection = self.client_at_console(stack)
            console.keys("-l", "before ctrl-c")
            console.keys("Enter")
            self.assertEqual(harness.receive_exactly(connection, 4 + 13), frame(b"before ctrl-c"))
            console.keys("C-c")
            self.assertTrue(harness.wait_until(console.ended), console.screen())
            self.assertEqual(console.status(), b"exit=58")
            self.assertEqual(harness.receive_until_closed(connection), b"")
            screen = console.screen()
            self.assertNotIn(b"Client Shutdown", screen)
            for prompt in PAUSE_PROMPTS:
                self.assertNotIn(prompt.rstrip(), screen)

    def test_ctrl_c_at_the_server_console_ends_it_with_the_same_status(self):
        with ExitStack() as stack:
            console = self.server_at_console(stack, windows_command("WIN_SERVER_BIN"))
            console.keys("C-c")
            self.assertTrue(harness.wait_until(console.ended), console.screen())
            self.assertEqual(console.status(), b"exit=58")
            self.assertNotIn(b"Server Shutdown", console.screen())

    def test_long_typed_lines_keep_their_characters_whole(self):
        # One console read takes 4096 UTF-16 units: with 4095 letters before
        # it, an emoji's two halves fall into two reads. A line of 5000 é
        # (10,000 bytes) is cut before a character at every frame.
        cases = [
            ("an emoji across two reads", "a" * 4095 + "\U0001F600" + "b",
             [b"a" * 4095, "\U0001F600b".encode()]),
            ("2-byte characters", "\u00e9" * 5000,
             ["\u00e9".encode() * 2047, "\u00e9".encode() * 2047, "\u00e9".encode() * 906]),
        ]
        for name, line, bodies in cases:
            with self.subTest(name), ExitStack() as stack:
                console, connection = self.client_at_console(stack)
                # Typed in small pieces, each given time: Wine's console
                # decodes what the terminal gives it a block at a time, and
                # may cut a character that a piece still in the terminal
                # holds (its echo then shows two U+FFFD, before the client
                # has read anything).
                for start in range(0, len(line), 100):
                    console.keys("-l", line[start:start + 100])
                    time.sleep(0.02)
                console.keys("Enter")
                console.keys("-l", "quit")
                console.keys("Enter")
                self.assertEqual(harness.receive_until_closed(connection),
                                 b"".join(frame(body) for body in bodies))
                console.keys("x")

    def test_server_console_shows_utf8_text_as_written(self):
        # A console's own code page (437, 850, ...) would garble it.
        text = "gr\u00fc\u00dfe \u20ac \u4e16\u754c"
        with ExitStack() as stack:
            console = self.server_at_console(stack, windows_command("WIN_SERVER_BIN"))
            with harness.raw_connection() as sock:
                sock.sendall(frame(text.encode()))
                self.assertTrue(harness.wait_until(
                    lambda: (" : %s" % text).encode() in console.screen()),
                    console.screen().decode(errors="replace"))

    def test_server_console_shows_other_bytes_in_its_code_page(self):
        # Text that is not UTF-8 (a Windows peer's bytes in its code page)
        # shows as the console would show it in its own code page, set here
        # with chcp so that the machine's locale does not matter; 437 is
        # Wine's console default, 850 shows the program asks the console.
        frames = CODE_PAGE_FRAMES
        server = "Z:" + os.path.abspath(os.environ["WIN_SERVER_BIN"]).replace("/", "\\")
        for column, code_page in ((1, 437), (2, 850)):
            with self.subTest(code_page=code_page), ExitStack() as stack:
                command = shlex.split(os.environ["WIN_RUNNER"]) + [
                    "cmd", "/c", "chcp %d >nul & %s" % (code_page, server)]
                console = self.server_at_console(stack, command)
                with harness.raw_connection() as sock:
                    for entry in frames:
                        sock.sendall(frame(entry[0]))
                    for entry in frames:
                        shown = (" : %s\n" % entry[column]).encode()
                        self.assertTrue(harness.wait_until(lambda: shown in console.screen()),
                                        "%r not shown as %r:\n%s" % (
                                            entry[0], entry[column],
                                            console.screen().decode(errors="replace")))


if __name__ == "__main__":
    unittest.main()
