// The benchmark's load generator: runs the program under test and prints what it measured.
//
// Every scenario starts
// the program under test itself (the server, or ncat as a reference byte
// pump), drives it over loopback and prints its figures as key=value lines.
//
//   load_generator throughput --server BIN | --ncat BIN  --out FILE
//                  --conns N --frames M --size S [--preload LIB]
//   load_generator latency    --server BIN --probes K [--flooders F --flood-size S]
//   load_generator connect    --server BIN --count K
//   load_generator accept-floor --count K
//   load_generator memory     --server BIN --client BIN --conns N
//   load_generator idle-cpu   --server BIN | --ncat BIN  --seconds T [--conns N] [--also-pid PID]
//   load_generator pipe-file  --server BIN --client BIN --lines L --size S --file FILE
//
// --wine LOADER runs the server (a .exe) under that Wine loader; the Wine
// prefix and its wineserver come from the environment.
//
// Payloads are numbered "<connection>:<sequence>:" and padded with 'x', so a
// run can check that every frame arrived, once, in order. Every loop here is
// bounded by a count and by a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/protocol.h"

namespace {

constexpr double kDeadlineSeconds = 60.0;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double secondsSince(int64_t start) { return static_cast<double>(nowNs() - start) / 1e9; }

void sleepMicros(long micros) {
    timespec t = {micros / 1000000, (micros % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

// Waiting for a line to be printed. The time that counts is taken by the
// thread that reads the line, so this one may sleep rather than spin: a
// spinning generator would take a core from the server it measures.
void idleWait() { sleepMicros(20); }

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "load_generator: %s (%s)\n", what, strerror(errno));
    fflush(stdout);
    exit(1);
}

// ---- options ---------------------------------------------------------------

// A library to preload into the server alone (the profile run), or empty.
std::string gPreload;
// The Wine loader that runs the server, or empty for a native server.
std::string gWine;

struct Options {
    std::string mode, server, ncat, client, out, file;
    long conns = 1, frames = 1000, size = 32, probes = 200, flooders = 0, floodSize = 4000;
    long count = 200, lines = 1000, seconds = 1, alsoPid = 0;
    bool connsGiven = false;
};

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) {
        fprintf(stderr, "usage: load_generator MODE [--option value ...]\n");
        exit(2);
    }
    o.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        std::string k = argv[i];
        // A flag without its value is a mistake in the caller; running with
        // the default instead would measure something else without a word.
        if (i + 1 == argc) {
            fprintf(stderr, "option %s needs a value\n", k.c_str());
            exit(2);
        }
        const char* v = argv[i + 1];
        if (k == "--server") o.server = v;
        else if (k == "--ncat") o.ncat = v;
        else if (k == "--client") o.client = v;
        else if (k == "--out") o.out = v;
        else if (k == "--file") o.file = v;
        else if (k == "--conns") o.conns = atol(v), o.connsGiven = true;
        else if (k == "--wine") gWine = v;
        else if (k == "--also-pid") o.alsoPid = atol(v);
        else if (k == "--frames") o.frames = atol(v);
        else if (k == "--size") o.size = atol(v);
        else if (k == "--probes") o.probes = atol(v);
        else if (k == "--flooders") o.flooders = atol(v);
        else if (k == "--flood-size") o.floodSize = atol(v);
        else if (k == "--count") o.count = atol(v);
        else if (k == "--lines") o.lines = atol(v);
        else if (k == "--seconds") o.seconds = atol(v);
        else if (k == "--preload") gPreload = v;
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            exit(2);
        }
    }
    return o;
}

// ---- processes -------------------------------------------------------------

// The server's command line: the binary, or the Wine loader and the .exe.
std::vector<std::string> serverCommand(const std::string& bin) {
    if (gWine.empty()) return {bin};
    return {gWine, bin};
}

pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (!gPreload.empty()) setenv("LD_PRELOAD", gPreload.c_str(), 1);
        dup2(stdinFd, 0);
        dup2(stdoutFd, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 2000; ++i) {  // at most 2 s, then for good
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        sleepMicros(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long residentKb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    }
    fclose(f);
    return kb;
}

// utime + stime in clock ticks
long cpuTicks(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return -1;
    char buffer[1024];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = 0;
    const char* p = strrchr(buffer, ')');  // the command name may hold spaces
    if (p == nullptr) return -1;
    long utime = 0, stime = 0;
    // fields after ')': state(3) ... utime(14) stime(15)
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

// ---- sockets ---------------------------------------------------------------

int connectLoopback(double patienceSeconds) {
    const int64_t start = nowNs();
    for (int attempt = 0; attempt < 100000; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(serverPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        if (secondsSince(start) > patienceSeconds) break;
        sleepMicros(2000);
    }
    die("connect to the server's port on 127.0.0.1");
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One payload of exactly `size` bytes: "<conn>:<seq>:" and 'x' up to size.
size_t putPayload(char* to, char tag, long conn, long seq, long size) {
    char prefix[48];
    int n = snprintf(prefix, sizeof prefix, "%c%ld:%ld:", tag, conn, seq);
    size_t len = static_cast<size_t>(size);
    size_t p = std::min(static_cast<size_t>(n), len);
    memcpy(to, prefix, p);
    memset(to + p, 'x', len - p);
    return len;
}

size_t putFrame(char* to, char tag, long conn, long seq, long size, bool asLine) {
    if (asLine) {
        size_t n = putPayload(to, tag, conn, seq, size);
        to[n] = '\n';
        return n + 1;
    }
    encodeFrameHeader(static_cast<uint32_t>(size), reinterpret_cast<unsigned char*>(to));
    return kFrameHeaderSize + putPayload(to + kFrameHeaderSize, tag, conn, seq, size);
}

// ---- reading what the server prints ----------------------------------------

// Splits a byte stream into lines; calls onLine for each complete one.
struct LineSplitter {
    std::vector<char> pending;
    template <typename F>
    void feed(const char* data, size_t n, F&& onLine) {
        const char* end = data + n;
        while (data < end) {
            const char* nl = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
            if (nl == nullptr) {
                pending.insert(pending.end(), data, end);
                return;
            }
            // The Windows build writes CR LF to a file or pipe.
            if (!pending.empty()) {
                pending.insert(pending.end(), data, nl);
                size_t len = pending.size();
                if (pending.back() == '\r') --len;
                onLine(pending.data(), len);
                pending.clear();
            } else {
                size_t len = static_cast<size_t>(nl - data);
                if (len > 0 && data[len - 1] == '\r') --len;
                onLine(data, len);
            }
            data = nl + 1;
        }
    }
};

const char kMessagePrefix[] = "Message Received from client on ";

// The payload of a message line, or null.
const char* payloadOf(const char* line, size_t n, size_t* length) {
    const size_t prefix = sizeof kMessagePrefix - 1;
    if (n < prefix || memcmp(line, kMessagePrefix, prefix) != 0) return nullptr;
    const char* sep = static_cast<const char*>(memmem(line + prefix, n - prefix, " : ", 3));
    if (sep == nullptr) return nullptr;
    *length = n - static_cast<size_t>(sep + 3 - line);
    return sep + 3;
}

// Tag, connection and sequence of a numbered payload.
bool parseNumbered(const char* p, size_t n, char* tag, long* conn, long* seq) {
    if (n < 4) return false;
    char buffer[48];
    size_t m = std::min(n, sizeof buffer - 1);
    memcpy(buffer, p, m);
    buffer[m] = 0;
    *tag = buffer[0];
    return sscanf(buffer + 1, "%ld:%ld:", conn, seq) == 2;
}

bool waitFor(const std::atomic<long>& counter, long wanted, double seconds) {
    const int64_t start = nowNs();
    while (counter.load() < wanted) {
        if (secondsSince(start) > seconds) return false;
        sleepMicros(200);
    }
    return true;
}

// ---- waiting until the server serves ---------------------------------------

// The tag of the one frame that shows the server is serving; no scenario
// sends it.
constexpr char kReadyTag = 'r';

bool isStartedLine(const char* line, size_t n) { return n == 14 && memcmp(line, "Server Started", 14) == 0; }

bool isReadyPayload(const char* payload, size_t n) { return n > 0 && payload[0] == kReadyTag; }

bool isDisconnectedLine(const char* line, size_t n) {
    return n >= 10 && memcmp(line, "client on ", 10) == 0 && memmem(line, n, " disconnected", 13) != nullptr;
}

// "Server Started" comes once the server listens, but its service loop
// begins only after a start-up pause, and frames sent before then wait, so
// the wait would count in a scenario's first figures. Rather than sleep for a
// guess at the pause, a probe connection sends one frame, and the server
// serves once that frame is printed. The probe then leaves, and the wait
// ends once its disconnected line is out: until then it holds one of the
// server's 64 places, and a scenario's 64th client would be turned away.
// `started`, `ready` and `gone` say whether each line has been seen (reading
// the server's output if they must).
template <typename Started, typename Ready, typename Gone>
void awaitServing(Started started, Ready ready, Gone gone) {
    const int64_t begun = nowNs();
    while (!started()) {
        if (secondsSince(begun) > 10) die("server did not start");
        sleepMicros(1000);
    }
    int probe = connectLoopback(5.0);
    char frame[64];
    const size_t n = putFrame(frame, kReadyTag, 0, 0, 32, false);
    if (!writeAll(probe, frame, n)) die("send the readiness probe");
    while (!ready()) {
        if (secondsSince(begun) > 20) die("server did not print the readiness probe");
        sleepMicros(1000);
    }
    close(probe);
    while (!gone()) {
        if (secondsSince(begun) > 20) die("server did not print the readiness probe's disconnection");
        sleepMicros(1000);
    }
}

// The server's standard output as a pipe, read by a thread of our own that
// hands each line, with the time it was read, to a callback.
struct ServerOnPipe {
    pid_t pid = -1;
    int readFd = -1;
    std::thread reader;
    std::atomic<bool> started{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> probeGone{false};  // before a scenario's clients, only the probe leaves
    std::atomic<long> connectedLines{0};
    std::atomic<int64_t> lastConnectedAt{0};
    std::atomic<long> messageLines{0};
    std::atomic<bool> stop{false};
};

template <typename F>
void startServerOnPipe(ServerOnPipe* s, const std::string& bin, F onMessage) {
    const std::vector<std::string> command = serverCommand(bin);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // the reader is never the reason the server waits
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    s->pid = spawn(command, devnull, fds[1]);
    close(fds[1]);
    close(devnull);
    s->readFd = fds[0];
    s->reader = std::thread([s, onMessage]() {
        LineSplitter split;
        std::vector<char> buffer(1 << 20);
        // Read without blocking, so the time taken is the moment the line is
        // there, not that plus the wake-up of a sleeping reader (up to a
        // millisecond on a virtual machine). Ends with the server.
        fcntl(s->readFd, F_SETFL, fcntl(s->readFd, F_GETFL) | O_NONBLOCK);
        for (;;) {
            ssize_t n = read(s->readFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) return;  // the server has gone
            const int64_t seen = nowNs();
            split.feed(buffer.data(), static_cast<size_t>(n), [&](const char* line, size_t len) {
                size_t plen;
                const char* payload = payloadOf(line, len, &plen);
                if (payload != nullptr && isReadyPayload(payload, plen)) {
                    s->ready.store(true);
                } else if (payload != nullptr) {
                    s->messageLines.fetch_add(1);
                    onMessage(payload, plen, seen);
                } else if (len >= 10 && memcmp(line, "client on ", 10) == 0 &&
                           memmem(line, len, " connected", 10) != nullptr) {
                    s->lastConnectedAt.store(seen);
                    s->connectedLines.fetch_add(1);
                } else if (isDisconnectedLine(line, len)) {
                    s->probeGone.store(true);
                } else if (isStartedLine(line, len)) {
                    s->started.store(true);
                }
            });
        }
    });
    awaitServing([s]() { return s->started.load(); }, [s]() { return s->ready.load(); },
                 [s]() { return s->probeGone.load(); });
    // The probe's own "connected" line is no client of the scenario's.
    if (!waitFor(s->connectedLines, 1, 10)) die("readiness probe not registered");
    s->connectedLines.fetch_sub(1);
}

void stopServerOnPipe(ServerOnPipe* s) {
    stopProcess(s->pid);
    s->reader.join();
    close(s->readFd);
}

void printPercentiles(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(micros.size() - 1) + 0.5);
        return micros[i];
    };
    printf("%s_p50_us=%.1f\n%s_p99_us=%.1f\n%s_max_us=%.1f\n%s_samples=%zu\n", name, at(0.50), name, at(0.99),
           name, micros.back(), name, micros.size());
}

// ---- scenarios -------------------------------------------------------------

// N connections each send M frames (or lines) of S bytes in large batches;
// the figure is the time from the first byte sent to the last line printed.
int throughput(const Options& o) {
    const bool asLine = !o.ncat.empty();
    const long total = o.conns * o.frames;
    int outFd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) die("open output file");
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = asLine ? spawn({o.ncat, "-l", "-k", "--recv-only", std::to_string(serverPort)}, devnull, outFd)
                       : spawn(serverCommand(o.server), devnull, outFd);
    close(outFd);
    close(devnull);
    int watchFd = open(o.out.c_str(), O_RDONLY | O_CLOEXEC);
    if (watchFd < 0) die("open output file for reading");

    std::vector<char> buffer(1 << 20);
    LineSplitter split;
    if (!asLine) {  // ncat serves as soon as it listens, and counts every byte
        bool started = false, ready = false, gone = false;
        auto readMore = [&]() {
            ssize_t n = read(watchFd, buffer.data(), buffer.size());
            if (n <= 0) return;
            split.feed(buffer.data(), static_cast<size_t>(n), [&](const char* l, size_t len) {
                size_t plen;
                const char* payload = payloadOf(l, len, &plen);
                if (isStartedLine(l, len)) started = true;
                if (payload != nullptr && isReadyPayload(payload, plen)) ready = true;
                if (isDisconnectedLine(l, len)) gone = true;
            });
        };
        awaitServing([&]() { readMore(); return started; }, [&]() { readMore(); return ready; },
                     [&]() { readMore(); return gone; });
    }
    std::vector<int> sockets;
    for (long c = 0; c < o.conns; ++c) sockets.push_back(connectLoopback(5.0));

    std::atomic<bool> go{false};
    std::atomic<long> sendFailures{0};
    std::vector<std::thread> senders;
    for (long c = 0; c < o.conns; ++c) {
        senders.emplace_back([&, c]() {
            std::vector<char> batch(256 * 1024);
            const size_t room = static_cast<size_t>(o.size) + 8;
            while (!go.load()) std::this_thread::yield();
            size_t used = 0;
            for (long seq = 0; seq < o.frames; ++seq) {
                if (batch.size() - used < room) {
                    if (!writeAll(sockets[c], batch.data(), used)) sendFailures.fetch_add(1);
                    used = 0;
                }
                used += putFrame(batch.data() + used, 'c', c, seq, o.size, asLine);
            }
            if (!writeAll(sockets[c], batch.data(), used)) sendFailures.fetch_add(1);
        });
    }
    const int64_t start = nowNs();
    go.store(true);

    // Follow the output file as it grows.
    std::vector<long> next(static_cast<size_t>(o.conns), 0);
    long seen = 0, disorder = 0;
    long long bytes = 0;
    const long long wantedBytes = static_cast<long long>(total) * (o.size + 1);
    bool done = false;
    int64_t finished = 0;
    while (!done) {
        ssize_t n = read(watchFd, buffer.data(), buffer.size());
        if (n <= 0) {
            if (secondsSince(start) > kDeadlineSeconds) break;
            sleepMicros(50);
            continue;
        }
        if (asLine) {
            // ncat hands on chunks as they come, so lines of different
            // connections may interleave: count bytes and line ends only.
            bytes += n;
            const char* p = buffer.data();
            const char* end = p + n;
            while ((p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
                ++seen;
                ++p;
            }
            done = bytes >= wantedBytes;
        } else {
            split.feed(buffer.data(), static_cast<size_t>(n), [&](const char* l, size_t len) {
                size_t plen;
                const char* payload = payloadOf(l, len, &plen);
                if (payload == nullptr) return;
                char tag;
                long c, s;
                if (plen != static_cast<size_t>(o.size) || !parseNumbered(payload, plen, &tag, &c, &s) || c < 0 ||
                    c >= o.conns || next[static_cast<size_t>(c)] != s) {
                    ++disorder;
                } else {
                    ++next[static_cast<size_t>(c)];
                }
                ++seen;
            });
            done = seen >= total;
        }
        if (done) finished = nowNs();
    }
    for (std::thread& t : senders) t.join();
    for (int fd : sockets) close(fd);
    stopProcess(pid);
    close(watchFd);
    unlink(o.out.c_str());

    if (!done) {
        printf("ok=0\nseen=%ld\nwanted=%ld\n", seen, total);
        return 1;
    }
    const double seconds = static_cast<double>(finished - start) / 1e9;
    const bool complete = asLine ? (seen == total && bytes == wantedBytes) : (disorder == 0 && seen == total);
    printf("ok=%d\nframes=%ld\nseconds=%.6f\nframes_per_s=%.0f\nmb_per_s=%.2f\nout_of_order=%ld\nsend_failures=%ld\n",
           complete ? 1 : 0, total, seconds, static_cast<double>(total) / seconds,
           static_cast<double>(total) * static_cast<double>(o.size) / seconds / 1e6, disorder, sendFailures.load());
    return complete ? 0 : 1;
}

// Send-to-printed latency of one probing client, optionally while others
// flood the server with frames as fast as it takes them.
// Waits up to 2 s from `since` for the reader thread to stamp a line as
// printed; returns the stamp.
int64_t awaitPrinted(const std::atomic<int64_t>& seenAt, int64_t since, const char* what) {
    const int64_t patience = since + 2000000000LL;
    while (seenAt.load() == 0 && nowNs() < patience) {
        idleWait();
    }
    const int64_t seen = seenAt.load();
    if (seen == 0) {
        fprintf(stderr, "load_generator: %s not printed within 2 s\n", what);
        fflush(stdout);
        exit(1);
    }
    return seen;
}

int latency(const Options& o) {
    std::vector<std::atomic<int64_t>> seenAt(static_cast<size_t>(o.probes));
    for (auto& t : seenAt) t.store(0);
    ServerOnPipe server;
    startServerOnPipe(&server, o.server, [&](const char* payload, size_t n, int64_t when) {
        char tag;
        long c, s;
        if (n > 0 && payload[0] == 'p' && parseNumbered(payload, n, &tag, &c, &s) && s >= 0 && s < o.probes) {
            seenAt[static_cast<size_t>(s)].store(when);
        }
    });

    std::atomic<bool> stopFlood{false};
    std::vector<std::thread> flooders;
    std::vector<int> floodSockets;
    for (long f = 0; f < o.flooders; ++f) floodSockets.push_back(connectLoopback(5.0));
    // One thread feeds every flooding connection (non-blocking, as each can
    // take more): 63 sending threads would compete with the server for the
    // cores and measure the machine's scheduler rather than the server.
    if (o.flooders > 0) {
        flooders.emplace_back([&]() {
            std::vector<char> batch(64 * 1024);
            size_t used = 0;
            for (long seq = 0; batch.size() - used >= static_cast<size_t>(o.floodSize) + 8; ++seq) {
                used += putFrame(batch.data() + used, 'f', 0, seq, o.floodSize, false);
            }
            std::vector<size_t> offset(floodSockets.size(), 0);  // where each is in its batch
            std::vector<pollfd> polled(floodSockets.size());
            for (size_t i = 0; i < floodSockets.size(); ++i) {
                fcntl(floodSockets[i], F_SETFL, fcntl(floodSockets[i], F_GETFL) | O_NONBLOCK);
                polled[i].fd = floodSockets[i];
                polled[i].events = POLLOUT;
            }
            const int64_t start = nowNs();
            // Bounded by time: the probes take well under this.
            while (!stopFlood.load() && secondsSince(start) < 30) {
                if (poll(polled.data(), polled.size(), 10) <= 0) continue;
                for (size_t i = 0; i < polled.size(); ++i) {
                    if ((polled[i].revents & POLLOUT) == 0) continue;
                    ssize_t n = send(floodSockets[i], batch.data() + offset[i], used - offset[i], MSG_NOSIGNAL);
                    if (n > 0) offset[i] = (offset[i] + static_cast<size_t>(n)) % used;
                }
            }
        });
    }
    int probe = connectLoopback(5.0);
    if (!waitFor(server.connectedLines, o.flooders + 1, 10)) die("clients not registered");
    if (o.flooders > 0 && !waitFor(server.messageLines, 1000, 10)) die("flood not flowing");

    std::vector<double> micros;
    char frame[64];
    for (long k = 0; k < o.probes; ++k) {
        size_t n = putFrame(frame, 'p', 0, k, 32, false);
        const int64_t sent = nowNs();
        if (!writeAll(probe, frame, n)) die("probe send");
        const int64_t seen = awaitPrinted(seenAt[static_cast<size_t>(k)], sent, "probe line");
        micros.push_back(static_cast<double>(seen - sent) / 1e3);
        sleepMicros(500 + (k % 7) * 100);  // not in step with the server's passes
    }
    stopFlood.store(true);
    for (std::thread& t : flooders) t.join();
    for (int fd : floodSockets) close(fd);
    close(probe);
    stopServerOnPipe(&server);
    printPercentiles("latency", micros);
    return 0;
}

// Fresh connections one after another: connect, send one frame, wait for its
// line. Shows whether the acceptance thread gets the registry's lock while
// the service loop takes it on every pass.
int connectToFirst(const Options& o) {
    std::vector<std::atomic<int64_t>> seenAt(static_cast<size_t>(o.count));
    for (auto& t : seenAt) t.store(0);
    ServerOnPipe server;
    startServerOnPipe(&server, o.server, [&](const char* payload, size_t n, int64_t when) {
        char tag;
        long c, s;
        if (parseNumbered(payload, n, &tag, &c, &s) && tag == 'n' && c >= 0 && c < o.count) {
            seenAt[static_cast<size_t>(c)].store(when);
        }
    });
    std::vector<double> micros, registered, connectCall;
    char frame[64];
    for (long k = 0; k < o.count; ++k) {
        const int64_t begun = nowNs();
        int fd = connectLoopback(5.0);
        connectCall.push_back(static_cast<double>(nowNs() - begun) / 1e3);
        size_t n = putFrame(frame, 'n', k, 0, 32, false);
        if (!writeAll(fd, frame, n)) die("send");
        const int64_t seen = awaitPrinted(seenAt[static_cast<size_t>(k)], begun, "first message");
        micros.push_back(static_cast<double>(seen - begun) / 1e3);
        const int64_t connectedAt = server.lastConnectedAt.load();
        if (connectedAt > begun) registered.push_back(static_cast<double>(connectedAt - begun) / 1e3);
        close(fd);
        sleepMicros(300);
    }
    stopServerOnPipe(&server);
    printPercentiles("connect", micros);
    // When the "connected" line was read: tells the acceptance thread's share.
    if (!registered.empty()) printPercentiles("connected_line", registered);
    printPercentiles("connect_call", connectCall);
    return 0;
}

// The same measure without the server: a thread of our own blocked in
// accept, woken by each connection, hands a byte through a pipe to a reader
// like the one that follows the server's output. It shows what this machine
// alone adds to connect-to-first-message (waking a thread blocked in accept).
int acceptFloor(const Options& o) {
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(serverPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listening, 5) != 0) die("listen");
    // Two wake-ups, as with the server: the accepting thread, then our
    // reader of its output (here one byte through a pipe).
    int hop[2];
    if (pipe2(hop, O_CLOEXEC) != 0) die("pipe");
    std::atomic<int64_t> acceptedAt{0};
    std::thread acceptor([&]() {
        for (long k = 0; k < o.count; ++k) {
            int fd = accept(listening, nullptr, nullptr);
            if (fd < 0) break;
            if (write(hop[1], "a", 1) != 1) break;
            close(fd);
        }
        close(hop[1]);
    });
    std::thread reader([&]() {  // reads as the server's reader does: without sleeping
        fcntl(hop[0], F_SETFL, fcntl(hop[0], F_GETFL) | O_NONBLOCK);
        char byte;
        for (;;) {
            ssize_t n = read(hop[0], &byte, 1);
            if (n == 1) acceptedAt.store(nowNs());
            else if (n == 0 || errno != EAGAIN) return;  // the acceptor has finished
        }
    });
    std::vector<double> micros;
    for (long k = 0; k < o.count; ++k) {
        acceptedAt.store(0);
        const int64_t begun = nowNs();
        int fd = connectLoopback(5.0);
        while (acceptedAt.load() == 0 && nowNs() < begun + 2000000000LL) {
            idleWait();
        }
        if (acceptedAt.load() != 0) micros.push_back(static_cast<double>(acceptedAt.load() - begun) / 1e3);
        close(fd);
        sleepMicros(300);
    }
    shutdown(listening, SHUT_RDWR);
    acceptor.join();
    reader.join();
    close(hop[0]);
    close(listening);
    printPercentiles("accept_floor", micros);
    return 0;
}

// Resident memory of the server with N clients connected, each of which has
// sent a frame, and of one real client among them.
int memory(const Options& o) {
    ServerOnPipe server;
    startServerOnPipe(&server, o.server, [](const char*, size_t, int64_t) {});
    int toClient[2];
    if (pipe2(toClient, O_CLOEXEC) != 0) die("pipe");
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t client = spawn({o.client}, toClient[0], devnull);
    close(toClient[0]);
    close(devnull);
    if (!waitFor(server.connectedLines, 1, 10)) die("client did not connect");
    const char line[] = "hello from the real client\n";
    if (write(toClient[1], line, sizeof line - 1) < 0) die("write to client");
    std::vector<int> sockets;
    std::vector<char> frame(kFrameHeaderSize + 4000);
    for (long c = 1; c < o.conns; ++c) {
        sockets.push_back(connectLoopback(5.0));
        size_t n = putFrame(frame.data(), 'm', c, 0, 4000, false);
        if (!writeAll(sockets.back(), frame.data(), n)) die("send");
    }
    if (!waitFor(server.connectedLines, o.conns, 10)) die("clients not registered");
    if (!waitFor(server.messageLines, o.conns, 10)) die("messages not printed");
    sleepMicros(100000);
    printf("server_rss_kb=%ld\nclient_rss_kb=%ld\nclients=%ld\n", residentKb(server.pid), residentKb(client), o.conns);
    close(toClient[1]);  // end of input: the client ends as on "quit"
    for (int i = 0; i < 2000 && waitpid(client, nullptr, WNOHANG) != client; ++i) sleepMicros(1000);
    stopProcess(client);
    for (int fd : sockets) close(fd);
    stopServerOnPipe(&server);
    return 0;
}

// CPU time the server (or ncat) uses with nothing to do: no client, or N
// clients connected that send nothing. --also-pid adds another process's
// time (the wineserver, which does the socket work of a server under Wine).
int idleCpu(const Options& o) {
    const long clients = o.connsGiven ? o.conns : 0;
    ServerOnPipe server;
    pid_t pid;
    if (!o.ncat.empty()) {
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid = spawn({o.ncat, "-l", "-k", "--recv-only", std::to_string(serverPort)}, devnull, devnull);
        close(devnull);
    } else {
        startServerOnPipe(&server, o.server, [](const char*, size_t, int64_t) {});
        pid = server.pid;
    }
    std::vector<int> sockets;
    for (long c = 0; c < clients; ++c) sockets.push_back(connectLoopback(10.0));
    if (o.ncat.empty() && !waitFor(server.connectedLines, clients, 10)) die("clients not registered");
    // For the connections to settle: ncat gives no sign that it has taken
    // them, and the measure should not include its accepting them.
    sleepMicros(500000);
    const pid_t also = static_cast<pid_t>(o.alsoPid);
    const long own0 = cpuTicks(pid), also0 = also > 0 ? cpuTicks(also) : 0;
    const int64_t start = nowNs();
    sleepMicros(o.seconds * 1000000);
    const long own1 = cpuTicks(pid), also1 = also > 0 ? cpuTicks(also) : 0;
    const double elapsed = secondsSince(start);
    for (int fd : sockets) close(fd);
    if (o.ncat.empty()) {
        stopServerOnPipe(&server);
    } else {
        stopProcess(pid);
    }
    const double percentPerTick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
    printf("idle_cpu_percent=%.1f\nown_cpu_percent=%.1f\nalso_cpu_percent=%.1f\nclients=%ld\n",
           static_cast<double>(own1 - own0 + also1 - also0) * percentPerTick,
           static_cast<double>(own1 - own0) * percentPerTick, static_cast<double>(also1 - also0) * percentPerTick,
           clients);
    return 0;
}

// The real client with a file of numbered lines on its standard input.
int pipeFile(const Options& o) {
    {
        FILE* f = fopen(o.file.c_str(), "w");
        if (f == nullptr) die("create line file");
        std::vector<char> line(static_cast<size_t>(o.size) + 2);
        for (long k = 0; k < o.lines; ++k) {
            size_t n = putFrame(line.data(), 'l', 0, k, o.size, true);
            fwrite(line.data(), 1, n, f);
        }
        fclose(f);
    }
    std::atomic<long> disorder{0};
    long next = 0;
    ServerOnPipe server;
    startServerOnPipe(&server, o.server, [&](const char* payload, size_t n, int64_t) {
        char tag;
        long c, s;
        if (!parseNumbered(payload, n, &tag, &c, &s) || s != next) disorder.fetch_add(1);
        next = s + 1;
    });
    int input = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int64_t start = nowNs();
    pid_t client = spawn({o.client}, input, devnull);
    close(input);
    close(devnull);
    const bool done = waitFor(server.messageLines, o.lines, kDeadlineSeconds);
    const double seconds = secondsSince(start);
    for (int i = 0; i < 5000 && waitpid(client, nullptr, WNOHANG) != client; ++i) sleepMicros(1000);
    stopProcess(client);
    stopServerOnPipe(&server);
    unlink(o.file.c_str());
    printf("ok=%d\nlines=%ld\nseconds=%.6f\nlines_per_s=%.0f\nout_of_order=%ld\n", done && disorder.load() == 0,
           server.messageLines.load(), seconds, static_cast<double>(server.messageLines.load()) / seconds,
           disorder.load());
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Started with standard input (or output) closed, as CI does, the next
    // descriptor opened would land on 0 and be overwritten when a child's
    // standard input is set up: keep 0 to 2 taken.
    for (int fd = open("/dev/null", O_RDWR); fd >= 0; fd = open("/dev/null", O_RDWR)) {
        if (fd > 2) {
            close(fd);
            break;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o = parse(argc, argv);
    if (o.mode == "throughput") return throughput(o);
    if (o.mode == "latency") return latency(o);
    if (o.mode == "connect") return connectToFirst(o);
    if (o.mode == "memory") return memory(o);
    if (o.mode == "accept-floor") return acceptFloor(o);
    if (o.mode == "idle-cpu") return idleCpu(o);
    if (o.mode == "pipe-file") return pipeFile(o);
    fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
}
