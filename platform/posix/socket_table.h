// The table of the sockets the POSIX layer has handed out and not closed,
// which stands in for the clean-up of the Windows sockets library.
#pragma once

// Adds fd to the table and returns it.
int trackSocket(int fd);
// True when fd was a socket of ours still open, which the caller now owns
// and closes; it has left the table.
bool untrackSocket(int fd);
// Closes every socket still in the table.
void closeTrackedSockets();
