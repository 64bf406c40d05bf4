"""What the real client prints, how it ends, and its pause at the end."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from contextlib import ExitStack, closing

from harness import (CLIENT_BANNER, SANITIZER_REPORT, TIMEOUT, client_command, frame,
                     is_windows_build, listening_socket, wait_until)
from test_client_wire import receive_all, run_session

PROMPT = [b"Input text to send and press Enter", b"Type 'quit' to exit"]
PAUSE = b"Press any key to continue . . . "

# (what it shows, a listener on the port?, bytes typed, texts that must arrive)
SESSIONS = [
    ("quit with a server", True, b"hello\n\nthird line\nquit\n", [b"hello", b"", b"third line"]),
    ("quit with no server", False, b"hello\n\nthird line\nquit\n", [b"hello", b"", b"third line"]),
    ("end of input", True, b"a\nb\n", [b"a", b"b"]),
    ("end of input after a line without its break", True, b"a\nlast", [b"a", b"last"]),
    ("end of input at once", True, b"", []),
    ("end of input with no server", False, b"a\nb", [b"a", b"b"]),
]


def expected_transcript(listening, texts):
    lines = list(CLIENT_BANNER)
    if not listening:
        lines.append(b"Error connecting to server!")
    lines += [b"Client Started"] + PROMPT
    if not listening:
        # Header and body fail one after the other, each reported.
        lines += [b"Send Failed!"] * (2 * len(texts))
    return lines + [b"Client Shutdown"]


class ClientConsoleTest(unittest.TestCase):
    def test_transcript_and_exit(self):
        for name, listening, typed, texts in SESSIONS:
            with self.subTest(name):
                wire, status, client = run_session(typed, listening)
                if listening:
                    # Exactly what was typed, once: end of input re-sends nothing.
                    self.assertEqual(wire, b"".join(frame(t) for t in texts))
                self.assertEqual(status, 1)
                lines = client.lines
                want = expected_transcript(listening, texts)
                self.assertEqual(lines[:len(want)], want)
                if not is_windows_build():
                    # The pause returns at once at end of input and ends its line.
                    self.assertEqual(lines[len(want):], [PAUSE])
                    self.assertEqual(client.partial, b"")

    @unittest.skipIf(is_windows_build(), "drives a POSIX terminal through tmux")
    @unittest.skipUnless(shutil.which("tmux"), "needs tmux")
    def test_pause_waits_for_one_key_at_a_terminal(self):
        with ExitStack() as stack:
            scratch = stack.enter_context(tempfile.TemporaryDirectory())
            status_file = os.path.join(scratch, "status")
            errors_file = os.path.join(scratch, "stderr")
            listener = stack.enter_context(closing(listening_socket()))
            listener.settimeout(TIMEOUT)
            # A tmux server of its own, its socket in the scratch directory.
            tmux = ["tmux", "-S", os.path.join(scratch, "tmux"), "-f", "/dev/null"]
            env = dict(os.environ)
            env.pop("TMUX", None)
            script = '%s 2>%s; echo "exit=$?" >%s' % (
                " ".join(shlex.quote(part) for part in client_command()),
                shlex.quote(errors_file), shlex.quote(status_file))
            subprocess.run(tmux + ["new-session", "-d", "-s", "client", "-x", "100", "-y", "30",
                                   "sh", "-c", script], check=True, env=env)
            stack.callback(subprocess.run, tmux + ["kill-server"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p", "-t", "client"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

            def keys(*words):
                subprocess.run(tmux + ["send-keys", "-t", "client"] + list(words), env=env, check=True)

            self.assertTrue(wait_until(lambda: PROMPT[1] in screen()), screen())
            connection, _ = listener.accept()
            stack.enter_context(connection)
            keys("-l", "hello terminal")
            keys("Enter")
            keys("-l", "quit")
            keys("Enter")
            # quit closes the connection before the pause, which then waits.
            self.assertEqual(receive_all(connection), frame(b"hello terminal"))
            self.assertTrue(wait_until(lambda: PAUSE.rstrip() in screen()), screen())
            self.assertIn(b"Client Shutdown", screen())
            self.assertFalse(wait_until(lambda: os.path.exists(status_file), timeout=0.5),
                             "the client did not wait at its pause")
            keys("x")  # one key, no Enter
            self.assertTrue(wait_until(lambda: os.path.exists(status_file)
                                       and os.path.getsize(status_file) > 0), screen())
            with open(status_file, "rb") as status, open(errors_file, "rb") as errors:
                self.assertEqual(status.read().strip(), b"exit=1")
                report = errors.read()
            self.assertIsNone(SANITIZER_REPORT.search(report), report.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
