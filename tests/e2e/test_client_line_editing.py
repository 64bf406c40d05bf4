"""The client's line editor at a terminal: keys typed in tmux, frames taken
by a plain receiver. Only builds with the editor (libedit) have it."""

import os
import random
import shlex
import shutil
import struct
import tempfile
import termios
import time
import unittest
from contextlib import ExitStack, closing

from harness import (CLIENT_BANNER, LONGEST_BODY, PAUSE_PROMPT, PROMPT, QUIET_PERIOD, SANITIZER_REPORT,
                     TIMEOUT, Terminal, client_command, frame, is_windows_build,
                     listening_socket, receive_exactly, receive_until_closed, run_session,
                     wait_until)

def line_shown(text):
    """A step of EDITED_LINES: waits until the line being edited shows `text`
    (Esc alone is told from Esc and a key by the time between them)."""
    def wait(terminal):
        assert wait_until(lambda: terminal.cursor_line() == text), terminal.screen()
    return wait


# (what it shows, the keys for one line, Enter included, the text that must
# arrive). Keys are tmux's key names; text in a tuple is typed as it stands,
# bytes are pasted, and a function waits for what the terminal shows.
EDITED_LINES = [
    ("Left and Right, typing in the middle", [("ac",), "Left", "Left", "Right", ("b",), "Enter"],
     b"abc"),
    ("Backspace after a Left", [("abxc",), "Left", "BSpace", "Enter"], b"abc"),
    ("Up recalls the previous line, sent again exactly", ["Up", "Enter"], b"abc"),
    ("Home, Delete there and End", [("Xbc",), "Home", "DC", ("a",), "End", ("d",), "Enter"],
     b"abcd"),
    ("an empty line is an empty frame", ["Enter"], b""),
    ("an empty line is not recalled", ["Up", "Enter"], b"abcd"),
    ("Up twice, then Down", ["Up", "Up", "Down", "Enter"], b"abcd"),
    ("Ctrl-D within a line deletes, and does not end the input",
     [("ab",), "Left", "C-d", "Enter"], b"a"),
    ("UTF-8 typed, a character of several bytes deleted whole",
     [("a\u00e9\u20acb",), "Left", "Left", "BSpace", "Enter"], "a\u20acb".encode()),
    ("blanks and a tab kept", [(" a\tb ",), "Enter"], b" a\tb "),
    ("Esc clears the line; the key after it types itself",
     [("abc",), "Escape", line_shown(b""), ("x",), "Enter"], b"x"),
    # End after them, a key's sequence, is End however soon it comes; a
    # letter that soon after an Esc would be Alt and the letter.
    ("two Esc at once each clear the line, and take no key with them",
     [("abc",), b"\x1b\x1b", "End", ("d",), "Enter"], b"d"),
    ("Esc and then a key's sequence at once: Esc, then the key", [("abc",), b"\x1b\x1b[A", "Enter"],
     b"d"),
    ("Alt and a key (Esc and the key at once) does nothing",
     [("ab",), "M-x", "M-b", "M-d", "M-Enter", line_shown(b"ab"), ("c",), "Enter"], b"abc"),
    ("Insert toggles overwriting", [("abcd",), "Home", "IC", ("XY",), "IC", ("Z",), "IC", "Enter"],
     b"XYZcd"),
    ("each line starts inserting, as a console's does", [("bc",), "Home", ("a",), "Enter"], b"abc"),
    ("Ctrl-A to the start, Ctrl-E to the end", [("bc",), "C-a", ("a",), "C-e", ("d",), "Enter"],
     b"abcd"),
    ("Ctrl-K deletes to the end", [("abcXYZ",), "Left", "Left", "Left", "C-k", "Enter"], b"abc"),
    ("Ctrl-U deletes to the start", [("XYZabc",), "Left", "Left", "Left", "C-u", "Enter"], b"abc"),
    ("Ctrl-W deletes the word before the cursor", [("abc def",), "C-w", "Enter"], b"abc "),
    ("Ctrl-H is Backspace", [("abx",), "C-h", ("c",), "Enter"], b"abc"),
    ("Ctrl-D at the end of a line does nothing", [("ab",), "C-d", ("c",), "Enter"], b"abc"),
    # Ctrl-Y would bring back what Ctrl-K cut above, Ctrl-V would make
    # Ctrl-L text, Ctrl-R would search: none of them may.
    ("function keys, modified arrows and the other Ctrl- keys do nothing",
     [("ab",), "F1", "F2", "F3", "F5", "F8", "F12", "C-Left", "C-Right", "S-Up", "M-Up", "PPage",
      "NPage", "C-Space", "C-b", "C-f", "C-g", "C-l", "C-n", "C-o", "C-p", "C-r", "C-t", "C-v",
      "C-l", "C-x", "C-y", "C-]", "C-^", "C-_", line_shown(b"ab"), ("c",), "Enter"], b"abc"),
]

# Bytes that are no UTF-8 text, or only partly: each must go out as it came,
# in any locale. (what it shows, the line's bytes)
# Bytes that would be editing keys if typed: arrows, Home, Esc alone, and
# C0 controls (Ctrl-A, Ctrl-K, Ctrl-U, Ctrl-W, Ctrl-D, Backspace, DEL);
# a paste's own line ends end its lines.
PASTED_KEYS = [
    b"left\x1b[Dkey\x1b[D\x1b[Dend", b"up\x1b[A and \x1bOB down", b"home\x1b[H \x1b[1~ end\x1b[F",
    b"esc \x1b alone", b"\x01ctrl-a \x0bctrl-k\x15ctrl-u", b"ctrl-w \x17ctrl-d\x04 end",
    b"back\x08space del\x7f", b"tab\there \x1b[3~ \x1b[2~", b"caf\xc3\xa9 \xe9 stray",
]

STRAY_BYTES = [
    ("a Latin-1 letter", b"caf\xe9"),
    ("bytes no UTF-8 text has", b"\xff\xfe"),
    ("a lead byte at the end of the line", b"a\xc3"),
    ("a character cut short", b"\xe2\x82z"),
    ("a surrogate in UTF-8 form", b"\xed\xa0\x80"),
    ("a stray continuation byte after a character", b"\xc3\xa9\x80"),
    ("stray bytes around a character", b"\x80\xe9\xc3\xa9\xe9"),
    # Text and every byte from 0x80 up, mixed, pasted in one go and longer
    # than a frame: characters of several bytes and stray bytes then meet
    # the 4095-byte boundaries as they come. (Control bytes are keys.)
    ("a long paste of mixed bytes",
     bytes(random.Random(7).choice(list(range(0x20, 0x7f)) + list(range(0x80, 0x100)))
           for _ in range(9000))),
]

# Not a repetition of one block: a piece sent twice or out of place shows.
PASTED = b"".join(b"%05d," % i for i in range(10000 // 6)) + b"tail"
PASTED = PASTED[:10000]


def press(terminal, keys):
    """Types `keys` (see EDITED_LINES) in order."""
    for key in keys:
        if isinstance(key, tuple):
            terminal.keys("-l", key[0])
        elif isinstance(key, bytes):
            terminal.paste(key)
        elif callable(key):
            key(terminal)
        else:
            terminal.keys(key)


def has_line_editor():
    """Whether the client was built with the editor: ctest says so, and a
    module run by hand looks for the library among the client's own."""
    if "LINE_EDITOR" in os.environ:
        return os.environ["LINE_EDITOR"] == "1"
    with open(os.environ["CLIENT_BIN"], "rb") as binary:
        return b"libedit.so" in binary.read()


def shell_children(pid):
    """The processes a shell runs, from /proc."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as listed:
        return listed.read().split()


def stopped(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def frames(data):
    """The bodies of the frames in `data`, which must hold whole frames only."""
    bodies = []
    while data:
        (length,) = struct.unpack(">I", data[:4])
        bodies.append(data[4:4 + length])
        data = data[4 + length:]
    return bodies


def pieces(line):
    """The frames' bodies a line goes out as: at most 4095 bytes each."""
    return [line[i:i + LONGEST_BODY] for i in range(0, len(line), LONGEST_BODY)] or [b""]


@unittest.skipIf(is_windows_build(), "the console edits lines there")
@unittest.skipUnless(has_line_editor(), "this build has no line editor (libedit was not found)")
class LineEditingTest(unittest.TestCase):
    def start(self, stack, command=None, after=""):
        scratch = stack.enter_context(tempfile.TemporaryDirectory())
        listener = stack.enter_context(closing(listening_socket()))
        listener.settimeout(TIMEOUT)
        terminal = stack.enter_context(Terminal(command or client_command(), scratch, after=after))
        connection, _ = listener.accept()
        stack.enter_context(connection)
        return terminal, connection

    def wait_editing(self, terminal):
        """Waits until the editor reads the terminal (its line mode is off).
        Keys typed before that meet the terminal's own line mode."""
        fd = os.open(terminal.tty(), os.O_RDWR | os.O_NOCTTY)
        try:
            self.assertTrue(wait_until(lambda: not termios.tcgetattr(fd)[3] & termios.ICANON),
                            terminal.screen())
        finally:
            os.close(fd)

    def type_line(self, terminal, connection, keys, text):
        self.wait_editing(terminal)
        press(terminal, keys)
        self.assertEqual(receive_exactly(connection, 4 + len(text)), frame(text))

    def end_at_pause(self, terminal, connection):
        """The client has ended its session: the connection closes with
        nothing more on it, the pause takes a key and the status is 1."""
        self.assertEqual(receive_until_closed(connection), b"")
        self.assertFalse(terminal.ended(), terminal.screen())
        terminal.keys("x")
        self.assertTrue(wait_until(terminal.ended), terminal.screen())
        self.assertEqual(terminal.status(), b"exit=1")
        report = terminal.errors()
        self.assertIsNone(SANITIZER_REPORT.search(report), report.decode(errors="replace"))

    def test_editing_keys_then_quit_from_the_history(self):
        with ExitStack() as stack:
            terminal, connection = self.start(stack)
            for name, keys, text in EDITED_LINES:
                with self.subTest(name):
                    self.type_line(terminal, connection, keys, text)
            # "quit!" is an ordinary line; recalled and cut to "quit" it ends
            # the client, and goes out no more than a typed one does.
            self.type_line(terminal, connection, [("quit!",), "Enter"], b"quit!")
            self.wait_editing(terminal)
            terminal.keys("Up", "BSpace", "Enter")
            self.end_at_pause(terminal, connection)

    def test_a_pasted_long_line_arrives_whole_in_frames(self):
        with ExitStack() as stack:
            terminal, connection = self.start(stack)
            self.wait_editing(terminal)
            terminal.paste(PASTED)
            terminal.keys("Enter")
            pieces = [PASTED[:LONGEST_BODY], PASTED[LONGEST_BODY:2 * LONGEST_BODY],
                      PASTED[2 * LONGEST_BODY:]]
            self.assertEqual([len(p) for p in pieces], [4095, 4095, 1810])
            wire = receive_exactly(connection, sum(4 + len(p) for p in pieces))
            self.assertEqual(frames(wire), pieces)
            # Recalled, the long line goes out the same way again.
            self.type_line(terminal, connection, ["Up", "Enter"], pieces[0])
            self.assertEqual(frames(receive_exactly(connection, 8 + 4095 + 1810)), pieces[1:])
            self.wait_editing(terminal)
            press(terminal, [("quit",), "Enter"])
            self.end_at_pause(terminal, connection)

    def test_a_bracketed_paste_arrives_as_the_same_lines_piped_in(self):
        # Escape sequences and control bytes in a paste are text, not keys:
        # the lines arrive exactly as the same lines piped in would.
        lines = [b"%d " % i + PASTED_KEYS[i % len(PASTED_KEYS)] for i in range(400)]
        piped, _, _ = run_session(b"".join(line + b"\n" for line in lines) + b"quit\n")
        self.assertEqual(frames(piped), lines)
        with ExitStack() as stack:
            terminal, connection = self.start(stack)
            self.wait_editing(terminal)
            # Once a key typed shows, the terminal has read what the editor
            # wrote before it: its request that pastes be bracketed.
            press(terminal, [("z",), line_shown(b"z"), "BSpace", line_shown(b"")])
            terminal.paste(b"\n".join(lines) + b"\n", bracketed=True)
            wire = receive_exactly(connection, sum(4 + len(line) for line in lines))
            self.assertEqual(frames(wire), lines)
            # Keys typed after it edit again.
            self.type_line(terminal, connection, [("ac",), "Left", ("b",), "Enter"], b"abc")
            self.wait_editing(terminal)
            press(terminal, [("quit",), "Enter"])
            self.end_at_pause(terminal, connection)

    def test_a_paste_that_held_quit_leaves_nothing_behind_however_late_its_end(self):
        # The lines after quit would run in the shell after the client; the
        # paste's second half comes half a second after its first.
        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            next_reader = os.path.join(scratch, "next")
            terminal, connection = self.start(
                stack, after='IFS= read -r line; printf %%s "$line" >%s' % shlex.quote(next_reader))
            self.wait_editing(terminal)
            press(terminal, [("z",), line_shown(b"z"), "BSpace", line_shown(b"")])
            terminal.keys("-l", "\x1b[200~hello\rquit\r" + "echo leaked 1\r" * 200)
            self.assertEqual(receive_until_closed(connection), frame(b"hello"))
            time.sleep(0.5)
            terminal.keys("-l", "echo leaked 2\r" * 200 + "\x1b[201~")
            # The pause waits for a key of its own, after the paste.
            self.assertFalse(wait_until(terminal.ended, timeout=QUIET_PERIOD), terminal.screen())
            terminal.keys("x")
            self.assertTrue(wait_until(terminal.ended), terminal.screen())
            terminal.keys("-l", "next")
            terminal.keys("Enter")
            self.assertTrue(wait_until(lambda: os.path.exists(next_reader)), terminal.screen())
            with open(next_reader, "rb") as reader:
                self.assertEqual(reader.read(), b"next")
            self.assertEqual(terminal.status(), b"exit=1")

    def test_stray_bytes_go_out_as_the_same_line_piped_in(self):
        piped, _, _ = run_session(b"".join(line + b"\n" for _, line in STRAY_BYTES) + b"quit\n")
        self.assertEqual(frames(piped),
                         [piece for _, line in STRAY_BYTES for piece in pieces(line)])
        # The plain C locale and a UTF-8 one, named as a user would.
        for locale in ("C", "C.UTF-8"):
            with self.subTest(locale), ExitStack() as stack:
                terminal, connection = self.start(stack, ["env", "LC_ALL=" + locale]
                                                  + client_command())
                for name, line in STRAY_BYTES:
                    with self.subTest(name):
                        self.wait_editing(terminal)
                        press(terminal, [line, "Enter"])
                        wire = receive_exactly(connection, sum(4 + len(p) for p in pieces(line)))
                        self.assertEqual(frames(wire), pieces(line))
                # A stray byte is edited as one character, and recalled as it was.
                self.type_line(terminal, connection, [b"ab\xe9c", "Left", "BSpace", "Enter"],
                               b"abc")
                self.type_line(terminal, connection, [b"x\xe9\xff", "Enter"], b"x\xe9\xff")
                self.type_line(terminal, connection, ["Up", "Enter"], b"x\xe9\xff")
                self.wait_editing(terminal)
                press(terminal, [("quit",), "Enter"])
                self.end_at_pause(terminal, connection)

    def test_ctrl_l_and_ctrl_d_leave_the_screen_to_the_programs_lines(self):
        with ExitStack() as stack:
            terminal, connection = self.start(stack)
            self.wait_editing(terminal)
            press(terminal, [("la",), "C-l", ("st",), line_shown(b"last")])
            self.assertEqual(terminal.screen().split(b"\n")[:2], CLIENT_BANNER[:2])
            terminal.keys("Enter")
            self.assertEqual(receive_exactly(connection, 8), frame(b"last"))
            # Ctrl-D on an empty line: nothing shown for the key, and the
            # shutdown line on a line of its own.
            self.wait_editing(terminal)
            terminal.keys("C-d")
            self.assertTrue(wait_until(lambda: b"Client Shutdown" in terminal.screen()),
                            terminal.screen())
            rows = terminal.screen().split(b"\n")
            self.assertEqual(rows[rows.index(b"last") + 1:rows.index(b"last") + 3],
                             [b"Client Shutdown", PAUSE_PROMPT.rstrip()], terminal.screen())
            self.end_at_pause(terminal, connection)

    @unittest.skipUnless(shutil.which("bash"), "needs bash")
    def test_ctrl_z_while_editing_then_fg_edits_on(self):
        # Under a shell with job control, which has the terminal in its own
        # modes meanwhile: after fg the line is still there and the keys
        # still edit it.
        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            listener = stack.enter_context(closing(listening_socket()))
            listener.settimeout(TIMEOUT)
            terminal = stack.enter_context(Terminal(
                ["env", "PS1=", "HISTFILE=", "bash", "--norc", "--noprofile", "-i"], scratch))
            terminal.keys("-l", shlex.join(client_command()))
            terminal.keys("Enter")
            connection, _ = listener.accept()
            stack.enter_context(connection)
            self.wait_editing(terminal)
            shell = terminal.command_pid()
            client = int(shell_children(shell)[0])
            press(terminal, [("ac",), line_shown(b"ac"), "C-z"])
            self.assertTrue(wait_until(lambda: stopped(client)), terminal.screen())
            terminal.keys("-l", "fg")
            terminal.keys("Enter")
            self.assertTrue(wait_until(lambda: not stopped(client)), terminal.screen())
            self.type_line(terminal, connection, ["Left", ("b",), "End", ("d",), "Enter"], b"abcd")
            self.wait_editing(terminal)
            press(terminal, [("quit",), "Enter"])
            self.assertEqual(receive_until_closed(connection), b"")
            self.assertTrue(wait_until(lambda: PAUSE_PROMPT.rstrip() in terminal.screen()),
                            terminal.screen())
            terminal.keys("x")
            # Keys typed before the client has ended would be its pause's.
            self.assertTrue(wait_until(lambda: not shell_children(shell)), terminal.screen())
            terminal.keys("-l", "exit $?")
            terminal.keys("Enter")
            self.assertTrue(wait_until(terminal.ended), terminal.screen())
            self.assertEqual(terminal.status(), b"exit=1")

    def test_output_to_a_file_holds_the_programs_lines_only(self):
        # The editor then draws on standard error, the terminal; nothing of
        # the editing may land among the program's lines.
        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            output = os.path.join(scratch, "output")
            command = ["sh", "-c", 'exec "$@" >%s 2>/dev/tty' % shlex.quote(output), "sh"]
            terminal, connection = self.start(stack, command + client_command())
            self.type_line(terminal, connection, [("ac",), "Left", ("b",), "Enter"], b"abc")
            self.wait_editing(terminal)
            press(terminal, [("quit",), "Enter"])
            self.end_at_pause(terminal, connection)
            with open(output, "rb") as f:
                self.assertEqual(f.read(), b"\n".join(CLIENT_BANNER + [b"Client Started"] + PROMPT
                                                       + [b"Client Shutdown", PAUSE_PROMPT, b""]))

    def test_a_signal_key_while_editing_gives_the_terminal_its_mode_back(self):
        # (the key, the shell's exit status)
        for key, status in [("C-c", b"exit=130"), ("C-\\", b"exit=131")]:
            with self.subTest(key), ExitStack() as stack:
                scratch = stack.enter_context(tempfile.TemporaryDirectory())
                before, after = os.path.join(scratch, "before"), os.path.join(scratch, "after")
                command = ["sh", "-c", 'stty -g >%s; exec "$@"' % shlex.quote(before), "sh"]
                terminal, connection = self.start(
                    stack, command + client_command(), after="stty -g >%s" % shlex.quote(after))
                self.wait_editing(terminal)
                press(terminal, [("abc",), key])
                self.assertTrue(wait_until(lambda: os.path.exists(after)
                                           and os.path.getsize(after) > 0), terminal.screen())
                self.assertEqual(receive_until_closed(connection), b"")
                self.assertEqual(terminal.status(), status)
                with open(before, "rb") as b, open(after, "rb") as a:
                    self.assertEqual(a.read(), b.read())


@unittest.skipIf(is_windows_build(), "drives a POSIX terminal through tmux")
class TerminalLineModeTest(unittest.TestCase):
    def test_without_the_editor_the_terminal_reads_the_line(self):
        # The terminal's own line mode: Left goes out as its escape bytes.
        # (what it shows, TERM or None for tmux's own, the line on standard error or None)
        cases = [("a dumb terminal", "dumb", None)]
        if has_line_editor():
            cases.append(("a terminal type with no entry", "no-such-terminal",
                          b'client: start line editing: No entry for terminal type'
                          b' "no-such-terminal"\n'))
        else:
            cases.append(("a build without the editor", None, None))
        for name, terminal_type, reason in cases:
            with self.subTest(name), ExitStack() as stack:
                scratch = stack.enter_context(tempfile.TemporaryDirectory())
                listener = stack.enter_context(closing(listening_socket()))
                listener.settimeout(TIMEOUT)
                command = client_command()
                if terminal_type is not None:
                    command = ["env", "TERM=" + terminal_type] + command
                terminal = stack.enter_context(Terminal(command, scratch))
                connection, _ = listener.accept()
                stack.enter_context(connection)
                self.assertTrue(wait_until(lambda: PROMPT[1] in terminal.screen()),
                                terminal.screen())
                press(terminal, [("ac",), "Left", ("b",), "Enter", ("quit",), "Enter"])
                self.assertEqual(receive_until_closed(connection), frame(b"ac\x1b[Db"))
                terminal.keys("x")
                self.assertTrue(wait_until(terminal.ended), terminal.screen())
                self.assertEqual(terminal.errors(), reason or b"")


if __name__ == "__main__":
    unittest.main()
