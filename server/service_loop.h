// The service loop's entry point.
#pragma once

// The main thread's work between start-up and shutdown: polls the registered
// clients, prints each complete frame and reports each client that leaves,
// until gQuitFlag is set. When nothing is ready it rests in the poll until a
// client is readable or the acceptance thread raises gWakeupHandle.
void runServiceLoop();
