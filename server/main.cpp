// The server's entry point.
#include "server/server.h"

int main() {
    return runServer();
}
