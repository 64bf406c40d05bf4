"""Runs every benchmark scenario with the load generator and writes the table.

Called by run.sh inside a network namespace of its own. Each figure is the
median of several runs. Output: a markdown table on standard output and in
bench/results/, the raw figures as JSON there too and, for a full run,
bench/RESULTS.md and bench/throughput.svg.
"""

import argparse
import datetime
import json
import os
import platform
import select
import shutil
import socket
import struct
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS_DIR = os.environ.get("BENCH_RESULTS_DIR") or os.path.join(HERE, "results")
SHM = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"
CLIENTS = [1, 4, 16, 64]


def shm(name):
    """A scratch file of this run alone: other runs on the machine (test
    lanes' smoke runs among them) use the same directory at the same time."""
    return os.path.join(SHM, "%d-%s" % (os.getpid(), name))
SIZES = [32, 4000]


def run_generator(args, timeout=120):
    """Runs the load generator once; returns its key=value figures."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    figures = {}
    for line in (done.stdout + "\n" + done.stderr).splitlines():
        if "=" in line and " " not in line.split("=", 1)[0]:
            key, value = line.split("=", 1)
            try:
                figures[key] = float(value)
            except ValueError:
                figures[key] = value
    if done.returncode != 0 or figures.get("ok", 1) != 1:
        sys.stderr.write("load generator failed: %s\n%s%s" % (" ".join(args), done.stdout, done.stderr))
        raise SystemExit(1)
    return figures


def median_of(runs, args, keys, timeout=120):
    samples = [run_generator(args, timeout) for _ in range(runs)]
    return {key: statistics.median(s[key] for s in samples) for key in keys}


def server_throughput(cfg, gen, server, common, wine=None, runs=None):
    args = [gen, "throughput", "--server", server, "--out", shm("bench-ours.out")] + common
    if wine:
        args += ["--wine", wine]
    return median_of(runs or cfg["runs"], args, ["frames_per_s", "mb_per_s"], timeout=300)


def throughput(cfg, gen, server, ncat, before=None):
    """Each row: our server, then ncat, then (when given) the build before,
    one after the other in the same run, so that load from elsewhere on the
    machine falls on all of them alike."""
    rows = []
    for size in SIZES:
        total = cfg["frames_32"] if size == 32 else cfg["frames_4000"]
        for clients in CLIENTS:
            frames = max(1, total // clients)
            common = ["--conns", str(clients), "--frames", str(frames), "--size", str(size)]
            ours = server_throughput(cfg, gen, server, common)
            theirs = median_of(cfg["runs"], [gen, "throughput", "--ncat", ncat,
                                             "--out", shm("bench-ncat.out")] + common,
                               ["frames_per_s", "mb_per_s"])
            row = {"size": size, "clients": clients, "frames": frames * clients,
                   "ours_fps": ours["frames_per_s"], "ours_mbps": ours["mb_per_s"],
                   "ncat_fps": theirs["frames_per_s"], "ncat_mbps": theirs["mb_per_s"],
                   "ratio": ours["mb_per_s"] / theirs["mb_per_s"]}
            if before:
                row["before_fps"] = server_throughput(cfg, gen, before, common)["frames_per_s"]
            rows.append(row)
            print("  throughput %4d B x %2d clients: ours %.1f MB/s, ncat %.1f MB/s" %
                  (size, clients, ours["mb_per_s"], theirs["mb_per_s"]), file=sys.stderr)
    return rows


WINE_ROWS = [(32, 1), (32, 64), (4000, 4)]


def wine_throughput(cfg, gen, server, wine, wine_server, wine_before):
    """A few rows with server.exe under Wine beside the Linux build, with the
    same frames in the same run (and the .exe of the build before, if given)."""
    rows = []
    for size, clients in WINE_ROWS:
        total = cfg["wine_frames_32"] if size == 32 else cfg["wine_frames_4000"]
        frames = max(1, total // clients)
        common = ["--conns", str(clients), "--frames", str(frames), "--size", str(size)]
        row = {"size": size, "clients": clients, "frames": frames * clients,
               "linux_fps": server_throughput(cfg, gen, server, common)["frames_per_s"],
               "wine_fps": server_throughput(cfg, gen, wine_server, common, wine)["frames_per_s"]}
        if wine_before:
            row["wine_before_fps"] = server_throughput(cfg, gen, wine_before, common, wine)["frames_per_s"]
        rows.append(row)
        print("  Wine throughput %4d B x %2d clients: %.0f frames/s (Linux %.0f)" %
              (size, clients, row["wine_fps"], row["linux_fps"]), file=sys.stderr)
    return rows


def idle_cpu(cfg, gen, who, wine=None):
    """Server CPU with no client and with 64 idle ones, for each (name,
    generator arguments, whether under Wine) in `who`, side by side."""
    rows = []
    for clients in (0, 64):
        for name, args, under_wine in who:
            if under_wine:
                # A fresh wineserver for each: after some runs that ended by
                # killing server.exe it was seen to stay busy on its own.
                wine.restart()
                args = args + ["--also-pid", str(wine.server_pid)]
            figures = run_generator([gen, "idle-cpu", "--seconds", str(cfg["idle_seconds"]),
                                     "--conns", str(clients)] + args, timeout=120)
            rows.append({"who": name, "clients": clients, "percent": figures["idle_cpu_percent"],
                         "own_percent": figures["own_cpu_percent"], "also_percent": figures["also_cpu_percent"]})
            print("  idle CPU, %s, %d clients: %.1f %%" % (name, clients, figures["idle_cpu_percent"]),
                  file=sys.stderr)
    return rows


class WinePrefix:
    """A throw-away Wine prefix with its own wineserver, started here so
    that it shares the benchmark's network namespace (Wine opens sockets
    in the wineserver)."""

    def __init__(self, wine):
        self.wine = wine
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        self.prefix = tempfile.mkdtemp(prefix="lumbrano-bench-wine.", dir="/tmp")
        os.environ.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                          DISPLAY="")
        os.environ.pop("WAYLAND_DISPLAY", None)
        self._start()
        subprocess.run([wine, "wineboot", "-i"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=180, check=True)
        self._settle()

    def _start(self):
        # In the foreground and persistent, so that its pid is known and its
        # CPU time can be counted with server.exe's.
        self.server = subprocess.Popen([self.wineserver, "-f", "-p"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

    def _settle(self):
        # The prefix's own services start with the first program; let them
        # settle so that idle figures are the server's own.
        subprocess.run([self.wine, "cmd", "/c", "exit", "0"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        time.sleep(3)

    def restart(self):
        self._stop()
        self._start()
        self._settle()

    @property
    def server_pid(self):
        """The wineserver's own process (the wrapper script execs it)."""
        return self.server.pid

    def _stop(self):
        subprocess.run([self.wineserver, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.server.wait(20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def close(self):
        self._stop()
        shutil.rmtree(self.prefix, ignore_errors=True)


def profile(cfg, gen, server, library):
    """Where the service loop's time goes, from the preloaded call timer."""
    rows = []
    for size, clients in [(32, 1), (32, 4), (32, 64), (4000, 4), (4000, 64)]:
        total = cfg["frames_32"] if size == 32 else cfg["frames_4000"]
        frames = max(1, total // clients)
        samples = [run_generator([gen, "throughput", "--server", server, "--out",
                                  shm("bench-profile.out"), "--conns", str(clients),
                                  "--frames", str(frames), "--size", str(size), "--preload", library])
                   for _ in range(cfg["runs"])]
        s = min(samples, key=lambda x: x["profile_wall_ms"])  # the least disturbed run
        n = frames * clients
        per = lambda ms: ms * 1000.0 / n  # microseconds per frame
        recv = s["profile_recv_ms"]
        poll = s["profile_poll_ms"]
        write = s["profile_write_ms"]
        lock = s["profile_mutex_lock_ms"] + s["profile_mutex_unlock_ms"]
        rest = s["profile_wall_ms"] - recv - poll - write - lock
        rows.append({"size": size, "clients": clients, "frames": n,
                     "recv_us": per(recv), "recv_calls_per_frame": s["profile_recv_calls"] / n,
                     "poll_us": per(poll), "write_us": per(write), "lock_us": per(lock),
                     "rest_us": per(rest), "write_calls": s["profile_write_calls"],
                     "poll_calls": s["profile_poll_calls"]})
    return rows


def promptness(cfg, gen, server):
    """Send -> printed, idle and for the 64th client while 63 flood, and
    connect -> first message."""
    return {which: promptness_one(cfg, gen, server, which)
            for which in ("idle", "flood_32", "flood_4000", "connect")}


def latency_and_more(cfg, gen, server, client, library, before=None, client_before=None):
    out = {}
    if before:
        # Each build in turn, scenario by scenario, so both meet the same load.
        out["before"] = {}
        for which in ("idle", "flood_32", "flood_4000", "connect"):
            out[which] = promptness_one(cfg, gen, server, which)
            out["before"][which] = promptness_one(cfg, gen, before, which)
    else:
        out.update(promptness(cfg, gen, server))
    # The same with the call timer preloaded: the acceptance thread's longest
    # wait for the registry's lock answers whether the busy loop starves it.
    out["connect_lock"] = median_of(cfg["runs"], [gen, "connect", "--server", server, "--count",
                                                  str(cfg["connects"]), "--preload", library],
                                    ["profile_acceptor_longest_lock_ms", "profile_acceptor_longest_write_ms"])
    out["accept_floor"] = median_of(cfg["runs"], [gen, "accept-floor", "--count", str(cfg["connects"])],
                                    ["accept_floor_p50_us", "accept_floor_p99_us"])
    out["memory"] = median_of(cfg["runs"], [gen, "memory", "--server", server, "--client", client,
                                            "--conns", "64"], ["server_rss_kb", "client_rss_kb"])
    # The client's own path for a piped file, beside the client before when
    # given: runs taken in turn, and more of them, since the figure is the
    # server's bound and the machine's noise is of the size of the question.
    def pipe(which):
        return run_generator([gen, "pipe-file", "--server", server, "--client", which, "--lines",
                              str(cfg["lines"]), "--size", "32", "--file", shm("bench-lines.txt")], 300)
    clients = [("pipe_file", client)] + ([("pipe_file_before", client_before)] if client_before else [])
    samples = {key: [] for key, _ in clients}
    for _ in range(cfg["pipe_runs"]):
        for key, which in clients:
            samples[key].append(pipe(which)["lines_per_s"])
    for key, values in samples.items():
        out[key] = {"lines_per_s": statistics.median(values), "min": min(values), "max": max(values)}
    return out


def promptness_one(cfg, gen, server, which):
    keys = ["latency_p50_us", "latency_p99_us"]
    if which == "idle":
        return median_of(cfg["runs"], [gen, "latency", "--server", server, "--probes", str(cfg["probes"])], keys)
    if which.startswith("flood_"):
        return median_of(cfg["runs"], [gen, "latency", "--server", server, "--probes", str(cfg["probes"]),
                                       "--flooders", "63", "--flood-size", which[6:]], keys)
    return median_of(cfg["runs"], [gen, "connect", "--server", server, "--count", str(cfg["connects"])],
                     ["connect_p50_us", "connect_p99_us", "connected_line_p50_us", "connected_line_p99_us"])


PORT = 7654


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def typed_lines(cfg, client):
    """The client's lines, one at a time as they would be typed, against a
    receiver that delays its acknowledgements (as Windows does by default):
    the time from the line handed to the client to the whole frame read at
    the receiver. A frame goes out as two sends; with Nagle's rule on, the
    body waits for the header's acknowledgement."""
    text = b"a line typed at the client's prompt"
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", PORT))
        listener.listen(1)
        listener.settimeout(30)
        typist = subprocess.Popen([client], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(30)
                # Linux acknowledges at once while a connection is young;
                # asked again after each read, it holds its acknowledgements
                # back as a receiver that delays them does.
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 0)
                wanted = 4 + len(text)
                samples = []
                for _ in range(cfg["typed_lines"]):
                    # Longer than any delayed acknowledgement: each line
                    # starts with nothing in flight, as typing does.
                    time.sleep(0.25)
                    started = time.perf_counter()
                    typist.stdin.write(text + b"\n")
                    typist.stdin.flush()
                    got = b""
                    while len(got) < wanted:
                        chunk = connection.recv(wanted - len(got))
                        if not chunk:
                            raise SystemExit("bench.py: the client closed its connection")
                        got += chunk
                        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 0)
                    samples.append((time.perf_counter() - started) * 1e3)
                if got != struct.pack(">I", len(text)) + text:
                    raise SystemExit("bench.py: the client sent %r" % got)
                typist.stdin.write(b"quit\n")
                typist.stdin.close()
        finally:
            if typist.poll() is None:
                typist.wait(10)
    return {"p50_ms": statistics.median(samples), "p90_ms": percentile(samples, 0.9),
            "max_ms": max(samples), "over_30_ms": sum(1 for x in samples if x > 30), "lines": len(samples)}


def listen_overflows():
    """This namespace's count of handshakes dropped for a full accept queue."""
    with open("/proc/net/netstat") as netstat:
        rows = [line.split() for line in netstat if line.startswith("TcpExt:")]
    return int(rows[1][rows[0].index("ListenOverflows")])


def connect_burst_once(server, count):
    """Starts the server, connects `count` clients at once (every handshake
    begun before the first is accepted), each sending one frame; returns the
    seconds until the server has printed every frame, and the handshakes
    the kernel dropped for a full accept queue meanwhile."""
    process = subprocess.Popen([server], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    printed = threading.Event()
    started = threading.Event()

    def read_lines():
        seen = 0
        for line in process.stdout:
            if line.startswith(b"Server Started"):
                started.set()
            elif line.startswith(b"Message Received from client on "):
                seen += 1
                if seen == count:
                    printed.set()

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    socks = []
    try:
        if not started.wait(20):
            raise SystemExit("bench.py: the server did not start")
        time.sleep(0.3)  # past its start-up pause, accepting
        overflows = listen_overflows()
        socks = [socket.socket() for _ in range(count)]
        begun = time.perf_counter()
        for sock in socks:
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", PORT))
        pending = set(socks)
        while pending:
            _, writable, _ = select.select([], list(pending), [], 10)
            if not writable:
                raise SystemExit("bench.py: connects of the burst did not complete")
            for sock in writable:
                sock.setblocking(True)
                sock.sendall(struct.pack(">I", 5) + b"burst")
                pending.discard(sock)
        if not printed.wait(30):
            raise SystemExit("bench.py: not every frame of the burst was printed")
        return time.perf_counter() - begun, listen_overflows() - overflows
    finally:
        for sock in socks:
            sock.close()
        process.kill()
        process.wait()
        reader.join(5)


def connect_burst(cfg, server):
    runs = [connect_burst_once(server, 64) for _ in range(cfg["bursts"])]
    seconds = [r[0] for r in runs]
    return {"p50_ms": statistics.median(seconds) * 1e3, "max_ms": max(seconds) * 1e3,
            "overflows": sum(r[1] for r in runs), "runs": len(runs)}


def refusal_once(server, count, busy, flooders=1, size=32, together=1):
    """Starts the server and fills its 64 places with clients that stay; with
    `busy`, `flooders` of them send `size`-byte frames without pause all
    along and the server's output is read 64 KB every 10 ms (a slow
    console). Then `count` newcomers connect, `together` at a time; returns,
    for each, the seconds from its connect until the server has closed it."""
    process = subprocess.Popen([server], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    started = threading.Event()
    stop = threading.Event()

    def read_output():
        for line in process.stdout:
            if line.startswith(b"Server Started"):
                break
        started.set()
        while not stop.is_set():
            if not process.stdout.read1(65536):
                return
            if busy:
                time.sleep(0.01)

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()
    socks = []
    floods = []
    try:
        if not started.wait(20):
            raise SystemExit("bench.py: the server did not start")
        time.sleep(0.3)  # past its start-up pause
        socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(64)]
        time.sleep(0.3)  # all registered
        if busy:
            burst = (struct.pack(">I", size) + b"x" * size) * max(1, 65536 // size)

            def flood(sock):
                try:
                    while not stop.is_set():
                        sock.sendall(burst)
                except OSError:
                    pass

            floods = [threading.Thread(target=flood, args=(sock,), daemon=True) for sock in socks[:flooders]]
            for thread in floods:
                thread.start()
            time.sleep(0.3)
        seconds = []

        def newcomer():
            begun = time.perf_counter()
            with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
                if sock.recv(1) != b"":
                    raise SystemExit("bench.py: a newcomer at a full server was sent something")
            seconds.append(time.perf_counter() - begun)

        for _ in range(0, count, together):
            group = [threading.Thread(target=newcomer) for _ in range(together)]
            for thread in group:
                thread.start()
            for thread in group:
                thread.join()
        return seconds
    finally:
        stop.set()
        for sock in socks:
            sock.close()
        process.kill()
        process.wait()
        reader.join(5)
        for thread in floods:
            thread.join(5)


def refusal(cfg, server, busy, **kwargs):
    seconds = refusal_once(server, cfg["refusals"], busy, **kwargs)
    return {"p50_ms": statistics.median(seconds) * 1e3, "max_ms": max(seconds) * 1e3, "runs": len(seconds)}


def refusal_flooded(cfg, server):
    return refusal(cfg, server, True, flooders=64, size=4095, together=4)


def connections(cfg, server, client, before=None, client_before=None):
    """The typed line and the connect burst, for this build and, given, the
    one before, each in turn."""
    out = {"typed": typed_lines(cfg, client), "burst": connect_burst(cfg, server),
           "refusal": refusal(cfg, server, False), "refusal_busy": refusal(cfg, server, True),
           "refusal_flooded": refusal_flooded(cfg, server)}
    if client_before:
        out["typed_before"] = typed_lines(cfg, client_before)
    if before:
        out["burst_before"] = connect_burst(cfg, before)
        out["refusal_before"] = refusal(cfg, before, False)
        out["refusal_busy_before"] = refusal(cfg, before, True)
        out["refusal_flooded_before"] = refusal_flooded(cfg, before)
    for key, figures in sorted(out.items()):
        print("  %s: %s" % (key, ", ".join("%s %.1f" % kv for kv in sorted(figures.items()))), file=sys.stderr)
    return out


def connection_table(conn, cfg):
    lines = ["## Typed lines and connect bursts", ""]
    add = lines.append
    before = "typed_before" in conn or "burst_before" in conn
    if before:
        add("| measure | p50 | slowest | | before p50 | before slowest | |")
        add("|---|---:|---:|---|---:|---:|---|")
    else:
        add("| measure | p50 | slowest | |")
        add("|---|---:|---:|---|")

    def cells(figures, extra):
        if figures is None:
            return " | | |"
        return " %.1f ms | %.1f ms | %s |" % (figures["p50_ms"], figures["max_ms"], extra(figures))

    typed = lambda f: "%d of %d over 30 ms" % (f["over_30_ms"], f["lines"])
    burst = lambda f: "%d handshakes dropped in %d bursts" % (f["overflows"], f["runs"])
    refused = lambda f: "%d newcomers" % f["runs"]
    for label, key, extra in (
            ("client: typed line -> whole frame at a receiver that delays its acknowledgements", "typed", typed),
            ("server: 64 simultaneous connects, one frame each -> all printed", "burst", burst),
            ("server: newcomer at a full server of 64 idle clients -> closed", "refusal", refused),
            ("server: the same, one of the 64 flooding, output read slowly", "refusal_busy", refused),
            ("server: the same, all 64 flooding 4,095-byte frames, four newcomers at once", "refusal_flooded",
             refused)):
        line = "| %s |" % label + cells(conn[key], extra)
        if before:
            line += cells(conn.get(key + "_before"), extra)
        add(line)
    add("")
    add("A typed line: %d lines, 0.25 s apart, to a listener that asks for delayed acknowledgements "
        "(TCP_QUICKACK off) after every read. Bursts: every handshake begun before the server accepts "
        "the first; \"handshakes dropped\" is the namespace's ListenOverflows. Newcomers at a full server: "
        "from connect until the server has closed the connection; in the busy row one client sends 32-byte "
        "frames without pause and the output is read 64 KB every 10 ms; in the flooded row all 64 send 4,095-byte "
        "frames so and four newcomers come at a time. \"before\" is %s "
        "(its client given with --client-before), measured in the same run." % (cfg["typed_lines"], cfg["before_label"]))
    add("")
    return "\n".join(lines) + "\n"


def svg_chart(rows, path):
    """Throughput (MB/s, log scale) against clients, ours and ncat, one panel per size."""
    import math
    width, height, pad, top_pad = 760, 360, 55, 70
    panel_w = (width - 3 * pad) / 2
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'font-family="sans-serif" font-size="12">' % (width, height),
             '<rect width="100%" height="100%" fill="white"/>']
    colours = {"ours": "#1f77b4", "ncat": "#d62728"}
    for i, (who, label) in enumerate((("ours", "server (length-prefixed frames, each printed as a line)"),
                                      ("ncat", "ncat -l -k (the same text as lines, copied as it comes)"))):
        y = 18 + 16 * i
        parts.append('<rect x="%d" y="%d" width="14" height="3" fill="%s"/>' % (pad, y - 4, colours[who]))
        parts.append('<text x="%d" y="%d">%s</text>' % (pad + 20, y, label))
    values = [r[k] for r in rows for k in ("ours_mbps", "ncat_mbps") if r[k] > 0]
    lo = math.floor(math.log10(min(values)))
    hi = math.ceil(math.log10(max(values)))
    if hi == lo:
        hi = lo + 1
    y0 = height - pad
    plot_h = y0 - top_pad
    scale = lambda v: y0 - plot_h * (math.log10(max(v, 10 ** lo)) - lo) / (hi - lo)
    for panel, size in enumerate(SIZES):
        data = [r for r in rows if r["size"] == size]
        x0 = pad + panel * (panel_w + pad)
        parts.append('<text x="%.0f" y="%d" font-weight="bold">%d-byte messages</text>' %
                     (x0, top_pad - 10, size))
        parts.append('<line x1="%.0f" y1="%d" x2="%.0f" y2="%d" stroke="black"/>' % (x0, y0, x0 + panel_w, y0))
        parts.append('<line x1="%.0f" y1="%d" x2="%.0f" y2="%d" stroke="black"/>' % (x0, y0, x0, top_pad))
        for decade in range(lo, hi + 1):
            y = scale(10 ** decade)
            parts.append('<line x1="%.0f" y1="%.1f" x2="%.0f" y2="%.1f" stroke="#ddd"/>' %
                         (x0, y, x0 + panel_w, y))
            parts.append('<text x="%.0f" y="%.1f" text-anchor="end">%g</text>' % (x0 - 4, y + 4, 10 ** decade))
        xs = {c: x0 + panel_w * (i + 0.5) / len(CLIENTS) for i, c in enumerate(CLIENTS)}
        for c, x in xs.items():
            parts.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (x, y0 + 16, c))
        parts.append('<text x="%.0f" y="%d" text-anchor="middle">clients</text>' % (x0 + panel_w / 2, y0 + 34))
        mid = (top_pad + y0) // 2
        parts.append('<text x="%.0f" y="%d" transform="rotate(-90 %.0f %d)" text-anchor="middle">'
                     'MB/s of message text (log scale)</text>' % (x0 - 36, mid, x0 - 36, mid))
        for who in ("ours", "ncat"):
            key = who + "_mbps"
            points = " ".join("%.1f,%.1f" % (xs[r["clients"]], scale(r[key])) for r in data)
            parts.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"/>' %
                         (points, colours[who]))
            for r in data:
                x, y = xs[r["clients"]], scale(r[key])
                parts.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x, y, colours[who]))
                parts.append('<text x="%.1f" y="%.1f" text-anchor="middle" fill="%s" font-size="10">%.0f</text>' %
                             (x, y - 7 if who == "ncat" else y + 15, colours[who], r[key]))
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def table(rows, prof, more, cfg, idle, wine_rows):
    lines = []
    add = lines.append
    before = any("before_fps" in r for r in rows)
    add("## Throughput (server output to a file on tmpfs)")
    add("")
    if before:
        add("| message | clients | frames | ours frames/s | ours MB/s | ncat lines/s | ncat MB/s | ours/ncat |"
            " before frames/s | ours/before |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        add("| message | clients | frames | ours frames/s | ours MB/s | ncat lines/s | ncat MB/s | ours/ncat |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        line = "| %d B | %d | %d | %.0f | %.1f | %.0f | %.1f | %.2f |" % (
            r["size"], r["clients"], r["frames"], r["ours_fps"], r["ours_mbps"], r["ncat_fps"], r["ncat_mbps"],
            r["ratio"])
        if before:
            line += " %.0f | %.2f |" % (r["before_fps"], r["ours_fps"] / r["before_fps"])
        add(line)
    add("")
    add("MB/s counts message text only (%d-run medians). ncat receives the same text as lines." % cfg["runs"])
    if before:
        add("\"before\" is %s, measured row by row in the same run." % cfg["before_label"])
    add("")
    if wine_rows:
        wine_before = any("wine_before_fps" in r for r in wine_rows)
        add("## server.exe under Wine, beside the Linux build (frames/s)")
        add("")
        add("| message | clients | frames | Linux build | server.exe under Wine |" +
            (" server.exe before | Wine now/before |" if wine_before else ""))
        add("|---:|---:|---:|---:|---:|" + ("---:|---:|" if wine_before else ""))
        for r in wine_rows:
            line = "| %d B | %d | %d | %.0f | %.0f |" % (r["size"], r["clients"], r["frames"], r["linux_fps"],
                                                       r["wine_fps"])
            if wine_before:
                line += " %.0f | %.2f |" % (r["wine_before_fps"], r["wine_fps"] / r["wine_before_fps"])
            add(line)
        add("")
        add("Under Wine every socket call of server.exe is served by the wineserver process.")
        add("")
    if idle:
        add("## Idle CPU (%d s each, %% of one core; under Wine server.exe and its wineserver together)" %
            cfg["idle_seconds"])
        add("")
        names = []
        for r in idle:
            if r["who"] not in names:
                names.append(r["who"])
        add("| clients | " + " | ".join(names) + " |")
        add("|---:|" + "---:|" * len(names))
        for clients in (0, 64):
            cells = []
            for n in names:
                r = next(r for r in idle if r["who"] == n and r["clients"] == clients)
                cell = "%.1f %%" % r["percent"]
                if "Wine" in n:
                    cell += " (%.1f + %.1f)" % (r["own_percent"], r["also_percent"])
                cells.append(cell)
            add("| %d idle | " % clients + " | ".join(cells) + " |")
        add("")
        if any("Wine" in n for n in names):
            add("Under Wine: server.exe + wineserver, each run with a fresh wineserver.")
            add("")
    if prof:
        add("## Where the service loop's time goes (microseconds per frame)")
        add("")
        add("| message | clients | 2 receives | poll | write | lock+unlock | rest (framing, printing) |"
            " receives per frame | writes | polls |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for p in prof:
            add("| %d B | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %d | %d |" %
                (p["size"], p["clients"], p["recv_us"], p["poll_us"], p["write_us"], p["lock_us"], p["rest_us"],
                 p["recv_calls_per_frame"], p["write_calls"], p["poll_calls"]))
        add("")
        add("The poll column includes the time the loop rests in its poll when no client is ready.")
        add("")
    add("## Latency, memory, client")
    add("")
    old = more.get("before")
    if old:
        add("| measure | p50 | p99 | before p50 | before p99 |")
        add("|---|---:|---:|---:|---:|")
    else:
        add("| measure | p50 | p99 |")
        add("|---|---:|---:|")

    def row(label, key, p50, p99):
        now = more[key]
        line = "| %s | %.0f us | %.0f us |" % (label, now[p50], now[p99])
        if old:
            line += " %.0f us | %.0f us |" % (old[key][p50], old[key][p99])
        add(line)

    row("send -> printed, idle", "idle", "latency_p50_us", "latency_p99_us")
    for flood in (32, 4000):
        row("send -> printed, 64th client while 63 flood %d-byte frames" % flood, "flood_%d" % flood,
            "latency_p50_us", "latency_p99_us")
    row("connect -> first message printed", "connect", "connect_p50_us", "connect_p99_us")
    row("connect -> \"connected\" line printed", "connect", "connected_line_p50_us", "connected_line_p99_us")
    dash = " | |" if old else ""
    k = more["connect_lock"]
    add("| acceptance thread's longest wait for the registry lock / its longest output write "
        "(over all connects of a run) | %.3f ms | %.3f ms |%s" %
        (k["profile_acceptor_longest_lock_ms"], k["profile_acceptor_longest_write_ms"], dash))
    a = more["accept_floor"]
    add("| machine alone: connect -> a thread blocked in accept hands a byte to the pipe reader | %.0f us | %.0f us |%s" %
        (a["accept_floor_p50_us"], a["accept_floor_p99_us"], dash))
    add("")
    add("| measure | value |")
    add("|---|---:|")
    add("| server resident memory, 64 clients connected (VmRSS) | %.0f kB |" % more["memory"]["server_rss_kb"])
    add("| client resident memory (VmRSS) | %.0f kB |" % more["memory"]["client_rss_kb"])
    p = more["pipe_file"]
    add("| client piping a file of %d lines to the server (median of %d; slowest, fastest) | %.0f lines/s "
        "(%.0f, %.0f) |" % (cfg["lines"], cfg["pipe_runs"], p["lines_per_s"], p["min"], p["max"]))
    if "pipe_file_before" in more:
        b = more["pipe_file_before"]
        add("| the same, the client before, runs taken in turn with the one above | %.0f lines/s (%.0f, %.0f) |" %
            (b["lines_per_s"], b["min"], b["max"]))
    return "\n".join(lines) + "\n"


README_BEGIN = "<!-- The table up to the end marker is written by bench/bench.py; a full run replaces it. -->"
README_END = "<!-- End of the table written by bench/bench.py. -->"


def headline(rows, more, idle, wine_rows, conn, machine, runs):
    """The performance page's few figures, taken from the same run as RESULTS.md."""
    lines = ["Medians of %d runs on %s." % (runs, machine), "",
             "| | ours | ncat | ours/ncat |", "| --- | ---: | ---: | ---: |"]
    add = lines.append

    def throughput_row(size, clients):
        return next((r for r in rows if r["size"] == size and r["clients"] == clients), None)

    for size, clients in ((4000, 64), (4000, 4)):
        r = throughput_row(size, clients)
        if r:
            add("| %d-byte messages, %d clients | %.0f MB/s | %.0f MB/s | %.2f |" %
                (size, clients, r["ours_mbps"], r["ncat_mbps"], r["ratio"]))
    r = throughput_row(32, 64)
    if r:
        add("| 32-byte messages, 64 clients | %.0f k frames/s | %.0f k lines/s | %.2f |" %
            (r["ours_fps"] / 1e3, r["ncat_fps"] / 1e3, r["ratio"]))
    for clients, label in ((0, "CPU with no client (of one core)"), (64, "CPU with 64 idle clients (of one core)")):
        cells = {}
        for name in ("server", "ncat -l -k"):
            found = next((i for i in idle if i["who"] == name and i["clients"] == clients), None)
            if found:
                cells[name] = "%.1f %%" % found["percent"]
        if cells:
            add("| %s | %s | %s | |" % (label, cells.get("server", ""), cells.get("ncat -l -k", "")))
    wine_idle = [next((i for i in idle if i["who"] == "server.exe, Wine" and i["clients"] == clients), None)
                 for clients in (0, 64)]
    if all(wine_idle):
        add("| under Wine: server.exe + wineserver CPU, no client / 64 idle clients | %.1f %% / %.1f %% | | |" %
            tuple(i["percent"] for i in wine_idle))
    wine_32 = [next((r for r in wine_rows if r["size"] == 32 and r["clients"] == clients), None)
               for clients in (1, 64)]
    if all(wine_32):
        add("| under Wine: server.exe, 32-byte messages, 1 / 64 clients | %.1f k / %.1f k frames/s | | |" %
            tuple(r["wine_fps"] / 1e3 for r in wine_32))
    add("| send → printed line, idle (p99) | %.0f µs | | |" % more["idle"]["latency_p99_us"])
    floods = sorted(more["flood_%d" % size]["latency_p99_us"] / 1e3 for size in (32, 4000))
    add("| send → printed, 64th client while 63 flood (p99) | %.1f–%.1f ms | | |" % tuple(floods))
    add("| connect → first message printed (p99) | %.0f µs | | |" % more["connect"]["connect_p99_us"])
    add("| server memory with 64 clients (VmRSS) | %.1f MB | | |" % (more["memory"]["server_rss_kb"] / 1e3))
    add("| typed line → received, against delayed acknowledgements (p50) | %.1f ms | | |" %
        conn["typed"]["p50_ms"])
    add("| 64 simultaneous connects → every frame printed (p50) | %.1f ms | | |" % conn["burst"]["p50_ms"])
    return "\n".join(lines) + "\n"


def write_readme_headline(text, path):
    """Puts the headline table between the markers of docs/performance.md, so its figures
    are never copied by hand and go stale."""
    with open(path) as f:
        readme = f.read()
    begin, end = readme.find(README_BEGIN), readme.find(README_END)
    if begin < 0 or end < begin:
        sys.stderr.write("bench.py: %s has no markers for the headline table; left as it is\n" % path)
        return
    begin += len(README_BEGIN)
    with open(path, "w") as f:
        # Blank lines around the table, so that neither marker joins it.
        f.write(readme[:begin] + "\n" + text + "\n" + readme[end:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--generator", required=True)
    parser.add_argument("--profiler", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--ncat", default="/usr/bin/ncat")
    parser.add_argument("--label", default="latest",
                        help="name of the files in bench/results/; any other than 'latest' leaves "
                             "RESULTS.md and throughput.svg alone (for comparing builds)")
    parser.add_argument("--before", help="the server of an earlier build, measured beside this one")
    parser.add_argument("--before-label", default="the build given with --before",
                        help="what the results call the --before build, for instance its commit")
    parser.add_argument("--wine", help="Wine loader (wine64) for the rows of server.exe under Wine")
    parser.add_argument("--wine-server", help="server.exe to run under Wine")
    parser.add_argument("--wine-before", help="server.exe of an earlier build, beside --wine-server")
    parser.add_argument("--client-before", help="the client of an earlier build, beside this one")
    parser.add_argument("--connections-only", action="store_true",
                        help="only the typed lines and connect bursts, into bench/results/LABEL.md")
    args = parser.parse_args()
    if args.smoke:
        cfg = {"runs": 1, "frames_32": 2048, "frames_4000": 256, "probes": 20, "connects": 20, "lines": 2000,
               "idle_seconds": 1, "wine_frames_32": 256, "wine_frames_4000": 64,
               "typed_lines": 3, "bursts": 1, "pipe_runs": 1, "refusals": 5}
    else:
        cfg = {"runs": 3, "frames_32": 384000, "frames_4000": 48000, "probes": 300, "connects": 300,
               "lines": 1000000, "idle_seconds": 10, "wine_frames_32": 20000, "wine_frames_4000": 4000,
               "typed_lines": 30, "bursts": 10, "pipe_runs": 9, "refusals": 100}
    cfg["before_label"] = args.before_label
    os.makedirs(RESULTS_DIR, exist_ok=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    machine = "%d cores (nproc), %s, Linux %s" % (os.cpu_count(), cpu_model(), platform.release())
    if args.connections_only:
        conn = connections(cfg, args.server, args.client, args.before, args.client_before)
        body = connection_table(conn, cfg)
        with open(os.path.join(RESULTS_DIR, args.label + ".json"), "w") as f:
            json.dump({"config": cfg, "server": args.server, "client": args.client, "connections": conn}, f,
                      indent=1)
        with open(os.path.join(RESULTS_DIR, args.label + ".md"), "w") as f:
            f.write("# Benchmark results: typed lines and connect bursts\n\nMachine: %s. Date: %s.\n\n" %
                    (machine, started.strftime("%Y-%m-%d %H:%M UTC")) + body)
        sys.stdout.write(body)
        return
    wine = WinePrefix(args.wine) if args.wine and args.wine_server else None
    try:
        rows = throughput(cfg, args.generator, args.server, args.ncat, args.before)
        wine_rows = (wine_throughput(cfg, args.generator, args.server, args.wine, args.wine_server,
                                     args.wine_before) if wine else [])
        who = [("server", ["--server", args.server], False)]
        if args.before:
            who.append(("server before", ["--server", args.before], False))
        who.append(("ncat -l -k", ["--ncat", args.ncat], False))
        if wine:
            who.append(("server.exe, Wine", ["--server", args.wine_server, "--wine", args.wine], True))
            if args.wine_before:
                who.append(("server.exe before, Wine", ["--server", args.wine_before, "--wine", args.wine], True))
        idle = idle_cpu(cfg, args.generator, who, wine)
    finally:
        if wine:
            wine.close()
    prof = profile(cfg, args.generator, args.server, args.profiler)
    more = latency_and_more(cfg, args.generator, args.server, args.client, args.profiler, args.before,
                            args.client_before)
    conn = connections(cfg, args.server, args.client, args.before, args.client_before)
    body = table(rows, prof, more, cfg, idle, wine_rows) + "\n" + connection_table(conn, cfg)
    header = ("# Benchmark results\n\nMachine: %s. Date: %s. Reproduce with `bash bench/run.sh` "
              "(about %d s for this run).\n\n![throughput](throughput.svg)\n\n" %
              (machine, started.strftime("%Y-%m-%d %H:%M UTC"),
               (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds()))
    with open(os.path.join(RESULTS_DIR, args.label + ".json"), "w") as f:
        json.dump({"config": cfg, "server": args.server, "throughput": rows, "profile": prof, "other": more,
                   "idle_cpu": idle, "wine_throughput": wine_rows, "connections": conn}, f, indent=1)
    with open(os.path.join(RESULTS_DIR, args.label + ".md"), "w") as f:
        f.write(header + body)
    svg_chart(rows, os.path.join(RESULTS_DIR, args.label + ".svg"))
    if not args.smoke and args.label == "latest":
        with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
            f.write(header + body + METHOD)
        svg_chart(rows, os.path.join(HERE, "throughput.svg"))
        write_readme_headline(headline(rows, more, idle, wine_rows, conn, machine, cfg["runs"]),
                              os.path.join(os.path.dirname(HERE), "docs", "performance.md"))
    sys.stdout.write(body)


METHOD = """
## How it is measured

- `bench/load_generator.cpp` starts the program under test itself, in a network namespace of its own
  (`scripts/isolated.sh`), and drives it over loopback. N connections each send M frames (or, for ncat,
  text lines) of S bytes, written in 256 KB batches by one thread per connection, so the sender is never
  the bottleneck. Payloads are numbered per connection; the run checks that every message was printed
  once and in order (for ncat, whose output interleaves connections mid-line, the byte and line counts).
- Throughput: the server's standard output is a file on /dev/shm; the clock runs from the release of the
  senders to the moment the generator, following the file as it grows, has read the last expected line.
- Latency: the server's standard output is a pipe read by a thread of the generator; a probe client
  sends one 32-byte frame at a time and the clock runs from its send to the moment the reader thread has
  read the printed line. The 63 flooding clients are fed by one thread of the generator (non-blocking
  sockets kept full), so they do not crowd the server off the cores. Connect -> first message: a fresh connection each time, clock started before
  connect(), stopped when the first frame's line is read. The "machine alone" row measures the same path
  without the server (a thread blocked in accept, woken by the connection, writes to a pipe), as a
  floor for this (virtual) machine.
- The generator's reader of the server's output reads without blocking and the probing threads sleep
  between checks: a sleeping reader would add its own wake-up (up to a millisecond here) to every
  figure, and a spinning prober took a core from the server (p99 of 4-6 ms in earlier runs).
- The server keeps the reading rule of the protocol: one frame per client per pass, taken with two
  receives (the 4-byte header, then exactly the body), so the bytes of the next frame stay in the
  connection. ncat reads whatever has arrived, about 12 KB per receive here, and frames nothing.
- Profile: `bench/syscall_profile.cpp`, preloaded into the server, times every receive, poll, output
  write and lock call of the service loop with the time-stamp counter, from its first receive to its
  last; "rest" is the remaining time of the loop (framing, caret rendering, copying into the pass's
  output). A sampling profiler was tried first: on this virtual machine it put most samples on the poll,
  which the exact timing shows is not where the time goes.
- Typed lines (bench.py itself): the client's standard input is a pipe fed one line at a time, 0.25 s
  apart; a plain listener takes its connection and, after every read, turns TCP_QUICKACK off, so that
  Linux holds its acknowledgements back as a receiver that delays them (Windows' default) does. The
  clock runs from the write of the line to the moment the whole frame has been read.
- Piped file: the client reads a file of a million 32-byte lines (on /dev/shm) as its standard input
  and sends them to the server, whose output is a pipe read by the generator; the clock runs from the
  client's start to the moment the last line has been read, every line checked in order. Given
  --client-before, that client is run in turn with this one, 9 runs each.
- Connect bursts (bench.py itself): a fresh server each time; 64 non-blocking connects are begun one
  after the other before the server has accepted the first, and each sends one frame once connected.
  The clock runs until the server has printed all 64 frames; "handshakes dropped" is the change of
  the namespace's ListenOverflows (/proc/net/netstat) meanwhile.
"""

if __name__ == "__main__":
    main()
