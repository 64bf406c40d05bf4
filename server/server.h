#pragma once

#include "platform/platform.h"

extern ThreadHandle threadHandle;

// Starts the sockets library and opens a socket listening on the port on
// every interface. Prints "Server Started", or its failure and returns -1.
SocketHandle startupServerForListening(unsigned short port);
// Ends the acceptance thread, closes what start-up opened, "Server Shutdown".
void shutdownServer(SocketHandle listeningSocket);
// The whole program; returns its exit status.
int runServer();
