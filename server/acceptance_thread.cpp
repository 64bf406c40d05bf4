// The acceptance thread: takes each new connection, announces it and registers it.
#include "server/acceptance_thread.h"

#include <cstdio>

#include "server/registry.h"

void acceptingThreadProcedure(void* listeningSocketAddress) {
    const SocketHandle listeningSocket = *static_cast<const SocketHandle*>(listeningSocketAddress);
    const Platform& pf = platform();
    for (;;) {
        SocketHandle client = pf.acceptConnection(listeningSocket);
        if (client == kInvalidSocket) {
            // The flag is already set when shutdown stopped us on purpose:
            // then nothing has failed and there is nothing to report.
            if (!gQuitFlag.load()) {
                writeLine("Accept Failed!");
                reportFailure("accept a connection");
            }
            gQuitFlag.store(true);
            pf.raiseWakeup(gWakeupHandle);
            return;
        }
        // Announced before it is registered: once registered the service
        // loop may print its first message at any moment, and that must not
        // come before the line saying who connected.
        char line[48];
        int length = snprintf(line, sizeof line, "client on %d connected\n", client);
        pf.writeOutput(line, static_cast<size_t>(length));

        if (registerClient(client)) {
            pf.raiseWakeup(gWakeupHandle);
        } else {
            // Nobody would ever read it: close it rather than let its sender
            // believe it is heard and let such connections use up descriptors.
            // Its end is reported before the close, since after the close
            // the next connection may be given the same number.
            length = snprintf(line, sizeof line, "client on %d disconnected\n", client);
            pf.writeOutput(line, static_cast<size_t>(length));
            pf.closeSocket(client);
        }
    }
}
