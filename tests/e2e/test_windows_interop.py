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
import re
import shlex
import shutil
import signal
import subprocess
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
# The same where those bytes are no letters: (body, shown in code page
# 28591, shown in code page 65001).
C1_CODE_PAGE_FRAMES = [
    (b"a\x9b7mb", "aM-^[7mb", "aM-^[7mb"),
    (b"\x85next \x90x\x9f", "M-^Enext M-^PxM-^_", "M-^Enext M-^PxM-^_"),
    (b"caf\xc3\xa9 \x9b2J", "caf\u00e9 M-^[2J", "caf\u00e9 M-^[2J"),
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
        # The last column: whether a U+FFFD received can only be the
        # terminal's (see below), never the client's.
        cases = [
            ("an emoji across two reads", "a" * 4095 + "\U0001F600" + "b",
             [b"a" * 4095, "\U0001F600b".encode()], False),
            ("2-byte characters", "\u00e9" * 5000,
             ["\u00e9".encode() * 2047, "\u00e9".encode() * 2047, "\u00e9".encode() * 906], True),
        ]
        for name, line, bodies, retypable in cases:
            with self.subTest(name):
                expected = b"".join(frame(body) for body in bodies)
                # Wine's console decodes what the terminal gives it a block
                # at a time, and on a loaded machine may cut a character of
                # the typing itself (its own echo then shows U+FFFD, before
                # the client has read anything). The client never makes a
                # U+FFFD of a 2-byte letter, so such a run says nothing about
                # it and is typed again; any other difference fails at once.
                for _ in range(3):
                    received = self.type_long_line(line)
                    if not retypable or "\ufffd".encode() not in received:
                        break
                self.assertEqual(received, expected)

    def type_long_line(self, line):
        with ExitStack() as stack:
            console, connection = self.client_at_console(stack)
            # Typed in small pieces, each only once the console has echoed
            # the one before, so that little waits in the terminal for Wine's
            # console at once.
            for start in range(0, len(line), 50):
                before = console.screen()
                console.keys("-l", line[start:start + 50])
                harness.wait_until(lambda: console.screen() != before, timeout=0.3)
            console.keys("Enter")
            console.keys("-l", "quit")
            console.keys("Enter")
            received = harness.receive_until_closed(connection)
            console.keys("x")
            return received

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
        # Where the code page maps bytes 0x80 to 0x9F to C1 controls
        # (Latin-1's 28591), or cannot show them alone (UTF-8's 65001),
        # they keep their M- form and never reach the console raw.
        self.shows_in_code_pages(CODE_PAGE_FRAMES, (437, 850))
        self.shows_in_code_pages(C1_CODE_PAGE_FRAMES, (28591, 65001))

    def shows_in_code_pages(self, frames, code_pages):
        server = "Z:" + os.path.abspath(os.environ["WIN_SERVER_BIN"]).replace("/", "\\")
        for column, code_page in enumerate(code_pages, start=1):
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


# A second Windows program that asks for the server's port with
# SO_REUSEADDR, as a program may that means to share it: prints "bound" or
# "refused <code>". Built with MinGW-w64 on the spot, so that the lane needs
# no program of its own in the package.
REUSING_BINDER = r"""
#include <winsock2.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    WSADATA data;
    if (argc != 2 || WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&on, sizeof on) != 0) return 2;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(7654);
    address.sin_addr.s_addr = inet_addr(argv[1]);
    if (bind(s, (struct sockaddr*)&address, sizeof address) != 0) {
        printf("refused %d\n", WSAGetLastError());
        return 1;
    }
    printf("bound\n");
    return 0;
}
"""

MINGW = shutil.which("x86_64-w64-mingw32-gcc")


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
@unittest.skipUnless(MINGW, "needs MinGW-w64's C compiler to build the second program")
class ExclusivePortTest(unittest.TestCase):
    """The server's port is its own while it runs."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.binder = os.path.join(cls.scratch, "reuse-bind.exe")
        source = os.path.join(cls.scratch, "reuse-bind.c")
        with open(source, "w") as out:
            out.write(REUSING_BINDER)
        subprocess.run([MINGW, "-O1", "-o", cls.binder, source, "-lws2_32"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def bind_beside(self, address):
        done = subprocess.run(shlex.split(os.environ["WIN_RUNNER"]) + [self.binder, address],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=harness.TIMEOUT)
        return done.stdout.strip()

    def test_a_second_programs_reuseaddr_bind_is_refused_while_the_server_runs(self):
        # On the wildcard address as the server is, and on one address of
        # its own, which Windows lets a SO_REUSEADDR bind take from a
        # wildcard bind that is not exclusive.
        for address in ("0.0.0.0", "127.0.0.1"):
            with self.subTest(address=address):
                with Server(command=windows_command("WIN_SERVER_BIN")) as server:
                    self.assertTrue(self.bind_beside(address).startswith(b"refused"))
                    # And the server still serves on it.
                    server.assert_serves()
                harness.wait_until(harness.port_is_free)
                # The same program binds once the server has gone: it was
                # the server that refused it, not a fault of its own.
                self.assertEqual(self.bind_beside(address), b"bound")


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
class WindowsClientSendingTest(unittest.TestCase):
    """client.exe with more in flight than the connection holds."""

    LINE = b"x" * 4000

    def piped_client(self, stack, lines, ending=b"", **kwargs):
        """client.exe reading `lines` lines of LINE (and `ending`) from a file."""
        scratch = stack.enter_context(tempfile.TemporaryDirectory())
        path = os.path.join(scratch, "input")
        with open(path, "wb") as out:
            out.write((self.LINE + b"\r\n") * lines + ending)
        source = stack.enter_context(open(path, "rb"))
        return stack.enter_context(harness.Program(windows_command("WIN_CLIENT_BIN"), stdin=source, **kwargs))

    def test_a_reset_ends_a_send_waiting_for_room(self):
        # The peer takes nothing, so the client's queue fills and its send
        # waits; the reset must end that wait, not leave it waiting for ever.
        with ExitStack() as stack:
            listener = stack.enter_context(closing(harness.listening_socket()))
            listener.settimeout(harness.TIMEOUT)
            client = self.piped_client(stack, 4000, b"quit\r\n")
            connection, _ = listener.accept()
            # Until the client has stopped sending: the connection is full,
            # and the client still waits in a send.
            time.sleep(2)
            self.assertIsNone(client.process.poll(), "the client never waited for room")
            harness.reset(connection)
            self.assertEqual(client.wait_exit(), 1)
            self.assertIn(b"Send Failed!", client.lines)
            self.assertIn(b"Client Shutdown", client.lines)

    def test_every_frame_arrives_when_the_server_stalls_and_resumes(self):
        # The server stops reading for a while with the client mid-flow:
        # the client's sends wait for room, go on when there is room, and
        # what was queued at the end reaches the server before the client's
        # clean-up. The Linux server, stopped and resumed by signal.
        lines = 3000
        with Server() as server, ExitStack() as stack:
            client = self.piped_client(stack, lines, b"quit\r\n")
            _, match = server.wait_for(harness.CONNECTED)
            number = int(match.group(1))
            server.wait_for(server.message_line(number, self.LINE))
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                time.sleep(1.5)
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            server.wait_for(server.disconnected_line(number))
            self.assertEqual(client.wait_exit(), 1)
            self.assertNotIn(b"Send Failed!", client.lines)
            self.assertEqual(harness.count_matching(server.lines, harness.MESSAGE), lines)


def traced_windows_command(variable):
    """The .exe with Wine's trace of its Winsock calls on its standard error."""
    env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "") + ",trace+winsock")
    return windows_command(variable), env


def first_index(lines, pattern, start=0):
    for index in range(start, len(lines)):
        if re.search(pattern, lines[index]):
            return index
    return None


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
class WinsockCallOrderTest(unittest.TestCase):
    """The order of Winsock calls that Microsoft's pages ask for and Wine
    does not enforce, read from Wine's trace of them."""

    def test_the_listening_socket_is_made_exclusive_before_its_bind(self):
        command, env = traced_windows_command("WIN_SERVER_BIN")
        with Server(command=command, env=env) as server:
            server.assert_serves()
        trace = server.stderr.splitlines()
        bind = first_index(trace, rb"trace:winsock:bind socket (0x[0-9a-f]+), addr .* port 7654 ")
        self.assertIsNotNone(bind, server.stderr[-2000:])
        handle = re.search(rb"bind socket (0x[0-9a-f]+)", trace[bind]).group(1)
        exclusive = first_index(trace, rb"setsockopt socket %s, level SOL_SOCKET, name SO_EXCLUSIVEADDRUSE, "
                                       rb".*\(1\)" % handle)
        self.assertIsNotNone(exclusive, "no SO_EXCLUSIVEADDRUSE on the listening socket")
        self.assertLess(exclusive, bind)

    def test_the_client_shuts_down_sending_waits_closes_then_cleans_up(self):
        lines = [b"line %d" % n for n in range(200)]
        command, env = traced_windows_command("WIN_CLIENT_BIN")
        with Server() as server:
            client = harness.Program(command, stdin=subprocess.PIPE, env=env)
            client.process.stdin.write(b"\r\n".join(lines) + b"\r\nquit\r\n")
            client.process.stdin.close()
            with client:
                wait_for_session(server, lines)
                self.assertEqual(client.wait_exit(), 1)
        trace = client.stderr.splitlines()
        connect = first_index(trace, rb"trace:winsock:connect socket (0x[0-9a-f]+), .* port 7654")
        self.assertIsNotNone(connect, client.stderr[-2000:])
        handle = re.search(rb"connect socket (0x[0-9a-f]+)", trace[connect]).group(1)
        shutdown = first_index(trace, rb"trace:winsock:shutdown socket %s, how 1" % handle, connect)
        self.assertIsNotNone(shutdown, "the sending side was not shut down before the close")
        waited = first_index(trace, rb"trace:winsock:select ", shutdown)
        closed = first_index(trace, rb"trace:winsock:closesocket %s$" % handle, connect)
        cleaned = first_index(trace, rb"trace:winsock:WSACleanup", connect)
        self.assertIsNotNone(waited, "no wait for the server's end")
        self.assertIsNotNone(closed)
        self.assertIsNotNone(cleaned)
        self.assertTrue(shutdown < waited < closed < cleaned, (shutdown, waited, closed, cleaned))

    def test_a_restart_binds_with_the_old_connections_in_time_wait(self):
        # The old server's side of each connection closed first (it was
        # killed), and the clients closed after: the port has connections in
        # TIME_WAIT behind it when the second server binds it exclusively.
        with Server(command=windows_command("WIN_SERVER_BIN")) as first:
            clients = harness.connect_many(first, 3)
            for sock, number in clients:
                sock.sendall(frame(b"before the kill"))
                first.wait_for(first.message_line(number, b"before the kill"))
        for sock, _ in clients:
            self.assertIsNotNone(harness.connection_ends(sock))
            sock.close()
        waiting = subprocess.run(["ss", "-tanH", "state", "time-wait", "( sport = :7654 )"],
                                 stdout=subprocess.PIPE, check=True).stdout
        if not waiting.strip():
            self.skipTest("no connection of the old server is in TIME_WAIT")
        with Server(command=windows_command("WIN_SERVER_BIN")) as second:
            self.assertNotIn(b"Bind Failed!", second.lines)
            second.assert_serves()


# server.exe with every receive failing in a way that is not the peer's
# doing, built with MinGW-w64 on the spot from the Windows build's own
# libraries: the service loop then stops for its own reason, with the
# acceptance thread still waiting, and the shutdown must stop that thread.
FAILING_RECEIVE_SERVER = r"""
#include "platform/platform.h"
#include "server/server.h"
// Linked first, with --allow-multiple-definition: these take the place of
// the platform library's own.
int receive(SocketHandle, void*, int) { return -1; }
SocketError lastSocketError() { return SocketError::OwnFault; }
int main() {
    return runServer();
}
"""

MINGW_CXX = shutil.which("x86_64-w64-mingw32-g++-posix") or shutil.which("x86_64-w64-mingw32-g++")
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@unittest.skipUnless(HAVE_BOTH_BUILDS, NEEDS_BOTH_BUILDS)
@unittest.skipUnless(MINGW_CXX, "needs MinGW-w64's C++ compiler to build the failing server")
class WindowsShutdownTest(unittest.TestCase):
    """The Windows shutdown after the service loop stopped on its own."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.server = os.path.join(cls.scratch, "failing-receive-server.exe")
        source = os.path.join(cls.scratch, "failing_receive_server.cpp")
        with open(source, "w") as out:
            out.write(FAILING_RECEIVE_SERVER)
        libraries = os.path.dirname(os.path.abspath(os.environ["WIN_SERVER_BIN"]))
        # Programs unpacked from a release come without the build's libraries.
        if not os.path.exists(os.path.join(libraries, "libserver_core.a")):
            shutil.rmtree(cls.scratch)
            raise unittest.SkipTest("needs the Windows build's libraries beside its programs, "
                                    "which a release's ZIP does not hold")
        # The definitions every file of the Windows build is compiled with.
        subprocess.run([MINGW_CXX, "-std=c++17", "-O1", "-DFD_SETSIZE=65", "-DWIN32_LEAN_AND_MEAN",
                        "-I", SOURCE_ROOT, "-o", cls.server, source,
                        os.path.join(libraries, "libserver_core.a"), os.path.join(libraries, "libplatform.a"),
                        "-lws2_32", "-static", "-Wl,--allow-multiple-definition"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_acceptance_thread_is_stopped_without_closing_its_socket_under_it(self):
        env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "") + ",trace+winsock")
        command = shlex.split(os.environ["WIN_RUNNER"]) + [self.server]
        with Server(command=command, env=env) as server:
            quiet, _ = server.connect()
            sender, _ = server.connect()
            with quiet, sender:
                sender.sendall(frame(b"fails to arrive"))
                server.wait_for(b"Recv Failed!")
                server.wait_for(b"Server Shutdown")
                # A client still registered is closed by the server itself,
                # in order, not reset by the clean-up. (The sender's unread
                # frame makes its close a reset in any case.)
                self.assertEqual(harness.receive_until_closed(quiet), b"")
            self.assertEqual(server.wait_exit(), 1)
        trace = server.stderr.splitlines()
        accept = first_index(trace, rb"trace:winsock:accept socket (0x[0-9a-f]+)")
        self.assertIsNotNone(accept, server.stderr[-2000:])
        thread = trace[accept].split(b":", 1)[0]
        listening = re.search(rb"accept socket (0x[0-9a-f]+)", trace[accept]).group(1)
        closed = first_index(trace, rb"trace:winsock:closesocket %s$" % listening)
        self.assertIsNotNone(closed, "the listening socket was never closed")
        # The acceptance thread makes no Winsock call after the listening
        # socket's close: it had ended before it.
        after = [line for line in trace[closed:] if line.startswith(thread + b":")]
        self.assertEqual(after, [])
        self.assertNotIn(b"Accept Failed!", server.lines)


if __name__ == "__main__":
    unittest.main()
