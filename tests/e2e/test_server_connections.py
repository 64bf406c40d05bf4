"""What the network does to the server's connections, from outside it.

A connection aborted by something else on the machine, the keepalive every
accepted connection carries, a peer that vanishes without a word, peers
behind a firewall that answers for them with ICMP errors, a client that
leaves and comes straight back while the registry is full, and a burst of
clients that connect at once. These run as root in the module's own
network namespace: they kill sockets, read the server's sockets and make
network links of their own.
"""

import errno
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import unittest

import harness
from harness import CAPACITY, CONNECTED, DISCONNECTED, MESSAGE, Server, connect_many, frame

# The keepalive timings of an accepted connection: idle seconds before the
# first probe, seconds between probes, unanswered probes before it ends.
KEEPALIVE = (60, 10, 3)

needs_linux_build = unittest.skipIf(harness.is_windows_build(),
                                    "reaches into the server's sockets through Linux")
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root in the test's own namespace")


def ss(*arguments):
    return subprocess.run(["ss"] + list(arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def abort_server_side(client_sock):
    """Aborts the server's end of the connection whose client end is
    `client_sock`, as a firewall or an administrator would (the server's
    next receive fails with ECONNABORTED); the client's end stays open."""
    port = client_sock.getsockname()[1]
    ss("-K", "-tn", "sport = :%d and dport = :%d" % (harness.PORT, port))


def server_side_exists(client_sock):
    port = client_sock.getsockname()[1]
    listed = ss("-Htn", "sport = :%d and dport = :%d" % (harness.PORT, port))
    return bool(listed.stdout.strip())


def socket_destruction_missing():
    """Why `ss -K` cannot abort a connection here, or None where it can."""
    if shutil.which("ss") is None:
        return "ss is missing"
    with socket.socket() as listener:
        listener.bind((harness.HOST, 0))
        listener.listen(1)
        with socket.create_connection(listener.getsockname()) as client:
            accepted, _ = listener.accept()
            with accepted:
                port = listener.getsockname()[1]
                ss("-K", "-tn", "sport = :%d" % port)
                try:
                    accepted.settimeout(1)
                    accepted.recv(1)
                except ConnectionAbortedError:
                    return None
                except OSError:
                    pass
    return "this kernel cannot destroy sockets from outside (CONFIG_INET_DIAG_DESTROY)"


def keepalive_settings(sock):
    return (sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
            (sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
             sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
             sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT)))


def tcp_ext(name):
    """One of the namespace's TCP counters (TcpExt in /proc/net/netstat)."""
    with open("/proc/net/netstat") as netstat:
        rows = [line.split() for line in netstat if line.startswith("TcpExt:")]
    names, values = rows[0], rows[1]
    return int(values[names.index(name)])


def listen_overflows():
    """The namespace's count of connections dropped for a full accept queue."""
    return tcp_ext("ListenOverflows")


# Under Wine too: the abort reaches server.exe as WSAECONNABORTED.
@needs_root
class AbortedConnectionTest(unittest.TestCase):
    def setUp(self):
        missing = socket_destruction_missing()
        if missing:
            self.skipTest(missing)

    def test_an_aborted_connection_costs_its_own_client_only(self):
        # Aborted while the server waits for a header, and while it waits
        # for the rest of a body: both are that connection's end alone.
        cases = [("between frames", b""), ("inside a body", frame(b"cut short")[:7])]
        with Server() as server:
            others = connect_many(server, 3)
            for name, sent in cases:
                with self.subTest(name):
                    start = len(server.lines)
                    victim, number = server.connect()
                    with victim:
                        victim.sendall(frame(b"before the abort") + sent)
                        server.wait_for(server.message_line(number, b"before the abort"), start=start)
                        abort_server_side(victim)
                        self.assertFalse(server_side_exists(victim))
                        server.wait_for(server.disconnected_line(number), start=start)
                    self.assertEqual(server.lines[start:], [
                        b"client on %d connected" % number,
                        server.message_line(number, b"before the abort"),
                        server.disconnected_line(number)])
                    # Everyone else is still served, on the connections they had.
                    for index, (sock, other) in enumerate(others):
                        sock.sendall(frame(b"other %d after %s" % (index, name.encode())))
                        server.wait_for(server.message_line(other, b"other %d after %s" %
                                                            (index, name.encode())), start=start)
            server.assert_serves()
            self.assertNotIn(b"Recv Failed!", server.lines)
            self.assertNotIn(b"Server Shutdown", server.lines)
            self.assertEqual(server.reasons(), [])
            for sock, _ in others:
                sock.close()


# Under Wine too: there the wineserver holds the accepted sockets.
@needs_root
class KeepaliveTest(unittest.TestCase):
    def test_every_accepted_connection_has_keepalive_with_short_timings(self):
        with Server() as server:
            clients = connect_many(server, 3)
            try:
                taken = harness.held_tcp_sockets("sport = :%d" % harness.PORT)
            except OSError as error:
                if error.errno in (errno.ENOSYS, errno.EPERM):
                    self.skipTest("cannot take the server's sockets: %s" % error)
                raise
            try:
                for sock, number in clients:
                    with self.subTest(number=number):
                        accepted = taken.get((harness.PORT, sock.getsockname()[1]))
                        self.assertIsNotNone(accepted, list(taken))
                        on, timings = keepalive_settings(accepted)
                        self.assertNotEqual(on, 0, "keepalive is off")
                        if harness.is_wine():
                            # Wine sets the idle time and the interval
                            # (through SIO_KEEPALIVE_VALS) but has no count
                            # of probes to set: Linux's own stays.
                            timings = timings[:2] + KEEPALIVE[2:]
                        self.assertEqual(timings, KEEPALIVE)
            finally:
                for sock in taken.values():
                    sock.close()
                for sock, _ in clients:
                    sock.close()


# A peer in a namespace of its own, behind a veth pair: it connects, sends
# one frame, and on "cut" takes its end of the link down, then holds its
# socket open and silent until its input ends.
# How each such peer begins: it says that it runs (so in its namespace);
# once its end of the link has been moved there, it brings the link up,
# connects to the server and sends its frame.
PEER_JOINS = r"""
import socket, subprocess, sys
print("unshared", flush=True)
sys.stdin.readline()  # its end of the link has been moved here
for command in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", "%(peer)s/30", "dev", "%(link)s"],
                ["ip", "link", "set", "%(link)s", "up"]):
    subprocess.run(command, check=True)
sock = socket.create_connection(("%(server)s", %(port)d), timeout=20)
sock.sendall(%(frame)r)
"""
PEER = PEER_JOINS + r"""
print("connected", sock.getsockname()[1], flush=True)
sys.stdin.readline()
subprocess.run(["ip", "link", "set", "%(link)s", "down"], check=True)
print("cut", flush=True)
sys.stdin.read()
"""

def ip(*arguments):
    subprocess.run(["ip"] + list(arguments), check=True)


def make_link(test, near, far, address):
    """A veth pair whose `near` end stays here with `address` (a /30) and
    whose `far` end a peer takes."""
    ip("link", "add", near, "type", "veth", "peer", "name", far)
    test.addCleanup(subprocess.run, ["ip", "link", "del", near], stderr=subprocess.DEVNULL)
    ip("addr", "add", address + "/30", "dev", near)
    ip("link", "set", near, "up")


def start_peer(test, script, far):
    """Starts a peer's `script` in a network namespace of its own and moves
    the link's `far` end into it."""
    peer = subprocess.Popen(["unshare", "--net", sys.executable, "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    test.addCleanup(peer.stdout.close)
    test.addCleanup(peer.stdin.close)
    test.addCleanup(peer.wait, 10)
    test.addCleanup(peer.kill)
    # A link moved to the process before it has left this namespace would
    # stay here, and the peer would find none in its own.
    test.assertEqual(peer.stdout.readline(), b"unshared\n")
    ip("link", "set", far, "netns", str(peer.pid))
    peer.stdin.write(b"moved\n")
    peer.stdin.flush()
    return peer


# About 90 s: longer than a normal run should take, so they run on request.
VANISHED_PEER_VARIABLE = "E2E_VANISHED_PEER"


def on_request(peer):
    return unittest.skipUnless(
        os.environ.get(VANISHED_PEER_VARIABLE),
        "set %s=1 to run it: %s is found after %d s idle and %d probes %d s apart, about %d s in all" %
        (VANISHED_PEER_VARIABLE, peer, KEEPALIVE[0], KEEPALIVE[2], KEEPALIVE[1],
         KEEPALIVE[0] + KEEPALIVE[1] * KEEPALIVE[2]))


@needs_linux_build
@needs_root
@on_request("a vanished peer")
class VanishedPeerTest(unittest.TestCase):
    SERVER_ADDRESS, PEER_ADDRESS = "10.76.54.1", "10.76.54.2"

    def test_a_peer_that_vanishes_is_dropped_and_a_live_idle_one_stays(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        make_link(self, "lumbrano0", "lumbrano1", self.SERVER_ADDRESS)
        script = PEER % {"peer": self.PEER_ADDRESS, "server": self.SERVER_ADDRESS, "link": "lumbrano1",
                         "port": harness.PORT, "frame": frame(b"from the far side")}
        with Server() as server:
            # Idle from start to end, on the loopback that stays up.
            idle, idle_number = server.connect()
            peer = start_peer(self, script, "lumbrano1")
            self.assertTrue(peer.stdout.readline().startswith(b"connected"))
            index, match = server.wait_for(MESSAGE)
            self.assertEqual(match.group(2), b"from the far side")
            far_number = int(match.group(1))
            peer.stdin.write(b"cut\n")
            peer.stdin.flush()
            self.assertEqual(peer.stdout.readline(), b"cut\n")
            cut = time.monotonic()
            found = KEEPALIVE[0] + KEEPALIVE[1] * KEEPALIVE[2]
            server.wait_for(server.disconnected_line(far_number), start=index, timeout=found + 60)
            took = time.monotonic() - cut
            sys.stderr.write("\nthe vanished peer was dropped %.1f s after its link was cut\n" % took)
            # Not before the probes have had their chance.
            self.assertGreater(took, KEEPALIVE[0])
            with idle:
                idle.sendall(frame(b"idle all along"))
                server.wait_for(server.message_line(idle_number, b"idle all along"))
                # Before its own close, which the server reports at once.
                self.assertNotIn(server.disconnected_line(idle_number), server.lines)
            self.assertNotIn(b"Recv Failed!", server.lines)


# A peer in a namespace of its own, behind a veth pair: it connects to the
# server and sends one frame, and opens a control connection to the test's
# listener. On "firewall" its kernel stops hearing TCP and a firewall's
# answer takes its place: every segment from the server's side gets an ICMP
# destination unreachable of the given code. It then holds its sockets open
# until its input ends.
FIREWALLED_PEER = PEER_JOINS + r"""
import struct, threading
control = socket.create_connection(("%(server)s", %(control)d), timeout=20)
print("connected", flush=True)
sys.stdin.readline()
# A tap on the link sees each frame before the ingress filter below drops it.
tap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))  # ETH_P_ALL
tap.bind(("%(link)s", 3))
# Classic BPF in direct-action mode, for kernels without tc's drop action
# (act_gact): IPv4 protocol 6, the byte after the 14 of Ethernet and 9 of IP,
# is shot (TC_ACT_SHOT, 2), all else passes (TC_ACT_OK, 0).
for command in (["tc", "qdisc", "add", "dev", "%(link)s", "ingress"],
                ["tc", "filter", "add", "dev", "%(link)s", "ingress", "protocol", "ip", "bpf", "da",
                 "bytecode", "4,48 0 0 23,21 0 1 6,6 0 0 2,6 0 0 0"]):
    done = subprocess.run(command, stderr=subprocess.PIPE)
    if done.returncode != 0:
        print("no firewall:", " ".join(command), done.stderr.decode().strip(), flush=True)
        sys.exit(1)
icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)

def checksum(data):
    total = sum(struct.unpack(">%%dH" %% (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff

def answer():
    server = socket.inet_aton("%(server)s")
    while True:
        packet, (_, protocol, kind, _, _) = tap.recvfrom(65535)
        if kind == socket.PACKET_OUTGOING or protocol != 0x0800 or packet[9] != 6 or packet[12:16] != server:
            continue
        header = (packet[0] & 15) * 4
        quoted = bytearray(packet[:header + 8])
        # Linux heeds an ICMP error only if the segment it quotes starts
        # within snd_una..snd_nxt, and a keepalive probe carries snd_una - 1:
        # a firewall's answer to a probe as sent would be ignored, and the
        # connection would end in a plain timeout.
        sequence, = struct.unpack_from(">I", quoted, header + 4)
        struct.pack_into(">I", quoted, header + 4, (sequence + 1) & 0xffffffff)
        message = bytearray(struct.pack(">BBHI", 3, %(code)d, 0, 0) + quoted)
        struct.pack_into(">H", message, 2, checksum(bytes(message)))
        icmp.sendto(message, ("%(server)s", 0))

threading.Thread(target=answer, daemon=True).start()
print("firewalled", flush=True)
sys.stdin.read()
"""

# What a firewall's ICMP destination unreachable leaves on a connection
# once its keepalive gives up: its code, and the error a receive then gets.
UNREACHABLE = [("port unreachable", 3, errno.ECONNREFUSED),
               ("protocol unreachable", 2, errno.ENOPROTOOPT)]


@needs_linux_build
@needs_root
@on_request("a peer behind a firewall")
class FirewalledPeerTest(unittest.TestCase):
    """The error a receive gets when keepalive gives up is the last one an
    ICMP answer left, not ETIMEDOUT: it must cost that client alone."""

    def start_peer(self, index, code, sent):
        """Starts a peer on a veth pair of its own, which connects to the
        server and sends `sent`; returns it and the test's end of its
        control connection."""
        server_address, peer_address = "10.76.55.%d" % (4 * index + 1), "10.76.55.%d" % (4 * index + 2)
        near, far = "lumbrano%d" % (2 * index + 2), "lumbrano%d" % (2 * index + 3)
        make_link(self, near, far, server_address)
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind((server_address, 0))
        listener.listen(1)
        listener.settimeout(harness.TIMEOUT)
        script = FIREWALLED_PEER % {"peer": peer_address, "server": server_address, "link": far,
                                    "port": harness.PORT, "frame": sent,
                                    "control": listener.getsockname()[1], "code": code}
        peer = start_peer(self, script, far)
        self.assertEqual(peer.stdout.readline(), b"connected\n")
        control, _ = listener.accept()
        self.addCleanup(control.close)
        return peer, control

    def test_peers_behind_a_firewall_that_answers_unreachable_are_dropped_and_a_live_idle_one_stays(self):
        for tool in ("unshare", "tc"):
            if shutil.which(tool) is None:
                self.skipTest("%s is missing" % tool)
        with Server() as server:
            # Idle from start to end, on the loopback that stays up.
            idle, idle_number = server.connect()
            # One peer for each code, side by side: each takes the full wait.
            far = []
            for index, (name, code, error) in enumerate(UNREACHABLE):
                text = b"from behind a firewall, " + name.encode()
                peer, control = self.start_peer(index, code, frame(text))
                _, match = server.wait_for(re.compile(rb"^Message Received from client on (\d+) : %s$" %
                                                      re.escape(text)))
                far.append((name, error, peer, control, int(match.group(1))))
            start = len(server.lines)
            ignored = tcp_ext("OutOfWindowIcmps")
            for name, _, peer, _, _ in far:
                peer.stdin.write(b"firewall\n")
                peer.stdin.flush()
                answered = peer.stdout.readline()
                if answered.startswith(b"no firewall"):
                    self.skipTest(answered.decode().strip())
                self.assertEqual(answered, b"firewalled\n", name)
            cut = time.monotonic()
            # A connection of the test's own behind the same firewall, whose
            # keepalive gives up within seconds, shows what the server's
            # receive will get after the long wait.
            for name, error, _, control, _ in far:
                with self.subTest(name, connection="control"):
                    control.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
                    for option, value in ((socket.TCP_KEEPIDLE, 1), (socket.TCP_KEEPINTVL, 1),
                                          (socket.TCP_KEEPCNT, 2)):
                        control.setsockopt(socket.IPPROTO_TCP, option, value)
                    control.settimeout(harness.TIMEOUT)
                    with self.assertRaises(OSError) as failed:
                        control.recv(1)
                    self.assertEqual(failed.exception.errno, error,
                                     "%s, not %s" % (failed.exception, errno.errorcode[error]))
            found = KEEPALIVE[0] + KEEPALIVE[1] * KEEPALIVE[2]
            for name, _, _, _, number in far:
                with self.subTest(name):
                    # A server that stops has its say at once: no long wait for it.
                    gone = server.disconnected_line(number)
                    _, ending = server.wait_for(re.compile(b"^(?:%s|Recv Failed!)$" % re.escape(gone)),
                                                start=start, timeout=found + 60)
                    self.assertEqual(ending.group(0), gone)
                    took = time.monotonic() - cut
                    sys.stderr.write("\nthe peer behind a firewall answering %s was dropped %.1f s after "
                                     "it went silent\n" % (name, took))
                    # Not before the probes have had their chance.
                    self.assertGreater(took, KEEPALIVE[0])
            self.assertEqual(tcp_ext("OutOfWindowIcmps") - ignored, 0,
                             "the kernel ignored ICMP answers: the connections ended in a plain timeout")
            with idle:
                idle.sendall(frame(b"idle all along"))
                server.wait_for(server.message_line(idle_number, b"idle all along"))
                # Before its own close, which the server reports at once.
                self.assertNotIn(server.disconnected_line(idle_number), server.lines)
            self.assertNotIn(b"Recv Failed!", server.lines)
            self.assertNotIn(b"Server Shutdown", server.lines)
            self.assertEqual(server.reasons(), [])


def churn_and_count_refused(server, cycles):
    """One client that closes and at once connects again, `cycles` times,
    each time sending a frame. Returns how many of its connections the
    server turned away ("connected" at once followed by "disconnected",
    its frame never printed)."""
    refused = 0
    for cycle in range(cycles):
        sock, number = server.connect()
        # The last holder of the number may be reported gone only after
        # this connection was accepted (under Wine a handle comes back at
        # once): look only after this connection's own connected line.
        start = server.after_last_connected
        with sock:
            sock.sendall(frame(b"cycle %d" % cycle))
            served = server.message_line(number, b"cycle %d" % cycle)
            _, ending = server.wait_for(re.compile(b"^(?:%s|%s)$" % (
                re.escape(served), re.escape(server.disconnected_line(number)))), start=start)
            if ending.group(0) != served:
                refused += 1
    return refused


class FullRegistryTest(unittest.TestCase):
    CYCLES = 3000

    def test_a_client_that_comes_straight_back_finds_its_place(self):
        # 63 idle clients hold all places but one; one client leaves and
        # comes back at once, over and over. Its place is free each time,
        # though the server may not yet have read that it was left.
        with Server() as server:
            idle = connect_many(server, CAPACITY - 1)
            try:
                refused = churn_and_count_refused(server, self.CYCLES)
                self.assertEqual(refused, 0, "%d of %d connections refused" % (refused, self.CYCLES))
                # Each of them also left in order, and the idle ones are still there.
                harness.wait_until(lambda: harness.count_matching(server.lines, DISCONNECTED)
                                   >= self.CYCLES)
                self.assertEqual(harness.count_matching(server.lines, DISCONNECTED), self.CYCLES)
            finally:
                for sock, _ in idle:
                    sock.close()


# Linux's numbers for the states, the first byte of TCP_INFO: until the
# server has acknowledged a socket's end, the socket stays in one of these.
TCP_ESTABLISHED, TCP_FIN_WAIT1 = 1, 4


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


class DepartedWithFramesUnreadTest(unittest.TestCase):
    """A client whose end has reached the server leaves its place to the
    next newcomer however much it sent before it left."""

    def leave_with_unread_then_come(self, server, count, tag):
        """A 64th client sends `count` frames at once and closes; then a
        newcomer sends one frame. Returns whether the newcomer was served,
        and checks that the leaver's frames were all printed, in order,
        between its connected and its disconnected line."""
        leaver, number = server.connect()
        start = server.after_last_connected
        with leaver:
            leaver.sendall(b"".join(frame(b"%s %d" % (tag, i)) for i in range(count)))
            leaver.shutdown(socket.SHUT_WR)
            # What sendall has handed over may still wait on this side, and
            # its end behind it: the newcomer comes once the end has reached
            # the server (which has then acknowledged it).
            self.assertTrue(harness.wait_until(lambda: tcp_state(leaver) not in (TCP_ESTABLISHED, TCP_FIN_WAIT1), interval=0.001),
                            "the end never reached the server")
        newcomer, new_number = server.connect()
        with newcomer:
            newcomer.sendall(frame(b"%s newcomer" % tag))
            served = server.message_line(new_number, b"%s newcomer" % tag)
            _, ending = server.wait_for(re.compile(b"^(?:%s|%s)$" % (
                re.escape(served), re.escape(server.disconnected_line(new_number)))),
                start=server.after_last_connected)
        server.wait_for(server.disconnected_line(number), start=start)
        own = [line for line in server.lines[start - 1:]
               if line.startswith(b"client on %d " % number)
               or line.startswith(server.message_line(number, b"%s " % tag))]
        ends = own.index(server.disconnected_line(number))
        self.assertEqual(own[:ends + 1], [b"client on %d connected" % number] +
                         [server.message_line(number, b"%s %d" % (tag, i)) for i in range(count)] +
                         [server.disconnected_line(number)])
        server.wait_for(server.disconnected_line(new_number), start=server.after_last_connected)
        return ending.group(0) == served

    def test_a_client_that_left_with_frames_unread_costs_a_newcomer_nothing(self):
        # 200 frames twenty times, as the fault was found; then more than a
        # receive queue of the default size holds. Under Wine or an emulator
        # the server reads a few thousand frames a second, half that on a
        # busy machine, and the newcomer waits for a second: 5,000 unread
        # frames were once more than that, so it is given 1,000.
        rounds = [(200, 20), (5000, 3), (60000, 1)] if not harness.runner() else [(200, 20), (1000, 2)]
        with Server() as server:
            idle = connect_many(server, CAPACITY - 1)
            try:
                for count, times in rounds:
                    with self.subTest(frames=count):
                        refused = sum(not self.leave_with_unread_then_come(server, count, b"k%d r%d" % (count, r))
                                      for r in range(times))
                        self.assertEqual(refused, 0, "%d of %d newcomers refused" % (refused, times))
                server.assert_serves()
            finally:
                for sock, _ in idle:
                    sock.close()
            self.assertEqual(server.reasons(), [])

    def test_a_real_client_that_piped_many_lines_and_ended_leaves_its_place(self):
        lines = [b"piped line %d" % i for i in range(2000)]
        with Server() as server:
            idle = connect_many(server, CAPACITY - 1)
            try:
                first = harness.start_with_input(harness.client_command(), b"\n".join(lines) + b"\nquit\n")
                self.assertEqual(first.wait_exit(), 1)
                start = len(server.lines)
                second = harness.start_with_input(harness.client_command(), b"one\ntwo\nquit\n")
                self.assertEqual(second.wait_exit(), 1)
                self.assertNotIn(b"Send Failed!", second.lines)
                connected = [CONNECTED.search(line) for line in server.lines[start:]]
                number = int([m for m in connected if m][0].group(1))
                for text in (b"one", b"two"):
                    server.wait_for(server.message_line(number, text), start=start)
                server.wait_for(server.disconnected_line(number), start=start)
                printed = [MESSAGE.search(line).group(2) for line in server.lines
                           if MESSAGE.search(line) and MESSAGE.search(line).group(2).startswith(b"piped ")]
                self.assertEqual(printed, lines)
            finally:
                for sock, _ in idle:
                    sock.close()


    def test_newcomers_find_the_places_of_real_clients_whose_lines_were_still_on_their_way(self):
        # Four real clients pipe many lines each and end; four newcomers
        # come the moment they have exited. A client's last lines may then
        # still be on their way (on POSIX its close hands them to the
        # system and it exits), and its end behind them: each newcomer must
        # wait for them rather than be refused at the first look.
        # Under Wine or an emulator the server prints a few thousand lines a
        # second, fewer on a busy machine, and what the leavers still have on
        # their way must be printed within the newcomers' wait of a second.
        count = 20000 if not harness.runner() else 300
        with Server() as server:
            idle = connect_many(server, CAPACITY - 4)
            try:
                leavers = [harness.start_with_input(
                    harness.client_command(),
                    b"".join(b"leaver %d line %d\n" % (k, i) for i in range(count)) + b"quit\n")
                    for k in range(4)]
                for leaver in leavers:
                    self.assertEqual(leaver.wait_exit(), 1)
                start = len(server.lines)
                newcomers = []
                for k in range(4):
                    sock = harness.raw_connection()
                    sock.sendall(frame(b"newcomer %d" % k))
                    newcomers.append(sock)
                for k, sock in enumerate(newcomers):
                    _, found = server.wait_for(re.compile(b"^Message Received from client on \\d+ : newcomer %d$|"
                                                          b"^client on \\d+ disconnected$" % k), start=start)
                harness.wait_until(lambda: harness.count_matching(
                    server.lines, re.compile(b" : newcomer \\d$"), start) == 4)
                served = harness.count_matching(server.lines, re.compile(b" : newcomer \\d$"), start)
                self.assertEqual(served, 4, "%d of 4 newcomers served" % served)
                for k in range(4):
                    printed = harness.count_matching(server.lines, re.compile(b" : leaver %d line " % k))
                    self.assertEqual(printed, count)
                for sock in newcomers:
                    sock.close()
            finally:
                for sock, _ in idle:
                    sock.close()
            self.assertEqual(server.reasons(), [])


class ConnectBurstTest(unittest.TestCase):
    # A queue too short for a burst loses some handshakes in most bursts,
    # not in every one: a few bursts make the test find it.
    BURSTS = 3

    def burst(self, server, tag):
        """Connects CAPACITY clients at once, each sending one frame; checks
        that every frame is printed, then closes them all and waits until
        the server has released them."""
        start = len(server.lines)
        socks = [socket.socket() for _ in range(CAPACITY)]
        try:
            for sock in socks:
                sock.setblocking(False)
            # All handshakes begin before the server has accepted any.
            for sock in socks:
                sock.connect_ex((harness.HOST, harness.PORT))
            pending = {sock: index for index, sock in enumerate(socks)}
            deadline = time.monotonic() + harness.TIMEOUT
            while pending and time.monotonic() < deadline:
                _, writable, _ = select.select([], list(pending), [], 0.5)
                for sock in writable:
                    self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
                    sock.setblocking(True)
                    sock.sendall(frame(b"%s %02d" % (tag, pending.pop(sock))))
            self.assertEqual(pending, {})
            self.assertTrue(harness.wait_until(
                lambda: harness.count_matching(server.lines, MESSAGE, start) >= CAPACITY))
            printed = sorted(MESSAGE.search(line).group(2) for line in server.lines[start:]
                             if MESSAGE.search(line))
            self.assertEqual(printed, [b"%s %02d" % (tag, index) for index in range(CAPACITY)])
        finally:
            for sock in socks:
                sock.close()
        self.assertTrue(harness.wait_until(
            lambda: harness.count_matching(server.lines, DISCONNECTED, start) >= CAPACITY))

    # Under Wine too: the listening socket is the wineserver's, in the same
    # namespace, so the counter is its queue's.
    def test_sixty_four_simultaneous_connects_are_all_served_none_dropped(self):
        with Server() as server:
            overflows = listen_overflows()
            for burst in range(self.BURSTS):
                with self.subTest(burst=burst):
                    self.burst(server, b"burst %d" % burst)
            self.assertEqual(listen_overflows() - overflows, 0,
                             "handshakes dropped for a full accept queue")
            self.assertNotIn(b"Recv Failed!", server.lines)


if __name__ == "__main__":
    unittest.main()
