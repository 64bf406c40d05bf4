# Toolchain file: 64-bit Arm Linux, with Debian's g++-aarch64-linux-gnu; runs here under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LUMBRANO_TRIPLE aarch64-linux-gnu)
set(LUMBRANO_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
