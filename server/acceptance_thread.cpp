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
            }
            gQuitFlag.store(true);
            pf.raiseWakeup(wakeupHandle);
            return;
        }
        pf.lockMutex(mutexHandle);
        const bool registered = registryAdd(&masterSet, client);
        pf.unlockMutex(mutexHandle);
        pf.raiseWakeup(wakeupHandle);

        char line[48];
        int length = snprintf(line, sizeof line, "client on %d connected\n", client);
        pf.writeOutput(line, static_cast<size_t>(length));
        if (!registered) {
            // Nobody would ever read it: close it rather than let its sender
            // believe it is heard and let such connections use up descriptors.
            pf.closeSocket(client);
        }
    }
}
