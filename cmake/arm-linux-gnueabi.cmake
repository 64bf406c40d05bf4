# Toolchain file: 32-bit Arm Linux (Debian's armel: ARMv5, no 64-bit atomic
# instructions), with g++-arm-linux-gnueabi; runs here under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LUMBRANO_TRIPLE arm-linux-gnueabi)
set(LUMBRANO_EMULATOR qemu-arm -L /usr/arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
