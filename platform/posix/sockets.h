// What the POSIX console needs of the POSIX sockets: sends held for what follows.
#pragma once

// The client's connection may hold what it was given to send (MSG_MORE),
// so that the lines of input read together leave in full segments instead
// of one header and one body segment per line. This sends it all now. The
// console calls it before the program waits for input, so that nothing
// handed over waits for the next line typed. Harmless when nothing is held.
void nativeReleaseHeldSends();
