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
import signal
import socket
import subprocess
import tempfile
import unittest
from contextlib import ExitStack, closing

import harness
from harness import CLIENT_BANNER, SERVER_BANNER, Program, Server, frame

WINDOWS_VARIABLES = ("WIN_RUNNER", "WIN_SERVER_BIN", "WIN_CLIENT_BIN", "SERVER_BIN", "CLIENT_BIN")
HAVE_BOTH_BUILDS = all(os.environ.get(name) for name in WINDOWS_VARIABLES)

PAUSE_PROMPTS = (b"Press any key to continue . . . ",  # Windows' cmd, and the POSIX build
                 b"Press any key to continue... ")     # Wine's cmd
PROMPT = [b"Input text to send and press Enter", b"Type 'quit' to exit"]


def windows_command(variable):
    return shlex.split(os.environ["WIN_RUNNER"]) + [os.environ[variable]]


class WindowsServer(Server):
    """server.exe under Wine, with the harness's Server helpers."""

    def __init__(self, **kwargs):
        Program.__init__(self, windows_command("WIN_SERVER_BIN"), **kwargs)
        self._next_connected = 0
        if "stdout_file" not in kwargs:
            self.wait_for(b"Server Started")


def start_with_input(command, data):
    program = Program(command, stdin=subprocess.PIPE)
    program.process.stdin.write(data)
    program.process.stdin.close()
    return program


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
        with WindowsServer() as server:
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
        with WindowsServer() as server:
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
        with WindowsServer() as server:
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
        with WindowsServer() as server:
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

    def test_output_in_a_file_is_whole_after_a_kill(self):
        count = 200
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "server.out")

            def written():
                # Read through a handle of our own: the server's file
                # position must stay where the server has it.
                with open(path, "rb") as output:
                    return output.read()

            with open(path, "wb") as output, WindowsServer(stdout_file=output) as server:
                self.assertTrue(harness.wait_until(lambda: b"Server Started" in written()))
                with socket.create_connection((harness.HOST, harness.PORT), timeout=harness.TIMEOUT) as sock:
                    self.assertTrue(harness.wait_until(lambda: b" connected" in written()))
                    sock.sendall(b"".join(frame(b"kept %d" % i) for i in range(count)))
                    self.assertTrue(harness.wait_until(lambda: b"kept %d\r\n" % (count - 1) in written()))
                    server.process.send_signal(signal.SIGKILL)
                    server.wait_exit()
            # Windows' line end, CR LF, on every line, and nothing lost.
            lines = written().split(b"\r\n")
            self.assertEqual(lines[-1], b"")
            self.assertNotIn(b"\n", b"".join(lines))
            number = int(harness.CONNECTED.search(lines[4]).group(1))
            self.assertEqual(lines[5:-1], [b"Message Received from client on %d : kept %d" % (number, i)
                                           for i in range(count)])

    def test_linux_client_to_windows_server(self):
        lines = [b"from linux", b"", b"  tab\there", b"last"]
        with WindowsServer() as server:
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
            ours = [line for line in client.stderr.splitlines() if line.startswith(b"client: ")]
            self.assertEqual(len(ours), 2, client.stderr)
            self.assertRegex(ours[0], rb"^client: connect to localhost port 7654: .+")
            self.assertRegex(ours[1], rb"^client: send to the server: .+")


def port_is_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", harness.PORT))
            return True
        except OSError:
            return False


def console_session(stack, command, status_file):
    """Runs `command` at a console of its own: Wine's console on a tmux
    terminal. Returns (screen, keys): the screen's text, and a function
    that types. The command's exit status goes to status_file."""
    scratch = stack.enter_context(tempfile.TemporaryDirectory())
    tmux = ["tmux", "-S", os.path.join(scratch, "tmux"), "-f", "/dev/null"]
    env = dict(os.environ)
    env.pop("TMUX", None)
    script = '%s 2>/dev/null; echo "exit=$?" >%s' % (shlex.join(command), shlex.quote(status_file))
    subprocess.run(tmux + ["new-session", "-d", "-s", "console", "-x", "100", "-y", "30",
                           "sh", "-c", script], check=True, env=env)

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p", "-t", "console"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    def keys(*words):
        subprocess.run(tmux + ["send-keys", "-t", "console"] + list(words), env=env, check=True)

    pane = subprocess.run(tmux + ["list-panes", "-t", "console", "-F", "#{pane_pid}"], env=env,
                          stdout=subprocess.PIPE, check=True).stdout

    def stop():
        # A program still running goes with the terminal's process group,
        # and the next test waits until it has let go of the port.
        still_running = not os.path.exists(status_file)
        try:
            os.killpg(int(pane), signal.SIGKILL)
        except ProcessLookupError:
            pass
        subprocess.run(tmux + ["kill-server"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if still_running:
            harness.wait_until(port_is_free)

    stack.callback(stop)
    return screen, keys


@unittest.skipUnless(HAVE_BOTH_BUILDS, "needs the Windows and the Linux build (scripts/test-windows.sh)")
@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class WindowsConsoleTest(unittest.TestCase):
    """The programs at a console rather than a pipe."""

    def client_at_console(self, stack):
        """client.exe at a console, connected to a raw listener. Returns
        (status file, screen, keys, the accepted connection)."""
        status_file = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "status")
        listener = stack.enter_context(closing(harness.listening_socket()))
        listener.settimeout(harness.TIMEOUT)
        screen, keys = console_session(stack, windows_command("WIN_CLIENT_BIN"), status_file)
        self.assertTrue(harness.wait_until(lambda: PROMPT[1] in screen()), screen())
        connection, _ = listener.accept()
        stack.enter_context(connection)
        return status_file, screen, keys, connection

    def test_typed_line_then_quit_pauses_for_one_key(self):
        with ExitStack() as stack:
            status_file, screen, keys, connection = self.client_at_console(stack)
            keys("-l", "typed at the console\t!")
            keys("Enter")
            keys("-l", "quit")
            keys("Enter")
            # The console's line end arrives as nothing, not as a CR.
            self.assertEqual(harness.receive_until_closed(connection), frame(b"typed at the console\t!"))
            self.assertTrue(harness.wait_until(
                lambda: any(prompt.rstrip() in screen() for prompt in PAUSE_PROMPTS)), screen())
            self.assertIn(b"Client Shutdown", screen())
            self.assertFalse(harness.wait_until(lambda: os.path.exists(status_file), timeout=0.5),
                             "the client did not wait at its pause")
            keys("x")  # one key, no Enter
            self.assertTrue(harness.wait_until(lambda: os.path.exists(status_file)
                                               and os.path.getsize(status_file) > 0), screen())
            with open(status_file, "rb") as status:
                self.assertEqual(status.read().strip(), b"exit=1")

    def test_text_typed_at_the_console_goes_out_as_utf8(self):
        # As the same word typed at a POSIX terminal would, not in the
        # console's code page.
        text = "gr\u00fc\u00dfe \u20ac"
        with ExitStack() as stack:
            status_file, screen, keys, connection = self.client_at_console(stack)
            keys("-l", text)
            keys("Enter")
            keys("-l", "quit")
            keys("Enter")
            self.assertEqual(harness.receive_until_closed(connection), frame(text.encode()))
            keys("x")

    def test_server_console_shows_utf8_text_as_written(self):
        # A console's own code page (437, 850, ...) would garble it.
        text = "gr\u00fc\u00dfe \u20ac \u4e16\u754c"
        with ExitStack() as stack:
            status_file = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "status")
            screen, _ = console_session(stack, windows_command("WIN_SERVER_BIN"), status_file)
            self.assertTrue(harness.wait_until(lambda: b"Server Started" in screen()), screen())
            with socket.create_connection((harness.HOST, harness.PORT), timeout=harness.TIMEOUT) as sock:
                sock.sendall(frame(text.encode()))
                self.assertTrue(harness.wait_until(
                    lambda: (" : %s" % text).encode() in screen()), screen().decode(errors="replace"))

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
                status_file = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "status")
                command = shlex.split(os.environ["WIN_RUNNER"]) + [
                    "cmd", "/c", "chcp %d >nul & %s" % (code_page, server)]
                screen, _ = console_session(stack, command, status_file)
                self.assertTrue(harness.wait_until(lambda: b"Server Started" in screen()), screen())
                with socket.create_connection((harness.HOST, harness.PORT), timeout=harness.TIMEOUT) as sock:
                    for entry in frames:
                        sock.sendall(frame(entry[0]))
                    for entry in frames:
                        shown = (" : %s\n" % entry[column]).encode()
                        self.assertTrue(harness.wait_until(lambda: shown in screen()),
                                        "%r not shown as %r:\n%s" % (
                                            entry[0], entry[column], screen().decode(errors="replace")))


if __name__ == "__main__":
    unittest.main()
