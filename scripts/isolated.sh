#!/bin/sh
# Runs a command on a loopback of its own (a new network namespace).
#
# Programs using the server's fixed port can so run side by side: the
# end-to-end tests, the install and Windows lanes and the benchmark all run
# theirs here. As root a plain network namespace; otherwise one inside a
# user namespace.
#
#   scripts/isolated.sh COMMAND...              fails where no namespace can be made
#   scripts/isolated.sh --or-shared COMMAND...  runs COMMAND on the machine's own
#                                               loopback there, saying so on stderr
#   scripts/isolated.sh --check                 succeeds where a namespace can be made
#
# Callers that fall back must then keep to one user of the port at a time
# (CMake's end-to-end tests take a resource lock).
set -e
PATH=$PATH:/usr/sbin:/sbin

# Replaces the shell, so that a time-out or a signal reaches the command
# itself; the probes below run it in a subshell.
isolate() {
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
    fi
    exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
}

case "${1:-}" in
--check)
    (isolate true) >/dev/null 2>&1
    exit $?
    ;;
--or-shared)
    shift
    if ! (isolate true) >/dev/null 2>&1; then
        echo "isolated.sh: no network namespace here, running on the machine's own loopback" >&2
        exec "$@"
    fi
    ;;
esac
isolate "$@"
