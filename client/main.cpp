#include "client/client.h"

int main() {
    return runClient();
}
