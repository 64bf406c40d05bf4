// The client's entry point.
#include "client/client.h"

int main() {
    return runClient();
}
