#!/usr/bin/env bash
# Makes the sample captures from real runs: the server and the client (or a
# raw sender, where the point is how the bytes are cut) on a loopback of
# their own, recorded with dumpcap.
#
#   bash lab/make-captures.sh BUILD-DIR [OUTPUT-DIR]
#
# BUILD-DIR holds `server` and `client`; OUTPUT-DIR defaults to
# lab/captures. Runs in a network namespace of its own (scripts/isolated.sh),
# so it needs root, or a machine that lets users make namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
output=$(mkdir -p "${2:-lab/captures}" && cd "${2:-lab/captures}" && pwd)

if [ "${LUMBRANO_ISOLATED:-}" != 1 ]; then
  LUMBRANO_ISOLATED=1 exec scripts/isolated.sh bash "$0" "$build" "$output"
fi

scratch=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT

# record NAME COMMAND...: runs COMMAND against a fresh server while dumpcap
# records the port on the loopback into OUTPUT-DIR/NAME.pcapng.
record() {
  local name=$1
  shift
  # dumpcap refuses to write files it did not create in a directory it
  # cannot own; it writes into the scratch folder, copied out at the end.
  dumpcap -q -i lo -f "tcp port 7654" -w "$scratch/$name.pcapng" 2>"$scratch/dumpcap.err" &
  local capture=$!
  # dumpcap says on standard error once it is capturing.
  for _ in $(seq 100); do
    grep -q "Capturing on" "$scratch/dumpcap.err" && break
    sleep 0.05
  done
  "$build/server" </dev/null >"$scratch/$name.server" 2>&1 &
  local server=$!
  for _ in $(seq 100); do
    grep -q "Server Started" "$scratch/$name.server" && break
    sleep 0.05
  done
  "$@"
  sleep 0.5
  kill "$server"
  wait "$server" || true
  kill -INT "$capture"
  wait "$capture" || true
  cp "$scratch/$name.pcapng" "$output/$name.pcapng"
  echo "$name.pcapng: $(grep -c . "$scratch/$name.server") lines at the server"
}

# The real client, its lines typed one at a time, then three lines that
# arrive in one read and so leave in one segment.
typed_session() {
  { echo hello; sleep 0.3
    echo; sleep 0.3
    head -c 258 /dev/zero | tr '\0' x; echo; sleep 0.3
    printf 'one\ntwo\nthree\n'; sleep 0.3
    echo quit; } | "$build/client" >/dev/null 2>&1 || true  # 1 after a normal end
}

# A raw sender that cuts the bytes where the lesson needs them: each piece
# leaves in a segment of its own (no Nagle, a pause between them).
raw() {
  python3 - "$@" <<'PY'
import socket, struct, sys, time
def frame(body):
    return struct.pack(">I", len(body)) + body
pieces = {
    # A header cut in two, then a body cut in two; then a whole frame with
    # the start of the next behind it in one segment.
    "split": [b"\0\0", b"\0\5he", b"llo", frame(b"next") + frame(b"tail")[:6], b"il"],
    # A good frame, then one that announces 4096 bytes: the server
    # disconnects at its header and never reads the rest.
    "too-long": [frame(b"fine"), struct.pack(">I", 4096) + b"never read"],
    # Bytes a terminal would obey, and a zero byte that ends the printed text.
    "controls": [frame(b'line\nbreak "quoted" \x1b[31m'), frame(b"zero\0after")],
    # Text outside ASCII, whole and cut inside a character; a frame put
    # together from two segments with a whole frame behind it in the second;
    # bytes that are no UTF-8 character, or a C1 control.
    "text": [frame("café".encode()), b"\0\0\0\5caf\xc3", b"\xa9",
             b"\0\0\0\5hel", b"lo" + frame(b"ab"), frame(b"\xff \x85 \xc2\x85 \xe2\x82")],
}[sys.argv[1]]
sock = socket.create_connection(("127.0.0.1", 7654))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for piece in pieces:
    sock.sendall(piece)
    time.sleep(0.3)
time.sleep(0.3)
sock.close()
PY
}

record hello typed_session
record split raw split
record too-long raw too-long
record controls raw controls
record text raw text
