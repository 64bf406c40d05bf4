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

// The server never sends anything, so a look at the connection is the only
// way to learn that it has gone. A FIN alone is no departure: a receiver
// that only shut down its sending side (ncat -l </dev/null, the labs' way
// to watch the bytes) still reads every frame. A reset is: the server reads
// no more. A server that has closed answers the first frame sent after its
// FIN with a reset, back on the loopback at once; one that only stopped
// sending never does. So after the first frame that found the FIN the
// client waits for that reset, briefly and once per connection; from then
// on it only looks, and a receiver that stopped sending costs one wait, not
// one per line.
constexpr int kResetWaitMilliseconds = 50;
bool gResetWaited = false;

// Whether the last body was handed over with more to follow, and may still
// be held with its header. While the next line is at hand each body is, so
// that the lines of a piped file read together leave together, in full
// segments, instead of one segment each; nothing may wait for a line that
// is yet to be typed, nor for a reset that only its bytes draw.
bool gSendsHeld = false;

void letHeldSendsGo(SocketHandle connectionSocket) {
    if (gSendsHeld && !gServerGone) {
        sendAll(connectionSocket, "", 0, Sending::Now);
        gSendsHeld = false;
    }
}

// The look after that frame, waiting up to `milliseconds` for the reset.
// Even without a wait, on the loopback a closed peer's reset has mostly come
// back before the send returned.
PeerState waitForReset(SocketHandle connectionSocket, int milliseconds) {
    PeerState peer = peerState(connectionSocket);
    for (int waited = 0; peer == PeerState::DoneSending && waited < milliseconds; ++waited) {
        sleepMilliseconds(1);
        peer = peerState(connectionSocket);
    }
    return peer;
}

void reportSendFailure(const char* reason = nullptr) {
    writeLine("Send Failed!");
    reportFailure("send to the server", &gSendFailure, reason);
}

// A send of this frame failed: a lost connection means the server has gone.
// The kind is read before the report, whose output may make calls of its own.
void reportFailedSend(int* failed) {
    gServerGone = gConnectionMade && lastSocketError() == SocketError::ConnectionLost;
    reportSendFailure();
    ++*failed;
}

// moreAtHand: the next line has been read already, and its frame follows.
void sendFrame(SocketHandle connectionSocket, const char* text, uint32_t length, bool moreAtHand) {
    bool doneSending = false;
    if (gConnectionMade && !gServerGone) {
        const PeerState peer = peerState(connectionSocket);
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
    // The header waits for its body where the system can hold it, and the
    // two leave in one segment.
    const Sending body = moreAtHand && !doneSending ? Sending::MoreFollows : Sending::Now;
    int failed = 0;
    if (sendAll(connectionSocket, header, kFrameHeaderSize, Sending::MoreFollows) == kSocketError) {
        reportFailedSend(&failed);
    }
    // After a reset the body could only fail too, for a second reason.
    if (!gServerGone &&
        sendAll(connectionSocket, text, static_cast<int>(decodeFrameHeader(header)), body) == kSocketError) {
        reportFailedSend(&failed);
    }
    gSendsHeld = body == Sending::MoreFollows;
    if (doneSending && !gServerGone) {
        gServerGone = waitForReset(connectionSocket, gResetWaited ? 0 : kResetWaitMilliseconds) == PeerState::Gone;
        gResetWaited = true;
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
    gResetWaited = false;
    gSendsHeld = false;
    char line[kMessageBufferSize] = {};
    bool atLineStart = true;   // the next piece read begins a line
    bool skippingRest = false;  // the line's text ended at a zero byte
    bool moreAtHand = false;
    for (;;) {
        // Held sends end at the close, or here, when no line is at hand.
        if (!moreAtHand) {
            letHeldSendsGo(connectionSocket);
        }
        bool lineEnded;
        const int stored = readLine(line, sizeof line, &lineEnded, &moreAtHand);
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
        sendFrame(connectionSocket, line, static_cast<uint32_t>(length), moreAtHand);
    }
}
