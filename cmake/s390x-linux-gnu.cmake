# Toolchain file: IBM Z Linux, big-endian, with Debian's g++-s390x-linux-gnu; runs here under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(LUMBRANO_TRIPLE s390x-linux-gnu)
set(LUMBRANO_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
