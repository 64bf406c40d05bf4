// The client's parts, shared by client.cpp, send_loop.cpp and the tests.
#pragma once

#include "platform/platform.h"

// Whether startupClient's connection attempt succeeded.
extern bool gConnectionMade;

// Starts the sockets library and connects to the server. Returns the socket,
// connected or not ("Error connecting to server!" does not fail start-up),
// or -1 after printing why start-up failed.
SocketHandle startupClient(unsigned short port, const char* hostName);
// Closes the socket (none after a failed start-up), cleans up the sockets
// library, "Client Shutdown".
void shutdownClient(SocketHandle connectionSocket);
// Reads lines from standard input and sends each as frames, until the line
// "quit" or the end of input.
void runInputAndSendLoop(SocketHandle connectionSocket);
// The whole program; returns its exit status.
int runClient();
