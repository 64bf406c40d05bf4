/* plain_server.c: the Lumbrano server in its plain form, to read first.
 * Plain POSIX calls, as a textbook prints them: a listening socket, an
 * accepting thread that registers up to 64 clients under one mutex, and a
 * main thread that polls them and prints each frame. The same lines as
 * server/ and the protocol's rules, but no platform layer, no Windows and
 * none of its hardening; each shortcut is said where it is taken.
 *   cc -std=c11 -Wall -Wextra -Werror -pthread lab/plain/plain_server.c -o plain_server
 * A frame: a 4-byte length, most significant byte first, then that many
 * bytes of text; no writer sends more than 4,095 bytes of text. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define SERVER_PORT 7654
#define MAX_CLIENTS 64
#define MAX_BODY 4095
/* A byte here wakes the sleeping poll: the registry or the flag changed. A
 * poll with a time-out would leave newcomers unread that long, and under churn
 * places fill with clients gone unnoticed; a zero time-out spins a core. */
static int wakeupPipe[2];

/* The registry: shared by both threads, only under registryLock. */
static int masterSet[MAX_CLIENTS];
static int clientCount;
static pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int quitFlag; /* set once accepting has failed: the loop ends */

/* What has come of each client's frame, for the main thread alone: else one
 * sending half a frame would hold the loop in recv, and nobody be served. */
struct client {
    int fd; /* -1: free */
    unsigned char header[4];
    uint32_t headerBytes, length, bodyBytes;
    char body[MAX_BODY + 1];
};
static struct client clients[MAX_CLIENTS];

static void wakeUp(void) {
    if (write(wakeupPipe[1], "", 1) < 0) { /* full: a wake-up waits already */
    }
}

/* Returns 0 when the registry is full. */
static int registryAdd(int fd) {
    pthread_mutex_lock(&registryLock);
    int taken = clientCount < MAX_CLIENTS;
    if (taken)
        masterSet[clientCount++] = fd;
    pthread_mutex_unlock(&registryLock);
    return taken;
}

/* Removes fd, keeping the others in their order. */
static void registryRemove(int fd) {
    pthread_mutex_lock(&registryLock);
    for (int i = 0; i < clientCount; i++) {
        if (masterSet[i] == fd) {
            memmove(&masterSet[i], &masterSet[i + 1], (size_t)(clientCount - i - 1) * sizeof(int));
            clientCount--;
            break;
        }
    }
    pthread_mutex_unlock(&registryLock);
}

static void *acceptingThread(void *arg) {
    int listener = *(int *)arg;
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            /* A connection reset before it was taken is its loss alone.
             * Shortcut: any other failure stops us, even too many files open. */
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            puts("Accept Failed!");
            atomic_store(&quitFlag, 1);
            wakeUp();
            return NULL;
        }
        /* Before it is registered: once it is, its first message may be
         * printed at once, and must come after the line naming it. */
        printf("client on %d connected\n", fd);
        if (registryAdd(fd)) {
            wakeUp();
        } else {
            /* Full: nobody would read it, so it is told and closed; the line
             * first, as after the close its number may go to the next one.
             * Shortcut: a client gone but not yet seen to go by the loop
             * still holds its place, and a newcomer then is refused. */
            printf("client on %d disconnected\n", fd);
            close(fd);
        }
    }
}

static struct client *recordFor(int fd) {
    struct client *spare = NULL;
    for (int i = 0; i < MAX_CLIENTS; i++) {
        if (clients[i].fd == fd)
            return &clients[i];
        if (spare == NULL && clients[i].fd < 0)
            spare = &clients[i];
    }
    /* As many records as places in the registry: one is always free. */
    spare->fd = fd;
    spare->headerBytes = spare->length = spare->bodyBytes = 0;
    return spare;
}

static void disconnect(struct client *c) {
    int fd = c->fd;
    registryRemove(fd);
    c->fd = -1; /* a frame half received is dropped with its client */
    printf("client on %d disconnected\n", fd); /* before the close, as above */
    close(fd);
}

/* One recv that never waits: 1 bytes came, 0 none yet, -1 client gone. */
static int receiveSome(struct client *c, void *into, uint32_t wanted, uint32_t *have) {
    ssize_t got = recv(c->fd, into, wanted, MSG_DONTWAIT);
    if (got > 0) {
        *have += (uint32_t)got;
        return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    /* Shortcut: any error costs only this client; none is taken as a fault
     * of the server's own, for which server/ prints "Recv Failed!". */
    return -1;
}

/* Takes what has come of at most one frame; prints it when whole. */
static int serveClient(struct client *c) {
    if (c->headerBytes < 4) {
        int r = receiveSome(c, c->header + c->headerBytes, 4 - c->headerBytes, &c->headerBytes);
        if (r <= 0 || c->headerBytes < 4)
            return r;
        c->length = (uint32_t)c->header[0] << 24 | (uint32_t)c->header[1] << 16 |
                    (uint32_t)c->header[2] << 8 | c->header[3];
        /* No writer sends more, and reading on would overrun the buffer. */
        if (c->length > MAX_BODY)
            return -1;
    }
    if (c->bodyBytes < c->length) {
        int r = receiveSome(c, c->body + c->bodyBytes, c->length - c->bodyBytes, &c->bodyBytes);
        if (r <= 0 || c->bodyBytes < c->length)
            return r;
    }
    c->body[c->length] = '\0';
    /* Shortcut: the text goes out raw, so a control byte in it acts on the
     * terminal (server/ shows it instead), and a zero byte ends it there. */
    printf("Message Received from client on %d : %s\n", c->fd, c->body);
    c->headerBytes = c->bodyBytes = 0; /* the next frame starts */
    return 1;
}

static void serviceLoop(void) {
    struct pollfd fds[1 + MAX_CLIENTS] = {{.fd = wakeupPipe[0], .events = POLLIN}};
    while (!atomic_load(&quitFlag)) {
        pthread_mutex_lock(&registryLock); /* for the copy alone */
        int n = 1 + clientCount;
        for (int i = 1; i < n; i++) {
            fds[i].fd = masterSet[i - 1];
            fds[i].events = POLLIN;
        }
        pthread_mutex_unlock(&registryLock);

        int ready = poll(fds, (nfds_t)n, -1); /* asleep until something comes */
        if (ready < 0 && errno != EINTR) {
            puts("Error in select()"); /* the words server/ prints */
            poll(NULL, 0, 100); /* a pause, not a spin */
        }
        char drained[64];
        if (ready > 0 && fds[0].revents != 0)
            while (read(wakeupPipe[0], drained, sizeof drained) > 0) {
            }
        for (int i = 1; ready > 0 && i < n; i++) {
            /* Readable, closed or reset; one frame each a pass, none starves. */
            if (fds[i].revents != 0) {
                struct client *c = recordFor(fds[i].fd);
                if (serveClient(c) < 0)
                    disconnect(c);
            }
        }
    }
}

int main(void) {
    /* Each line is one printf, and POSIX stdio locks the stream for the whole
     * call: the threads' lines never mix, even while our reader stalls, and
     * leave at once to a pipe too. Shortcut: no output buffer of our own, so
     * a stalled reader stalls the thread that prints. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    puts("Welcome to Tamberly's Lumbrano!");
    puts("Tutorial # 5 : Carrowind - ServerSide\n");
    /* Shortcut: no SIGPIPE care: a reader of our output that leaves ends us. */
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        puts("Error Opening Socket!\nNetwork Startup Failed!\nProgram Terminating");
        return 2;
    }
    int on = 1; /* a restart need not wait for old connections to end */
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(SERVER_PORT),
                                  .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (bind(listener, (struct sockaddr *)&address, sizeof address) < 0) {
        puts("Bind Failed!\nNetwork Startup Failed!\nProgram Terminating");
        close(listener);
        return 2;
    }
    /* The longest queue allowed: a short one drops handshakes of a burst. */
    if (listen(listener, SOMAXCONN) < 0) {
        puts("Listen Failed!\nNetwork Startup Failed!\nProgram Terminating");
        close(listener);
        return 2;
    }
    puts("Server Started");
    /* Shortcut: no keepalive, so a peer that vanishes holds its place. */
    for (int i = 0; i < MAX_CLIENTS; i++)
        clients[i].fd = -1;
    pthread_t thread;
    /* Neither end may block: a full pipe already holds a wake-up. */
    if (pipe(wakeupPipe) < 0 || fcntl(wakeupPipe[0], F_SETFL, O_NONBLOCK) < 0 ||
        fcntl(wakeupPipe[1], F_SETFL, O_NONBLOCK) < 0 ||
        pthread_create(&thread, NULL, acceptingThread, &listener) != 0) {
        puts("Could not start acceptance thread\nServer Shutdown");
        close(listener);
        return 2;
    }

    serviceLoop();

    /* The loop ends only when accepting failed, the thread with it. Shortcut:
     * clients are left to the end of the process; no "Press any key" pause. */
    pthread_join(thread, NULL);
    close(listener);
    puts("Server Shutdown");
    return 1; /* 1 after a normal end, as the server has always ended */
}
