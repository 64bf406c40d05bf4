// The POSIX layer's failures: the calling thread's last one (errors.cpp).
#pragma once

#include "platform/platform.h"

// Records a failed call's errno as the thread's last failure, for
// lastSocketError and describeLastError; returns kSocketError.
int failWith(int error);
// The resolver's codes (getaddrinfo's EAI_...), moved below every errno
// value: failWith(kResolverCodes + code). They are negative on some systems
// (glibc) and positive on others, and must not be read as errno values:
// EAI_AGAIN would say "No such process".
constexpr int kResolverCodes = -0x40000000;
