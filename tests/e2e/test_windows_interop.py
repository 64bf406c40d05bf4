"""The Windows build under Wine, against Linux-side peers and the Linux build.

Needs both builds at once: SERVER_BIN and CLIENT_BIN are the Linux programs
(run with no RUNNER), WIN_SERVER_BIN and WIN_CLIENT_BIN the .exe files and
WIN_RUNNER the command that runs them (Wine's loader). Without the Windows
ones, as in the Linux-only lanes, the whole module is skipped.
scripts/test-windows.sh runs it inside the namespace of its wineserver.

Differences between the builds that are expected, and how these tests take
them:
- Client numbers are Windows socket handles (68, 72, ...), not small
  descriptors: every test takes the number from the "connected" line.
- The Windows runtime ends printed lines with CR LF, in a pipe and in a
  file alike, as every Windows console program does: the harness compares
  lines without their line end, and one test pins the CR LF in a file.
- The pause is the console's own PAUSE command. Windows' cmd prompts
  "Press any key to continue . . . " like the POSIX build; Wine's cmd says
  "Press any key to continue... ". Either is accepted.
- Under Wine a peer's reset reaches the program as an orderly close (recv
  returns 0, not WSAECONNRESET): the reset cases check what a user sees,
  the disconnection line and the other clients still served.
Everything else (the frames on the wire, the printed text, the exit status,
Ctrl-Z and CR LF in redirected input) must be the same as on Linux.
"""

import os
import shlex
import shutil
import socket
import tempfile
import unittest
from contextlib import ExitStack, closing

import harness
from harness import (CLIENT_BANNER, PAUSE_PROMPTS, PROMPT, QUIET_PERIOD, SERVER_BANNER, Server,
                     Terminal, frame, start_with_input)

WINDOWS_VARIABLES = ("WIN_RUNNER", "WIN_SERVER_BIN", "WIN_CLIENT_BIN", "SERVER_BIN", "CLIENT_BIN")
HAVE_BOTH_BUILDS = all(os.environ.get(name) for name in WINDOWS_VARIABLES)


def windows_command(variable):
    return shlex.split(os.environ["WIN_RUNNER"]) + [os.environ[variable]]


def windows_server(**kwargs):
    """server.exe under Wine, with the harness's Server helpers."""
    return Server(command=windows_command("WIN_SERVER_BIN"),
                  wait_started="stdout_file" not in kwargs, **kwargs)


def assert_paused_at_end(test, program):
    """After the shutdown line comes the console's pause prompt (still open
    as `partial`, or ended by the line break once the pause returns)."""
    lines = program.lines
    tail = program.partial if program.partial else lines.pop()
    test.assertIn(tail.rstrip(b"\r"), PAUSE_PROMPTS)
    return lines


# What server.exe prints for each frame body: the same as the Linux build.
SERVED_FRAMES = [
    (b"hello", b"hello"),
    (b"", b""),
    (b"  blanks\tand tabs\t ", b"  blanks\tand tabs\t "),
    ("gr\u00fc\u00dfe \u20ac".encode(), "gr\u00fc\u00dfe \u20ac".encode()),
    (b"esc\x1b[31m cr\r lf\nline del\x7f", b"esc^[[31m cr^M lf^Jline del^?"),
    (b"ctrl-z \x1a end", b"ctrl-z ^Z end"),
    (b"up to\x00 the zero byte", b"up to"),
    (b"x" * 4095, b"x" * 4095),
]

# Lines typed into client.exe and the frame bodies it must send for them.
TYPED_LINES = [
    (b"hello\n", [b"hello"]),
    (b"\n", [b""]),
    (b"  blanks\tand tabs\t \n", [b"  blanks\tand tabs\t "]),
    ("gr\u00fc\u00dfe \u20ac\n".encode(), ["gr\u00fc\u00dfe \u20ac".encode()]),
    (b"windows line end\r\n", [b"windows line end"]),
    (b"lone\rcr\n", [b"lone\rcr"]),
    (b"ctrl-z \x1a inside\n", [b"ctrl-z \x1a inside"]),
    (b"up to\x00 the zero byte\n", [b"up to"]),
    (b"QUIT\n", [b"QUIT"]),
    (b" quit\n", [b" quit"]),
    (b"quit \n", [b"quit "]),
    (b"quitx\n", [b"quitx"]),
    (b"y" * 4095 + b"\n", [b"y" * 4095]),
    (b"z" * 5000 + b"\n", [b"z" * 4095, b"z" * 905]),
    (b"w" * 4095 + b"\r\n", [b"w" * 4095]),
]


def wait_for_session(server, lines):
    """Waits until one client's lines have been printed in order under its
    number, followed by its disconnection."""
    _, match = server.wait_for(harness.CONNECTED)
    number = int(match.group(1))
    index = 0
    for line in lines:
        index, _ = server.wait_for(server.message_line(number, line), start=index)
    server.wait_for(server.disconnected_line(number), start=index)


@unittest.skipUnless(HAVE_BOTH_BUILDS, "needs the Windows and the Linux build (scripts/test-windows.sh)")
class WindowsServerTest(unittest.TestCase):
    """server.exe, fed by raw Linux-side peers and by the Linux client."""

    def test_banner_and_frames_printed_under_the_connection_number(self):
        with windows_server() as server:
            self.assertEqual(server.lines[:4], SERVER_BANNER + [b"Server Started"])
            sock, number = server.connect()
            index = 0
            for body, shown in SERVED_FRAMES:
                with self.subTest(body=body[:40]):
                    sock.sendall(frame(body))
                    index, _ = server.wait_for(server.message_line(number, shown), start=index)
            sock.close()
            server.wait_for(server.disconnected_line(number))

    def test_leaving_peers_disconnect_only_themselves(self):
        half_header = frame(b"hello")[:2]
        half_body = frame(b"hello")[:6]
        ways = [
            ("close", b""), ("close", half_header), ("close", half_body),
            ("reset", b""), ("reset", half_header), ("reset", half_body),
        ]
        with windows_server() as server:
            witness, witness_number = server.connect()
            for how, sent in ways:
                with self.subTest(how=how, sent=sent):
                    # Handles are reused: look only at lines from here on.
                    start = len(server.lines)
                    sock, number = server.connect()
                    sock.sendall(sent)
                    if how == "reset":
                        harness.reset(sock)
                    else:
                        sock.close()
                    server.wait_for(server.disconnected_line(number), start=start)
            witness.sendall(frame(b"still served"))
            server.wait_for(server.message_line(witness_number, b"still served"))
            witness.close()
            self.assertFalse(any(line in (b"Recv Failed!", b"Error in select()") for line in server.lines))

    def test_stalled_sender_holds_up_nobody(self):
        whole = frame(b"slow message")
        # Stopped after the header alone, the next receive would be the one
        # to wait if the layer let it.
        splits = [("inside the header", 2), ("after the header", 4), ("inside the body", 7)]
        with windows_server() as server:
            for name, split in splits:
                with self.subTest(name):
                    start = len(server.lines)
                    stalled, stalled_number = server.connect()
                    other, other_number = server.connect()
                    with stalled, other:
                        stalled.sendall(whole[:split])
                        other.sendall(frame(b"meanwhile"))
                        index, _ = server.wait_for(server.message_line(other_number, b"meanwhile"),
                                                   start=start)
                        self.assertNotIn(server.message_line(stalled_number, b"slow message"),
                                         server.lines[start:])
                        stalled.sendall(whole[split:])
                        server.wait_for(server.message_line(stalled_number, b"slow message"), start=index)
                    server.wait_for(server.disconnected_line(stalled_number), start=index)
                    server.wait_for(server.disconnected_line(other_number), start=index)

    def test_oversized_length_disconnects_that_client(self):
        with windows_server() as server:
            for length in (4096, 0xFFFFFFFF):
                with self.subTest(length=length):
                    start = len(server.lines)
                    sock, number = server.connect()
                    sock.sendall(length.to_bytes(4, "big") + b"x" * 64)
                    server.wait_for(server.disconnected_line(number), start=start)
                    sock.close()
            sock, number = server.connect()
            sock.sendall(frame(b"after"))
            server.wait_for(server.message_line(number, b"after"))
            sock.close()

    def test_linux_client_to_windows_server(self):
        lines = [b"from linux", b"", b"  tab\there", b"last"]
        with windows_server() as server:
            with start_with_input(harness.client_command(), b"\n".join(lines) + b"\nquit\n") as client:
                wait_for_session(server, lines)
                self.assertEqual(client.wait_exit(), 1)


@unittest.skipUnless(HAVE_BOTH_BUILDS, "needs the Windows and the Linux build (scripts/test-windows.sh)")
class WindowsClientTest(unittest.TestCase):
    """client.exe, sending to a raw Linux-side listener and to the Linux server."""

    def test_frames_byte_for_byte_and_the_quit_transcript(self):
        typed = b"".join(line for line, _ in TYPED_LINES) + b"quit\r\nnever sent\n"
        expected = b"".join(frame(body) for _, bodies in TYPED_LINES for body in bodies)
        with harness.listening_socket() as listener:
            listener.settimeout(harness.TIMEOUT)
            with start_with_input(windows_command("WIN_CLIENT_BIN"), typed) as client:
                connection, _ = listener.accept()
                with connection:
                    received = harness.receive_until_closed(connection)
                self.assertEqual(received, expected)
                self.assertEqual(client.wait_exit(), 1)
                self.assertEqual(assert_paused_at_end(self, client),
                                 CLIENT_BANNER + [b"Client Started"] + PROMPT + [b"Client Shutdown"])

    def test_windows_client_to_linux_server_until_end_of_input(self):
        lines = [b"from windows", b"", b"\xc3\xa9t\xc3\xa9", b"last"]
        with Server() as server:
            # No "quit": the end of the input ends the client the same way.
            with start_with_input(windows_command("WIN_CLIENT_BIN"), b"\r\n".join(lines) + b"\r\n") as client:
                wait_for_session(server, lines)
                self.assertEqual(client.wait_exit(), 1)
                assert_paused_at_end(self, client)

    def test_no_server_every_line_fails_twice_and_quit_still_ends(self):
        with start_with_input(windows_command("WIN_CLIENT_BIN"), b"one\n\nquit\n") as client:
            self.assertEqual(client.wait_exit(), 1)
            self.assertEqual(assert_paused_at_end(self, client),
                             CLIENT_BANNER + [b"Error connecting to server!", b"Client Started"] + PROMPT
                             + [b"Send Failed!"] * 4 + [b"Client Shutdown"])
            # One reason for the connection and one for all four failed
            # sends, in Windows' own words (the lane's Wine adds lines of
            # its own to standard error).
            reasons = client.reasons()
            self.assertEqual(len(reasons), 2, client.stderr)
            self.assertRegex(reasons[0], rb"^client: connect to localhost port 7654: .+")
            self.assertRegex(reasons[1], rb"^client: send to the server: .+")


@unittest.skipUnless(HAVE_BOTH_BUILDS, "needs the Windows and the Linux build (scripts/test-windows.sh)")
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

    def test_server_console_shows_utf8_text_as_written(self):
        # A console's own code page (437, 850, ...) would garble it.
        text = "gr\u00fc\u00dfe \u20ac \u4e16\u754c"
        with ExitStack() as stack:
            console = self.server_at_console(stack, windows_command("WIN_SERVER_BIN"))
            with socket.create_connection((harness.HOST, harness.PORT), timeout=harness.TIMEOUT) as sock:
                sock.sendall(frame(text.encode()))
                self.assertTrue(harness.wait_until(
                    lambda: (" : %s" % text).encode() in console.screen()),
                    console.screen().decode(errors="replace"))

    def test_server_console_shows_other_bytes_in_its_code_page(self):
        # Text that is not UTF-8 (a Windows peer's bytes in its code page)
        # shows as the console would show it in its own code page, set here
        # with chcp so that the machine's locale does not matter; 437 is
        # Wine's console default, 850 shows the program asks the console.
        frames = [
            # (body, what code page 437 shows, what code page 850 shows)
            (b"\xb5ngel", "\u2561ngel", "\u00c1ngel"),
            (b"Espa\xa4a", "Espa\u00f1a", "Espa\u00f1a"),
            ("gr\u00fc\u00dfe \u20ac \u4e16".encode(), "gr\u00fc\u00dfe \u20ac \u4e16",
             "gr\u00fc\u00dfe \u20ac \u4e16"),
            # UTF-8 and code-page bytes in one body, each shown as what it is.
            (b"caf\xc3\xa9 y \xa5and\xa3", "caf\u00e9 y \u00d1and\u00fa", "caf\u00e9 y \u00d1and\u00fa"),
            # A UTF-8 lead byte whose sequence is cut short is no UTF-8.
            (b"\xe2\xa9 x", "\u0393\u2310 x", "\u00d4\u00ae x"),
        ]
        server = "Z:" + os.path.abspath(os.environ["WIN_SERVER_BIN"]).replace("/", "\\")
        for column, code_page in ((1, 437), (2, 850)):
            with self.subTest(code_page=code_page), ExitStack() as stack:
                command = shlex.split(os.environ["WIN_RUNNER"]) + [
                    "cmd", "/c", "chcp %d >nul & %s" % (code_page, server)]
                console = self.server_at_console(stack, command)
                with socket.create_connection((harness.HOST, harness.PORT), timeout=harness.TIMEOUT) as sock:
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
