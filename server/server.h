#pragma once

// The whole server program; returns its exit status.
int runServer();
