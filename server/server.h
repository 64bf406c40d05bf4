// The server program's entry, for main and the tests.
#pragma once

// The whole server program; returns its exit status.
int runServer();
