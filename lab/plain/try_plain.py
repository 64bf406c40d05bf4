#!/usr/bin/env python3
"""Tries a server of this protocol against the hard cases every such server
must survive, and says which one failed. Run it on a loopback of its own:

    scripts/isolated.sh python3 lab/plain/try_plain.py ./plain_server

It reads client numbers from the server's connected lines, so any right
server passes; lab/lumbrano-check is the full checker, this the short form.
"""
import atexit, queue, re, socket, struct, subprocess, sys, threading, time

BANNER = ["Welcome to Tamberly's Lumbrano!", "Tutorial # 5 : Carrowind - ServerSide", "", "Server Started"]
LINE = re.compile(rb"(client on (\d+) (connected|disconnected)|Message Received from client on (\d+) : (.*))\Z", re.S)
WAIT = 20  # seconds before a line that never comes counts as missing

server = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
atexit.register(server.kill)  # also when a case fails
passed = "nothing"
# A connection the server dropped or reset where it should not have is a
# failure of the case under way, not of this script.
sys.excepthook = lambda kind, error, trace: print(f"FAILED: after {passed}: {error!r}")
lines, seen, reading = queue.Queue(), [], threading.Event()
reading.set()


def read_output():
    for raw in server.stdout:
        seen.append(raw[:-1])
        lines.put(raw[:-1])
        reading.wait()


def expect(*wanted):
    """The next lines, whatever order the server gives them in."""
    wanted, got = list(wanted), []
    while wanted:
        try:
            line = lines.get(timeout=WAIT)
        except queue.Empty:
            sys.exit(f"FAILED: waited for {wanted!r}, saw only {got!r}")
        if line not in wanted:
            sys.exit(f"FAILED: got {line!r}, wanted one of {wanted!r}")
        wanted.remove(line)
        got.append(line)


def connect():
    """A client, and its number as the server's connected line gives it."""
    s = socket.create_connection(("127.0.0.1", 7654))
    line = lines.get(timeout=WAIT)
    m = re.fullmatch(rb"client on (\d+) connected", line)
    if not m:
        sys.exit(f"FAILED: wanted a connected line, got {line!r}")
    return s, int(m.group(1))


def frame(text):
    return struct.pack(">I", len(text)) + text


def msg(n, text):
    return b"Message Received from client on %d : %s" % (n, text)


def gone(n):
    return b"client on %d disconnected" % n


def say(what):
    global passed
    passed = what
    print("passed:", what, flush=True)


for want in BANNER:
    if server.stdout.readline() != want.encode() + b"\n":
        sys.exit(f"FAILED: the banner, wanted {want!r}")
threading.Thread(target=read_output, daemon=True).start()
say("banner")

a, na = connect()
for b in frame(b"h"):
    a.send(bytes([b]))
    time.sleep(0.05)
f = frame(b"in pieces")
a.send(f[:6]); time.sleep(0.05); a.send(f[6:10]); time.sleep(0.05); a.send(f[10:])
expect(msg(na, b"h"), msg(na, b"in pieces"))
a.send(frame(b"one") + frame(b"") + frame(b"x" * 4095))
expect(msg(na, b"one"), msg(na, b""), msg(na, b"x" * 4095))
say("header byte by byte, body in three pieces, three frames with an empty one and 4,095 bytes in one send")

# Stalled senders: half a header, half a body. Nobody else waits for them.
h, nh = connect(); h.send(b"\0\0")
bd, nb = connect(); bd.send(frame(b"stalled body")[:8])
a.send(frame(b"not held up"))
expect(msg(na, b"not held up"))
h.send(frame(b"late")[2:]); bd.send(frame(b"stalled body")[8:])
expect(msg(nh, b"late"), msg(nb, b"stalled body"))
say("a stalled header and a stalled body hold up nobody")

for header in (b"\0\0\x10\0", b"\xff\xff\xff\xff"):
    bad, nbad = connect()
    bad.send(header + b"abc")
    expect(gone(nbad))
    bad.close()
a.send(frame(b"still here"))
expect(msg(na, b"still here"))
say("lengths 4,096 and 0xFFFFFFFF drop only their sender")

(closer, nc), (resetter, nr) = connect(), connect()
closer.send(frame(b"cut short")[:7]); closer.close()
resetter.send(frame(b"reset")[:2])
resetter.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); resetter.close()
expect(gone(nc), gone(nr))
a.send(frame(b"after them"))
expect(msg(na, b"after them"))
say("a close and a reset mid-frame cost only their client")

for s, n in ((h, nh), (bd, nb)):
    s.close()
    expect(gone(n))
room = [(a, na)] + [connect() for _ in range(63)]
extra = socket.create_connection(("127.0.0.1", 7654))
line = lines.get(timeout=WAIT)
m = re.fullmatch(rb"client on (\d+) connected", line)
if not m:
    sys.exit(f"FAILED: the 65th, got {line!r}")
expect(gone(int(m.group(1))))
extra.settimeout(WAIT)
if extra.recv(1) != b"":
    sys.exit("FAILED: the 65th was not closed")
room[10][0].close()
expect(gone(room[10][1]))
again, ng = connect()
again.send(frame(b"a freed place"))
expect(msg(ng, b"a freed place"))
say("64 clients, a 65th told and closed, a freed place found again")

# Churn: clients come, send and go from many threads at once, and then again
# while the reader of the server's output stalls. Every line must come whole,
# each number's lines in order (connected, its messages, disconnected), and
# every frame once.
again.close(); expect(gone(ng))
for s, n in room[1:]:
    if n != room[10][1]:
        s.close()
        expect(gone(n))


def churn(k, rounds):
    for i in range(rounds):
        s = socket.create_connection(("127.0.0.1", 7654))
        s.sendall(frame(b"%d.%d " % (k, i) + b"y" * 3000) * 2)
        s.close()


def clients_leave(count):
    ends = 0
    while ends < count:
        try:
            ends += lines.get(timeout=WAIT).endswith(b" disconnected")
        except queue.Empty:
            sys.exit(f"FAILED: churn: {ends} of {count} clients seen to leave")


# Fewer while the output stalls than there are places: a server blocked in
# printing cannot see who has left, and may refuse newcomers then.
threads = [threading.Thread(target=churn, args=(k, 20)) for k in range(8)]
for t in threads: t.start()
for t in threads: t.join()
clients_leave(160)
reading.clear()
threads = [threading.Thread(target=churn, args=(k, 10)) for k in range(8, 12)]
for t in threads: t.start()
time.sleep(2)  # the server's output pipe fills and its printf blocks
reading.set()
for t in threads: t.join()
clients_leave(40)
state, texts = {}, {}
for line in seen:
    m = LINE.match(line)
    if not m:
        sys.exit(f"FAILED: a line broken or mixed: {line[:80]!r}")
    n, kind = int(m.group(2) or m.group(4)), m.group(3) or b"message"
    before = state.get(n, b"disconnected")
    if (kind == b"connected") != (before == b"disconnected"):
        sys.exit(f"FAILED: client {n}: {kind.decode()} after {before.decode()}")
    state[n] = kind
    if kind == b"message" and m.group(5).endswith(b"y" * 3000):
        texts[m.group(5)] = texts.get(m.group(5), 0) + 1
if len(texts) != 200 or set(texts.values()) != {2}:
    sys.exit(f"FAILED: churn: wanted each of 200 clients' two frames, got {len(texts)}")
say("churn, and churn under a stalled output: every line whole and in order, every frame once")
