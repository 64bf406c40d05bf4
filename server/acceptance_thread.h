// The acceptance thread's entry point.
#pragma once

// The acceptance thread's body. Its argument is the address of main's
// listening-socket variable, read once at start. Ends only when accepting fails.
void acceptingThreadProcedure(void* listeningSocketAddress);
