#!/usr/bin/env bash
# The labs lane: the dissector over the sample captures and over captures
# made now from real runs, and every command of the lab pages with what they
# say you should see.
#
#   bash scripts/test-labs.sh
#
# Also builds the plain server that the labs give as the first reading,
# warning-free, and tries it with our client and on the hard cases.
#
# Needs root (the labs make network namespaces and capture on a loopback)
# and what scripts/install-deps.sh installs. The slow lab (a vanished peer,
# about 90 s of waiting) runs with LABS_SLOW=1; LABS_ONLY="Lab 3,Lab 7"
# runs only the labs named; LABS_JOBS sets the build's jobs (all cores unless told).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LABS_JOBS:-$(nproc)}

echo "=== building out/labs and out/labs-windows"
cmake -S . -B out/labs -DBUILD_TESTING=OFF
cmake --build out/labs -j "$jobs" --target server client
cmake -S . -B out/labs-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DBUILD_TESTING=OFF
cmake --build out/labs-windows -j "$jobs" --target server client

echo "=== the dissector over the captures in lab/captures"
python3 lab/check-captures.py lab/captures

echo "=== the dissector over captures made now"
rm -rf out/labs/captures
bash lab/make-captures.sh out/labs out/labs/captures
python3 lab/check-captures.py out/labs/captures

echo "=== the labs"
python3 lab/check-labs.py out/labs out/labs-windows docs/labs.md docs/room.md

echo "=== the plain server, lab/plain/plain_server.c"
cc -std=c11 -Wall -Wextra -Werror -pthread lab/plain/plain_server.c -o out/labs/plain_server
# Our client's frame printed by it; the checker's lane tries it on the hard
# cases.
scripts/isolated.sh sh -c '
  out=out/labs/plain_server.out
  out/labs/plain_server >$out & server=$!
  waitfor() { n=0; until grep -qx "$1" $out || [ $n -ge 100 ]; do sleep 0.1; n=$((n+1)); done; }
  waitfor "Server Started"
  printf "hello plain\nquit\n" | out/labs/client >/dev/null
  waitfor "Message Received from client on [0-9]* : hello plain"
  kill $server
  grep -qx "Message Received from client on [0-9]* : hello plain" $out ||
    { echo "the plain server did not print our client frame:"; cat $out; exit 1; }'
