"""An idle server rests: it takes next to no CPU time with no client and with
idle clients, and still serves at once whoever speaks after a long silence,
including the first client after the registry was empty."""

import os
import time
import unittest

import harness
from harness import Server, frame

IDLE_SECONDS = 2.0
# A loop that never rests takes the whole stretch (100 % of a core); a
# resting one takes a few milliseconds at most. Generous for sanitizer builds
# and a loaded machine: this guards against spinning, it is no benchmark.
MOST_CPU_SECONDS = 0.25 * IDLE_SECONDS


def cpu_seconds(pid):
    """User and system time the process has used, from its own accounting."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # after the command name: state is field 3, utime 14, stime 15
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_wineserver():
    """The wineserver of this run's Wine prefix: under Wine every socket call
    of the server is served there, so its time is the server's too."""
    prefix = os.environ.get("WINEPREFIX")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as comm:
                if not comm.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        if prefix is not None and ("WINEPREFIX=" + prefix).encode() in variables:
            return int(entry)
    return None


class IdleCpuTest(unittest.TestCase):
    def setUp(self):
        # Under Wine the wineserver's time counts as the server's. A
        # wineserver can also be busy on its own (it has been seen spinning
        # after a program it served was killed), so its time with no server
        # running is taken first and only what the server adds is counted.
        self.wineserver = None
        self.wineserver_idle = 0.0
        if harness.is_windows_build():
            self.wineserver = own_wineserver()
            if self.wineserver is None:
                self.skipTest("no wineserver of this prefix found")
            before = cpu_seconds(self.wineserver)
            time.sleep(IDLE_SECONDS)
            self.wineserver_idle = cpu_seconds(self.wineserver) - before
            if self.wineserver_idle >= MOST_CPU_SECONDS:
                self.skipTest("the wineserver took %.2f s in %.0f s with no program of ours running"
                              % (self.wineserver_idle, IDLE_SECONDS))

    def assert_rests(self, server, what):
        pids = [server.process.pid]
        if self.wineserver is not None:
            pids.append(self.wineserver)
        before = sum(cpu_seconds(pid) for pid in pids)
        time.sleep(IDLE_SECONDS)
        used = sum(cpu_seconds(pid) for pid in pids) - before - self.wineserver_idle
        self.assertLess(used, MOST_CPU_SECONDS,
                        "%s: %.2f s of CPU time in %.0f s idle" % (what, used, IDLE_SECONDS))

    def test_no_client_and_idle_clients_take_next_to_no_cpu_time(self):
        with Server() as server:
            time.sleep(0.3)  # past the start-up pause
            self.assert_rests(server, "no client")
            clients = [server.connect() for _ in range(4)]
            try:
                # Each has sent half a frame and stalled: nothing to do either.
                for sock, _ in clients[:2]:
                    sock.sendall(frame(b"stalled")[:6])
                self.assert_rests(server, "4 idle clients, 2 of them stalled in a frame")
            finally:
                for sock, _ in clients:
                    sock.close()


class AfterRestTest(unittest.TestCase):
    def test_clients_are_served_after_a_long_silence_and_after_an_empty_registry(self):
        with Server() as server:
            quiet, quiet_number = server.connect()
            with quiet:
                time.sleep(3)
                quiet.sendall(frame(b"after three quiet seconds"))
                server.wait_for(server.message_line(quiet_number, b"after three quiet seconds"))
            server.wait_for(server.disconnected_line(quiet_number))
            # The registry is empty now; the server rests until a client comes.
            time.sleep(1)
            start = len(server.lines)
            first, first_number = server.connect()
            with first:
                first.sendall(frame(b"first after the empty registry"))
                server.wait_for(server.message_line(first_number, b"first after the empty registry"),
                                start=start)


if __name__ == "__main__":
    unittest.main()
