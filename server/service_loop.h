// The service loop's entry point.
#pragma once

// The main thread's work between start-up and shutdown: polls the registered
// clients, prints each complete frame and reports each client that leaves,
// until gQuitFlag is set: the server's event loop. When nothing is ready it
// blocks in the poll until a client is readable or the acceptance thread
// notifies gWakeupHandle. Stopped because accepting failed, it then prints
// the whole frames that had arrived and reads what was waiting, so that
// the shutdown's close of each client is an orderly one.
void runServiceLoop();
