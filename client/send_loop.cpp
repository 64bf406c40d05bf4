// The client's input and send loop: typed lines go out as message frames.
#include <cstring>

#include "client/client.h"
#include "common/byte_order.h"
#include "common/protocol.h"

namespace {

// A client with no server fails every send for the same reason: say why
// once, and again only when the reason changes.
FailureMemory gSendFailure;

// Whether the server has gone: the connection has been reset, most often
// by the frame sent after its FIN. Every frame after that is reported
// without being handed over.
bool gServerGone = false;

// Whether sends made since the last flush may still be held. Each frame is
// handed over with more to follow, so that the lines of a piped file read
// together leave together, in full segments, instead of one header and
// one body segment each; nothing handed over may wait for a line that is
// yet to be typed, nor for a reset that only its bytes draw.
bool gSendsHeld = false;

void flushHeldSends(SocketHandle connectionSocket) {
    if (gSendsHeld) {
        platform().flushSends(connectionSocket);
        gSendsHeld = false;
    }
}

void reportSendFailure(const char* reason = nullptr) {
    writeLine("Send Failed!");
    reportFailure("send to the server", &gSendFailure, reason);
}

// A send of this frame failed: a lost connection means the server has gone.
// The kind is read before the report, whose output may make calls of its own.
void reportFailedSend(int* failed) {
    gServerGone = gConnectionMade && platform().lastSocketError() == SocketError::ConnectionLost;
    reportSendFailure();
    ++*failed;
}

void sendFrame(SocketHandle connectionSocket, const char* text, uint32_t length) {
    const Platform& pf = platform();
    // The server never sends anything, so a look at the connection is the
    // only way to learn that it has gone. A FIN alone is no departure: a
    // receiver that only shut down its sending side still reads every
    // frame. A reset is: the server reads no more.
    bool doneSending = false;
    if (gConnectionMade && !gServerGone) {
        const PeerState peer = pf.peerState(connectionSocket, 0);
        gServerGone = peer == PeerState::Gone;
        doneSending = peer == PeerState::DoneSending;
    }
    if (gServerGone) {
        reportSendFailure();
        reportSendFailure();
        return;
    }
    unsigned char header[kFrameHeaderSize];
    encodeFrameHeader(length, header);
    // The body goes out even when the header did not: each send is reported
    // on its own and nothing is sent twice. Its length is read back from the
    // header, so the body is exactly as long as the server will be told.
    int failed = 0;
    if (pf.sendAll(connectionSocket, header, kFrameHeaderSize, Sending::MoreFollows) == kSocketError) {
        reportFailedSend(&failed);
    }
    // After a reset the body could only fail too, for a second reason.
    if (!gServerGone &&
        pf.sendAll(connectionSocket, text, static_cast<int>(decodeFrameHeader(header)), Sending::MoreFollows) ==
            kSocketError) {
        reportFailedSend(&failed);
    }
    gSendsHeld = true;
    // After a FIN, the peer may have closed: then this frame draws a reset,
    // which comes back at once. Only then is it waited for, briefly.
    if (doneSending && !gServerGone) {
        flushHeldSends(connectionSocket);
        gServerGone = pf.peerState(connectionSocket, kResetWaitMilliseconds) == PeerState::Gone;
    }
    // The frame that drew the reset is lost, header and body, like every
    // frame after it: two lines, as a frame that could not be sent prints.
    if (gServerGone) {
        for (; failed < 2; ++failed) {
            reportSendFailure();
        }
    }
}

}  // namespace

void runInputAndSendLoop(SocketHandle connectionSocket) {
    writeLine("Input text to send and press Enter\nType 'quit' to exit");
    gSendFailure.last[0] = '\0';
    gServerGone = false;
    gSendsHeld = false;
    char line[kMessageBufferSize] = {};
    bool atLineStart = true;   // the next piece read begins a line
    bool skippingRest = false;  // the line's text ended at a zero byte
    for (;;) {
        // Held sends end at the close, or here, when no line is at hand.
        if (!platform().lineAtHand(sizeof line)) {
            flushHeldSends(connectionSocket);
        }
        bool lineEnded;
        const int stored = platform().readLine(line, sizeof line, &lineEnded);
        if (stored < 0) {
            return;  // end of input ends the session as "quit" does
        }
        const bool startsLine = atLineStart;
        atLineStart = lineEnded;
        // Only a line that is exactly "quit" ends the session, never the
        // tail of a line too long for one frame. Five bytes: the zero behind
        // the word is compared too, so "quitter" is sent like any line.
        if (startsLine && memcmp(line, "quit", 5) == 0) {
            return;
        }
        if (skippingRest) {
            skippingRest = !lineEnded;
            continue;
        }
        // A line's text is what comes before its first zero byte. A longer
        // line goes out whole, as consecutive frames of at most 4095 bytes.
        const size_t length = strlen(line);
        if (length < static_cast<size_t>(stored) && !lineEnded) {
            skippingRest = true;
        }
        // Only the first piece of a line may be empty (an empty line); a
        // later one is empty only when the text ended right at the split,
        // and the line has then been sent whole already.
        if (length == 0 && !startsLine) {
            continue;
        }
        sendFrame(connectionSocket, line, static_cast<uint32_t>(length));
    }
}
