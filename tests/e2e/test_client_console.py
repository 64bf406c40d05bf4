"""What the real client prints, how it ends, and its pause at the end."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest
from contextlib import ExitStack, closing

from harness import (CLIENT_BANNER, LONGEST_BODY, PAUSE_PROMPT, PAUSE_PROMPTS, PROMPT, QUIET_PERIOD,
                     SANITIZER_REPORT, TIMEOUT, Program, Terminal, assert_reasons, client_command,
                     frame, is_windows_build, listening_socket, receive_until_closed, run_session,
                     split_at_pause, wait_until)

# (what it shows, a listener on the port?, bytes typed, texts that must arrive)
SESSIONS = [
    ("quit with a server", True, b"hello\n\nthird line\nquit\n", [b"hello", b"", b"third line"]),
    ("quit with no server", False, b"hello\n\nthird line\nquit\n", [b"hello", b"", b"third line"]),
    ("end of input", True, b"a\nb\n", [b"a", b"b"]),
    ("end of input after a line without its break", True, b"a\nlast", [b"a", b"last"]),
    ("end of input at once", True, b"", []),
    ("end of input with no server", False, b"a\nb", [b"a", b"b"]),
]


def process_state(pid):
    """The state letter of a process (T: stopped, Z: ended), from /proc;
    None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        # Gone before the open, or between the open and the read.
        return None


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as listed:
        return [int(child) for child in listed.read().split()]


def expected_transcript(listening, texts):
    lines = list(CLIENT_BANNER)
    if not listening:
        lines.append(b"Error connecting to server!")
    lines += [b"Client Started"] + PROMPT
    if not listening:
        # Header and body fail one after the other, each reported.
        lines += [b"Send Failed!"] * (2 * len(texts))
    return lines + [b"Client Shutdown"]



# Lines that the shell after the client would read (and run) if a paste's
# rest got past the pause.
PASTE_AFTER_QUIT = ["paste"]
PASTED_LINES = b"".join(b"echo leaked %d\n" % i for i in range(2000))

class ClientConsoleTest(unittest.TestCase):
    def test_transcript_and_exit(self):
        for name, listening, typed, texts in SESSIONS:
            with self.subTest(name):
                wire, status, client = run_session(typed, listening)
                if listening:
                    # Exactly what was typed, once: end of input re-sends nothing.
                    self.assertEqual(wire, b"".join(frame(t) for t in texts))
                self.assertEqual(status, 1)
                before, prompt = split_at_pause(client)
                self.assertEqual(before, expected_transcript(listening, texts))
                # The system's own pause on Windows, worded as its cmd has it.
                self.assertIn(prompt, PAUSE_PROMPTS)
                if not is_windows_build():
                    # The pause returns at once at end of input and ends its line.
                    self.assertEqual(prompt, PAUSE_PROMPT)
                    self.assertEqual(client.partial, b"")
                # Why, on standard error: once for the connection and once
                # for all the sends that failed after it.
                assert_reasons(self, client, [] if listening else [
                    (b"client: connect to localhost port 7654", b"Connection refused"),
                    (b"client: send to the server", None)])

    def test_a_long_line_is_cut_between_characters(self):
        # 5000 of é, 10,000 bytes: 4095 bytes would end inside one. Each
        # frame must end at a character, none be longer than 4095 bytes, and
        # together they must be the line. Then a line of 4-byte characters
        # after 4093 bytes of ASCII, and one of a code page's letters, which
        # are no UTF-8 and are cut at 4095 bytes.
        cases = [
            ("2-byte characters", "\u00e9".encode() * 5000, None),
            ("a 4-byte character across the cut", b"a" * 4093 + "\U0001F600".encode() * 3,
             [b"a" * 4093, "\U0001F600".encode() * 3]),
            ("bytes that are no UTF-8", b"\x82" * 5000, [b"\x82" * 4095, b"\x82" * 905]),
        ]
        for name, line, wanted in cases:
            with self.subTest(name):
                wire, status, _ = run_session(line + b"\nafter\nquit\n")
                self.assertEqual(status, 1)
                bodies = []
                while wire:
                    length = int.from_bytes(wire[:4], "big")
                    bodies.append(wire[4:4 + length])
                    wire = wire[4 + length:]
                self.assertEqual(bodies[-1], b"after")
                bodies = bodies[:-1]
                if wanted is not None:
                    self.assertEqual(bodies, wanted)
                self.assertEqual(b"".join(bodies), line)
                for body in bodies:
                    self.assertLessEqual(len(body), LONGEST_BODY)
                    if line[0] != 0x82:
                        body.decode()  # whole characters only, or it raises
                if name == "2-byte characters":
                    self.assertEqual([len(body) for body in bodies], [4094, 4094, 1812])

    # Under Wine too: the .exe's standard output is then Linux's /dev/full.
    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_no_server_with_output_failing_gives_the_connect_reason(self):
        # Each printed line fails; the reasons must stay those of the calls
        # that failed, not the failing write's.
        with open("/dev/full", "wb") as full:
            client = Program(client_command(), stdin=subprocess.PIPE, stdout_file=full)
            with client:
                client.process.stdin.write(b"hello\nquit\n")
                client.process.stdin.close()
                self.assertEqual(client.wait_exit(), 1)
                assert_reasons(self, client, [
                    (b"client: write to standard output", b"No space left on device"),
                    (b"client: connect to localhost port 7654", b"Connection refused"),
                    (b"client: send to the server", None)])
                for full_text in (b"No space left on device", b"Disk full"):
                    self.assertNotIn(full_text, client.reasons()[2])

    @unittest.skipIf(is_windows_build(), "the pause is the system's own there")
    def test_pause_after_a_pipe_ends_on_a_key_sent_with_quit(self):
        # One write: the key is read ahead into the input buffer together
        # with the lines, and the pipe stays open, so only that buffered
        # byte can end the pause.
        with ExitStack() as stack:
            listener = stack.enter_context(closing(listening_socket()))
            client = stack.enter_context(Program(client_command(), stdin=subprocess.PIPE))
            client.process.stdin.write(b"hello\nquit\nx")
            client.process.stdin.flush()
            connection, _ = listener.accept()
            stack.enter_context(connection)
            self.assertEqual(client.wait_exit(), 1)
            self.assertEqual(receive_until_closed(connection), frame(b"hello"))
            self.assertEqual(client.lines[-2:], [b"Client Shutdown", PAUSE_PROMPT])

    @unittest.skipIf(is_windows_build(), "drives a POSIX terminal through tmux")
    @unittest.skipUnless(shutil.which("tmux"), "needs tmux")
    def test_pause_at_a_terminal_takes_one_key_and_leaves_nothing_behind(self):
        # (what it shows, keys typed with "quit" before the pause, keys at the pause)
        cases = [
            ("a letter", [], ["x"]),
            ("an arrow key", [], ["Up"]),
            ("keys typed ahead before the pause", ["-l", "typed ahead"], []),
            ("an arrow key then more keys at once", [], ["Up", "Down", "-l", "abc"]),
            # A paste that holds quit: the rest of it, thousands of lines the
            # shell would run, ends the pause and is dropped.
            ("the rest of a paste that held quit", PASTE_AFTER_QUIT, []),
            ("a paste at the pause", [], PASTE_AFTER_QUIT),
        ]
        for name, ahead, at_pause in cases:
            with self.subTest(name):
                self.run_terminal_session(ahead, at_pause)

    def run_terminal_session(self, ahead, at_pause):
        def type_or_paste(words):
            if words is PASTE_AFTER_QUIT:
                terminal.paste(PASTED_LINES)
            else:
                terminal.keys(*words)

        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            next_reader_file = os.path.join(scratch, "next")
            listener = stack.enter_context(closing(listening_socket()))
            listener.settimeout(TIMEOUT)
            # After the client, the shell reads the terminal's next line, as
            # a shell prompt would: whatever the pause left behind shows there.
            terminal = stack.enter_context(Terminal(
                client_command(), scratch,
                after='IFS= read -r line; printf %%s "$line" >%s' % shlex.quote(next_reader_file)))
            self.assertTrue(wait_until(lambda: PROMPT[1] in terminal.screen()), terminal.screen())
            connection, _ = listener.accept()
            stack.enter_context(connection)
            terminal.keys("-l", "hello terminal")
            terminal.keys("Enter")
            terminal.keys("-l", "quit")
            if ahead is PASTE_AFTER_QUIT:
                terminal.paste(b"\n" + PASTED_LINES)
            elif ahead:
                # One send: the keys are in the terminal before the pause starts.
                terminal.keys("Enter", *ahead)
            else:
                terminal.keys("Enter")
            # quit closes the connection before the pause.
            self.assertEqual(receive_until_closed(connection), frame(b"hello terminal"))
            if ahead is not PASTE_AFTER_QUIT:
                # (A terminal in its own line mode echoes the rest of a paste
                # as it comes, and that may push these lines off the screen.)
                self.assertTrue(wait_until(lambda: PAUSE_PROMPT.rstrip() in terminal.screen()),
                                terminal.screen())
                self.assertIn(b"Client Shutdown", terminal.screen())
            if at_pause:
                self.assertFalse(wait_until(terminal.ended, timeout=QUIET_PERIOD),
                                 "the client did not wait at its pause")
                type_or_paste(at_pause)  # no Enter
            self.assertTrue(wait_until(terminal.ended), terminal.screen())
            terminal.keys("-l", "next")
            terminal.keys("Enter")
            self.assertTrue(wait_until(lambda: os.path.exists(next_reader_file)), terminal.screen())
            self.assertEqual(terminal.status(), b"exit=1")
            with open(next_reader_file, "rb") as next_reader:
                self.assertEqual(next_reader.read(), b"next")
            report = terminal.errors()
            self.assertIsNone(SANITIZER_REPORT.search(report), report.decode(errors="replace"))

    @unittest.skipIf(is_windows_build(), "drives a POSIX terminal through tmux")
    @unittest.skipUnless(shutil.which("tmux"), "needs tmux")
    @unittest.skipUnless(shutil.which("bash"), "needs bash")
    def test_ctrl_z_at_the_pause_then_fg_one_key_still_ends_it(self):
        # A shell with job control runs the client, and has the terminal in
        # its own modes while the client is stopped; it runs fg in line mode.
        # Twice, as a second stop meets a pause that has gone on once already.
        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            terminal = stack.enter_context(Terminal(
                ["env", "PS1=", "HISTFILE=", "bash", "--norc", "--noprofile", "-i"], scratch))
            terminal.keys("-l", shlex.join(client_command()) + "; exit $?")
            terminal.keys("Enter")
            self.assertTrue(wait_until(lambda: PROMPT[1] in terminal.screen()), terminal.screen())
            terminal.keys("-l", "quit")
            terminal.keys("Enter")
            self.assertTrue(wait_until(lambda: PAUSE_PROMPT.rstrip() in terminal.screen()),
                            terminal.screen())
            tty = os.open(terminal.tty(), os.O_RDWR | os.O_NOCTTY)
            stack.callback(os.close, tty)
            line_mode = termios.ICANON | termios.ECHO
            self.assertTrue(wait_until(lambda: not termios.tcgetattr(tty)[3] & line_mode))
            client = children(terminal.command_pid())[0]
            for _ in range(2):
                terminal.keys("C-z")
                self.assertTrue(wait_until(lambda: process_state(client) == "T"), terminal.screen())
                terminal.keys("-l", "fg")
                terminal.keys("Enter")
                self.assertTrue(wait_until(lambda: process_state(client) != "T"), terminal.screen())
                self.assertTrue(wait_until(lambda: not termios.tcgetattr(tty)[3] & line_mode),
                                "the pause went on in the terminal's line mode")
                self.assertFalse(wait_until(terminal.ended, timeout=QUIET_PERIOD))
            terminal.keys("x")  # no Enter
            self.assertTrue(wait_until(lambda: process_state(client) in ("Z", None)),
                            terminal.screen())
            # The rest of the command line went with the stop: fg's status
            # is the client's.
            terminal.keys("-l", "exit $?")
            terminal.keys("Enter")
            self.assertTrue(wait_until(terminal.ended), terminal.screen())
            self.assertEqual(terminal.status(), b"exit=1")
            report = terminal.errors()
            self.assertIsNone(SANITIZER_REPORT.search(report), report.decode(errors="replace"))

    @unittest.skipIf(is_windows_build(), "drives a POSIX terminal through tmux")
    @unittest.skipUnless(shutil.which("tmux"), "needs tmux")
    def test_a_signal_at_the_pause_leaves_the_terminal_as_it_was(self):
        # The pause holds the terminal without line mode and echo; a signal
        # that ends the client there must give both back, or the shell after
        # it shows nothing typed. (how it is sent, the shell's exit status)
        cases = [
            ("Ctrl-C", "C-c", b"exit=130"),
            ("Ctrl-\\", "C-\\", b"exit=131"),
            ("SIGTERM", signal.SIGTERM, b"exit=143"),
            ("SIGHUP", signal.SIGHUP, b"exit=129"),
        ]
        for name, sent, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                modes_file = os.path.join(scratch, "modes")
                # No server: the client starts all the same and quit ends it.
                with Terminal(client_command(), scratch,
                              after="stty -a >%s" % shlex.quote(modes_file)) as terminal:
                    self.assertTrue(wait_until(lambda: PROMPT[1] in terminal.screen()), terminal.screen())
                    terminal.keys("-l", "quit")
                    terminal.keys("Enter")
                    self.assertTrue(wait_until(lambda: PAUSE_PROMPT.rstrip() in terminal.screen()),
                                    terminal.screen())
                    # At the pause and in its raw mode: it waits for a key.
                    self.assertFalse(wait_until(terminal.ended, timeout=QUIET_PERIOD))
                    if isinstance(sent, str):
                        terminal.keys(sent)
                    else:
                        os.kill(terminal.command_pid(), sent)
                    self.assertTrue(wait_until(lambda: os.path.exists(modes_file)
                                               and os.path.getsize(modes_file) > 0),
                                    terminal.screen())
                    self.assertEqual(terminal.status(), status)
                    with open(modes_file, "rb") as modes:
                        settings = modes.read().replace(b";", b" ").split()
                    for mode in (b"echo", b"icanon"):
                        self.assertIn(mode, settings, "stty -a after the client: %s" % b" ".join(settings).decode())
                    report = terminal.errors()
                    self.assertIsNone(SANITIZER_REPORT.search(report), report.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
