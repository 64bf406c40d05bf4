// The POSIX layer's failures: what each errno value means to the programs,
// and the calling thread's last failure.
#pragma once

#include "platform/platform.h"

// The kind of an errno value (see SocketError).
SocketError posixErrorKind(int error);
// Records a failed call's errno as the thread's last failure, for
// lastSocketError and describeLastError; returns kSocketError.
int failWith(int error);
// The same for a failure of the resolver, given by getaddrinfo's own code.
int failWithResolverCode(int code);
