#pragma once

// The main thread's work between start-up and shutdown: polls the registered
// clients without waiting, prints each complete frame and reports each client
// that leaves, until gQuitFlag is set.
void runServiceLoop();
