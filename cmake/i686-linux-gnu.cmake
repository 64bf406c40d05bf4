# Toolchain file: 32-bit x86 Linux, with Debian's g++-i686-linux-gnu. An
# x86-64 processor runs it natively; the programs are started through the
# 32-bit loader of the cross libraries, since this machine has no 32-bit
# system libraries of its own (and Debian's qemu-i386 can hang in a thread
# start on some kernels).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LUMBRANO_TRIPLE i686-linux-gnu)
set(LUMBRANO_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
