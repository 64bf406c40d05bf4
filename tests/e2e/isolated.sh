#!/bin/sh
# Runs a command on a loopback of its own (a new network namespace), so that
# end-to-end tests can run side by side although the server's port is fixed.
# As root a plain network namespace; otherwise one inside a user namespace.
# Where neither is allowed the command runs as it is (CMake then runs these
# tests one at a time).
set -e
PATH=$PATH:/usr/sbin:/sbin
if [ "$(id -u)" = 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
