// The client's entry point.
#include "client/client.h"

#ifdef LUMBRANO_LINE_EDITOR
#include "platform/posix/line_editor.h"
#endif

int main() {
#ifdef LUMBRANO_LINE_EDITOR
    // Only this program edits its lines: the library it needs stays out
    // of the server and the tests.
    installLineEditor();
#endif
    return runClient();
}
