"""Shared helpers that drive the real server and client over real sockets.

The binaries come from the environment: SERVER_BIN and CLIENT_BIN, and
optionally RUNNER, a command put in front of them (for instance Wine's
loader for the Windows build). Every test module runs in a network namespace
of its own where the machine allows it (see scripts/isolated.sh), so the
fixed port 7654 is free for each.

The Windows lane runs the same modules against the .exe files under Wine.
What differs between the builds, and how the tests take it:
- Client numbers are Windows socket handles (multiples of 4, from about 80
  under Wine), not small descriptors: every test takes the number from the
  "connected" line.
- The Windows runtime ends printed lines with CR LF, in a pipe and in a
  file alike, as every Windows console program does: lines are compared
  without their line end, and the test of output in a file pins the CR LF.
- The pause is the console's own PAUSE command. Windows' cmd prompts like
  the POSIX build; Wine's cmd words it its own way: PAUSE_PROMPTS holds both.
- Under Wine a peer's reset reaches the program as an orderly close (recv
  returns 0, not WSAECONNRESET): the reset cases check what a user sees,
  the disconnection line and the other clients still served.
- The reasons on standard error are in Windows' words, and Wine adds lines
  of its own there: tests take only the program's own lines (reasons()).
  Wine has no text for some of Winsock's codes: the programs then name the
  code beside its number, and under Wine the tests expect that form
  (WINE_REASONS).
Tests of what only a POSIX system has (descriptors, /proc, a terminal's
pause) skip on the Windows build.
"""

import ctypes
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import threading
import time
from contextlib import ExitStack, closing

PORT = 7654
HOST = "127.0.0.1"

SERVER_BANNER = [b"Welcome to Tamberly's Lumbrano!",
                 b"Tutorial # 5 : Carrowind - ServerSide", b""]
CLIENT_BANNER = [b"Welcome to Tamberly's Lumbrano!",
                 b"Tutorial #5 : Carrowind - ClientSide", b""]
# What the client shows once it is ready for typing.
PROMPT = [b"Input text to send and press Enter", b"Type 'quit' to exit"]
# The pause after a normal end: the POSIX build's prompt, which is also
# Windows' cmd's; Wine's cmd words it its own way.
PAUSE_PROMPT = b"Press any key to continue . . . "
PAUSE_PROMPTS = (PAUSE_PROMPT, b"Press any key to continue... ")

# The largest frame body either program handles.
LONGEST_BODY = 4095
# At most this many clients are registered at a time.
CAPACITY = 64

# Generous: sanitizer builds and Wine are slow to start.
TIMEOUT = float(os.environ.get("E2E_TIMEOUT", "20"))

# How long a test watches for something that must not happen (a line that
# must not come, a program that must still be waiting) before it takes it
# for not happening.
QUIET_PERIOD = 0.5

CONNECTED = re.compile(rb"^client on (-?\d+) connected$")
DISCONNECTED = re.compile(rb"^client on (-?\d+) disconnected$")
MESSAGE = re.compile(rb"^Message Received from client on (-?\d+) : (.*)$", re.S)

# What the sanitizer builds print on standard error when they find a fault.
SANITIZER_REPORT = re.compile(rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|"
                              rb"WARNING: ThreadSanitizer|runtime error:")


def runner():
    return shlex.split(os.environ.get("RUNNER", ""))


def server_command():
    return runner() + [os.environ["SERVER_BIN"]]


def client_command():
    return runner() + [os.environ["CLIENT_BIN"]]


def is_windows_build():
    return os.environ.get("SERVER_BIN", "").endswith(".exe")


def is_wine():
    return any(os.path.basename(word).startswith("wine") for word in runner())


# What the server adds to the reason of a bind to a port in use: what to do.
BIND_HINT = (b" (is a server still running? one stopped a moment ago may hold the port for a few minutes"
             b" on Windows: try again then)")

# What a program under Wine gives for Linux reasons the tests provoke. Wine
# has a text for some Winsock codes (WSAECONNREFUSED's) and none for others,
# whose number and name the programs then give.
WINE_REASONS = {
    b"Address already in use" + BIND_HINT: b"error 10048 (WSAEADDRINUSE)" + BIND_HINT,
    b"Connection refused": b"Connection refused",
}


def frame(body):
    """One message frame: 4-byte big-endian length, then the body."""
    return struct.pack(">I", len(body)) + body


def reset(sock):
    """Closes with a TCP reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_until(predicate, timeout=TIMEOUT, interval=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def assert_reasons(test, program, expected):
    """Checks the program's reasons on standard error, one per (attempt,
    reason) in `expected`, in order: the line is "attempt: reason" with the
    system's text on Linux, and Wine's own (WINE_REASONS) under Wine; for
    other reasons of the Windows build, or where `reason` is None, any text
    after the attempt stands (the system's wording is its own there)."""
    reasons = program.reasons()
    test.assertEqual(len(reasons), len(expected), program.stderr)
    for line, (attempt, reason) in zip(reasons, expected):
        if is_wine() and reason in WINE_REASONS:
            test.assertEqual(line, attempt + b": " + WINE_REASONS[reason])
        elif reason is None or is_windows_build():
            test.assertRegex(line, b"^" + re.escape(attempt) + rb": .+")
        else:
            test.assertEqual(line, attempt + b": " + reason)


class Program:
    """A running binary whose standard output is collected line by line.

    Lines are kept without their line end (LF, or CR LF from Wine's
    console). `partial` holds bytes after the last line break, such as the
    pause prompt.
    """

    # Programs other than the server are the client.
    REASON_PREFIX = b"client: "

    # Those started and not yet stopped: a wait that fails shows what the
    # others printed too, for the cause is often theirs (a client that
    # could not connect, for one).
    _running = []
    _running_lock = threading.Lock()

    def __init__(self, command, stdin=subprocess.DEVNULL, stdout_file=None, **kwargs):
        self.command = command
        self._file = stdout_file
        self.process = subprocess.Popen(
            command, stdin=stdin,
            stdout=stdout_file if stdout_file is not None else subprocess.PIPE,
            stderr=subprocess.PIPE, **kwargs)
        self._lock = threading.Condition()
        self._lines = []
        self._partial = b""
        self._stderr = b""
        self._readers = []
        if stdout_file is None:
            self._readers.append(threading.Thread(target=self._read_stdout, daemon=True))
        self._readers.append(threading.Thread(target=self._read_stderr, daemon=True))
        for reader in self._readers:
            reader.start()
        with Program._running_lock:
            Program._running.append(self)

    def _read_stdout(self):
        stream = self.process.stdout
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            with self._lock:
                if not chunk:
                    self._lock.notify_all()
                    return
                data = self._partial + chunk
                *complete, self._partial = data.split(b"\n")
                self._lines.extend(line[:-1] if line.endswith(b"\r") else line
                                   for line in complete)
                self._lock.notify_all()

    def _read_stderr(self):
        self._stderr = self.process.stderr.read()

    @property
    def lines(self):
        with self._lock:
            return list(self._lines)

    def lines_from(self, start):
        """The lines from index `start` on, without copying the rest."""
        with self._lock:
            return self._lines[start:]

    @property
    def partial(self):
        with self._lock:
            return self._partial

    @property
    def stderr(self):
        return self._stderr

    def reasons(self):
        """The program's own lines on standard error, the reasons it gives
        for its failures, without what a runner such as Wine adds there."""
        return [line for line in self._stderr.splitlines() if line.startswith(self.REASON_PREFIX)]

    def wait_for(self, wanted, timeout=TIMEOUT, start=0):
        """Waits for a line equal to `wanted` (bytes) or matching it (a
        compiled pattern), at index `start` or later. Returns (index, line
        or match)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(start, len(self._lines)):
                    line = self._lines[i]
                    if isinstance(wanted, bytes):
                        if line == wanted:
                            return i, line
                    else:
                        m = wanted.search(line)
                        if m:
                            return i, m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "no line %r within %.0fs; output so far:\n%s\nstderr:\n%s%s" % (
                            wanted, timeout, b"\n".join(self._lines[-40:]).decode(errors="replace"),
                            self._stderr.decode(errors="replace")[-2000:], self._others()))
                self._lock.wait(min(left, 0.2))

    def _others(self):
        """What the other running programs have printed, for a failure's
        message."""
        with Program._running_lock:
            others = [program for program in Program._running if program is not self]
        text = ""
        for other in others:
            status = other.process.poll()
            with other._lock:
                tail = b"\n".join(other._lines[-10:] + ([other._partial] if other._partial else []))
            text += "\n--- also running: %s (%s), its last lines:\n%s\nits stderr:\n%s" % (
                os.path.basename(str(other.command[-1])),
                "still running" if status is None else "exited with %d" % status,
                tail.decode(errors="replace"), other._stderr.decode(errors="replace")[-1000:])
        return text

    def wait_for_count(self, count, timeout=TIMEOUT):
        """Waits until at least `count` complete lines have been printed."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._lines) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("only %d of %d lines within %.0fs" % (
                        len(self._lines), count, timeout))
                self._lock.wait(min(left, 0.2))
            return list(self._lines)

    def wait_exit(self, timeout=TIMEOUT):
        status = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def stop(self):
        with Program._running_lock:
            if self in Program._running:
                Program._running.remove(self)
        if self.process.poll() is None:
            self.process.kill()
        try:
            self.wait_exit(5)
        except subprocess.TimeoutExpired:
            pass
        for stream in (self.process.stdout, self.process.stderr, self.process.stdin):
            if stream is not None:
                stream.close()
        report = SANITIZER_REPORT.search(self._stderr)
        if report:
            raise AssertionError("%s reported a fault:\n%s" % (
                self.command[-1], self._stderr.decode(errors="replace")[-4000:]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Server(Program):
    """The server binary (or `command`), started and waited for until it
    listens."""

    REASON_PREFIX = b"server: "

    def __init__(self, wait_started=True, command=None, **kwargs):
        super().__init__(command or server_command(), **kwargs)
        self._next_connected = 0
        if wait_started:
            self.wait_for(b"Server Started")

    def connect(self):
        """Connects one raw client and returns (socket, number), the number
        taken from the server's next connected line."""
        sock = raw_connection()
        index, match = self.wait_for(CONNECTED, start=self._next_connected)
        self._next_connected = index + 1
        return sock, int(match.group(1))

    @property
    def after_last_connected(self):
        """The index of the first line after the last connection's connected
        line: where to look for that connection's own later lines, since an
        earlier holder of its number may be reported gone only after it
        connected."""
        return self._next_connected

    def message_line(self, number, text):
        return b"Message Received from client on %d : %s" % (number, text)

    def disconnected_line(self, number):
        return b"client on %d disconnected" % number

    def assert_serves(self, text=b"still serving"):
        """The server is up and a fresh, well-behaved client is served."""
        assert self.process.poll() is None, "the server has ended"
        # Numbers are reused once freed: look only at this connection's lines.
        sock, number = self.connect()
        start = self.after_last_connected
        with sock:
            sock.sendall(frame(text))
            self.wait_for(self.message_line(number, text), start=start)
        self.wait_for(self.disconnected_line(number), start=start)


def raw_connection(timeout=TIMEOUT):
    """A connection to the server's port, with nothing waited for."""
    return socket.create_connection((HOST, PORT), timeout=timeout)


def connect_many(server, count):
    """Connects `count` raw clients one after another; returns their
    (socket, number) pairs in connection order."""
    return [server.connect() for _ in range(count)]


def count_matching(lines, pattern, start=0):
    return sum(1 for line in lines[start:] if pattern.search(line))


def start_with_input(command, data):
    """Starts `command` with `data` as its whole standard input."""
    program = Program(command, stdin=subprocess.PIPE)
    program.process.stdin.write(data)
    program.process.stdin.close()
    return program


def split_at_pause(program):
    """A program's lines before its pause prompt, and the prompt: still open
    as `partial` while the pause waits, or the last line once the pause has
    returned and ended it."""
    lines = program.lines
    if program.partial:
        return lines, program.partial.rstrip(b"\r")
    return lines[:-1], lines[-1] if lines else b""


def listening_socket():
    """A plain listener on the server's port, standing in for a server (or
    taking the port from it)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", PORT))
    listener.listen(64)
    return listener


def port_is_free():
    """True when a server could listen on the port now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", PORT))
            return True
        except OSError:
            return False


def receive_exactly(sock, count, timeout=TIMEOUT):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def _receive_to_the_end(sock, timeout, limit):
    """Reads until the peer closes or resets, `timeout` seconds in all or
    `limit` bytes at most, so that a peer that never stops sending cannot
    hang a test. Returns (data, how it ended: "closed", "reset" or None)."""
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) <= limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "closed"
        data += chunk
    return data, None


def receive_until_closed(sock, timeout=TIMEOUT, limit=1 << 20):
    """What arrives until the peer closes the connection in order. Raises
    ConnectionResetError on a reset, and socket.timeout, saying what did
    arrive, on a connection still open after `timeout` or past `limit`."""
    data, ending = _receive_to_the_end(sock, timeout, limit)
    if ending == "reset":
        raise ConnectionResetError("reset after %d bytes: %r" % (len(data), data[:64]))
    if ending is None:
        raise socket.timeout("not closed within %.0fs or %d bytes; %d arrived: %r..." % (
            timeout, limit, len(data), data[:64]))
    return data


def connection_ends(sock, timeout=TIMEOUT):
    """What arrives before the peer closes or resets the connection, or None
    when it is still open after `timeout`."""
    data, ending = _receive_to_the_end(sock, timeout, 1 << 20)
    return data if ending else None


def run_session(typed, listening=True):
    """Runs the client with `typed` as its whole input, with a plain listener
    on the port or none; returns (the bytes that arrived there until the
    client closed, or None; the exit status; the ended client)."""
    with ExitStack() as stack:
        listener = stack.enter_context(closing(listening_socket())) if listening else None
        client = stack.enter_context(start_with_input(client_command(), typed))
        wire = None
        if listener is not None:
            listener.settimeout(TIMEOUT)
            connection, _ = listener.accept()
            with connection:
                wire = receive_until_closed(connection)
        return wire, client.wait_exit(), client


# pidfd_getfd(2) has no wrapper in Python's os module; the system call numbers
# are the same on every architecture that has it.
SYS_PIDFD_OPEN, SYS_PIDFD_GETFD = 434, 438
libc = ctypes.CDLL(None, use_errno=True)


def held_tcp_sockets(selector):
    """Duplicates of the TCP sockets that `ss` finds for the filter, taken
    from the processes holding them: the program itself on Linux; under Wine
    the wineserver too, which holds every socket of the .exe files (the
    accepted ones only there). {(local port, peer port or None): socket}"""
    listed = subprocess.run(["ss", "-tanpH", selector], stdout=subprocess.PIPE, check=True).stdout
    found = {}
    for pid in sorted({int(pid) for pid in re.findall(rb"pid=(\d+)", listed)}):
        for key, sock in tcp_sockets_of(pid).items():
            if key in found:
                sock.close()
            else:
                found[key] = sock
    return found


def tcp_sockets_of(pid):
    """Duplicates of a process's TCP sockets, taken from it with
    pidfd_getfd (as root): {(local port, peer port or None): socket}."""
    pidfd = libc.syscall(SYS_PIDFD_OPEN, pid, 0)
    if pidfd < 0:
        raise OSError(ctypes.get_errno(), "pidfd_open")
    found = {}
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd")
            sock = socket.socket(fileno=fd)
            if sock.family != socket.AF_INET or sock.type != socket.SOCK_STREAM:
                sock.close()
                continue
            try:
                peer = sock.getpeername()[1]
            except OSError:
                peer = None  # a listening socket
            key = (sock.getsockname()[1], peer)
            if key in found:
                sock.close()  # the same socket under a second descriptor
                continue
            found[key] = sock
    finally:
        os.close(pidfd)
    return found

class Terminal:
    """A command at a terminal of its own, for what only a terminal or a
    console shows: a tmux server with its socket in `scratch` and one window
    of 100 by 30. The command's standard error goes to `errors_file`; once
    it has ended, its exit status goes to `status_file` and the shell text
    `after`, if any, runs at the same terminal. The terminal's shell, as an
    interactive one does, stays when Ctrl-C or Ctrl-\\ ends the command (its
    handlers go back to the default in the command)."""

    def __init__(self, command, scratch, after=""):
        self.status_file = os.path.join(scratch, "status")
        self.errors_file = os.path.join(scratch, "stderr")
        self._tmux = ["tmux", "-S", os.path.join(scratch, "tmux"), "-f", "/dev/null"]
        self._env = dict(os.environ)
        self._env.pop("TMUX", None)
        # Ctrl-C and Ctrl-\ at the terminal are for the command: the shell
        # around it stays, to write the status and run `after`.
        script = 'trap : INT QUIT; %s 2>%s; echo "exit=$?" >%s' % (
            shlex.join(command), shlex.quote(self.errors_file), shlex.quote(self.status_file))
        if after:
            script += "; " + after
        created = subprocess.run(self._tmux + ["new-session", "-d", "-P", "-F", "#{pane_pid}",
                                               "-s", "terminal", "-x", "100", "-y", "30",
                                               "sh", "-c", script],
                                 env=self._env, stdout=subprocess.PIPE, check=True)
        self._pane = int(created.stdout)

    def screen(self):
        """The text the terminal shows now."""
        return subprocess.run(self._tmux + ["capture-pane", "-p", "-t", "terminal"], env=self._env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    def keys(self, *words):
        """Types, as tmux's send-keys takes them ("-l" and text, or key names)."""
        subprocess.run(self._tmux + ["send-keys", "-t", "terminal"] + list(words),
                       env=self._env, check=True)

    def command_pid(self):
        """The command's own process: the terminal's shell runs it as its
        child, since more follows it there."""
        with open("/proc/%d/task/%d/children" % (self._pane, self._pane)) as children:
            return int(children.read().split()[0])

    def tty(self):
        """The terminal device the command runs on."""
        return subprocess.run(self._tmux + ["display-message", "-p", "-t", "terminal",
                                            "#{pane_tty}"], env=self._env, stdout=subprocess.PIPE,
                              check=True).stdout.strip()

    def cursor_line(self):
        """The text of the screen line the cursor is on, trailing blanks cut."""
        row = subprocess.run(self._tmux + ["display-message", "-p", "-t", "terminal",
                                           "#{cursor_y}"], env=self._env, stdout=subprocess.PIPE,
                             check=True).stdout.strip().decode()
        return subprocess.run(self._tmux + ["capture-pane", "-p", "-t", "terminal", "-S", row,
                                            "-E", row], env=self._env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.rstrip(b" \n")

    def paste(self, data, bracketed=False):
        """Pastes `data` as tmux pastes a buffer: one write, line breaks as CR;
        `bracketed`, between ESC [200~ and ESC [201~ where the program asked
        the terminal for that."""
        subprocess.run(self._tmux + ["load-buffer", "-"], input=data, env=self._env, check=True)
        subprocess.run(self._tmux + ["paste-buffer", "-d"] + (["-p"] if bracketed else []) +
                       ["-t", "terminal"], env=self._env, check=True)

    def ended(self):
        return os.path.exists(self.status_file) and os.path.getsize(self.status_file) > 0

    def status(self):
        with open(self.status_file, "rb") as status:
            return status.read().strip()

    def errors(self):
        with open(self.errors_file, "rb") as errors:
            return errors.read()

    def close(self):
        # A command still running goes with the terminal's process group.
        try:
            os.killpg(self._pane, signal.SIGKILL)
        except ProcessLookupError:
            pass
        subprocess.run(self._tmux + ["kill-server"], env=self._env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
