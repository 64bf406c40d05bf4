# Shared part of the Linux cross toolchain files (cmake/<triple>.cmake):
# Debian's cross compiler for LUMBRANO_TRIPLE, its libraries under
# /usr/<triple>, and an emulator that runs the results here, which ctest
# puts in front of the unit tests and the end-to-end modules in front of
# the programs (RUNNER).
#
# GoogleTest is not packaged built for other processors: configure with
# -DCMAKE_PREFIX_PATH=<a GoogleTest built with this same file>, as
# scripts/test-processor.sh does.
set(CMAKE_SYSTEM_NAME Linux)
find_program(LUMBRANO_CROSS_CXX NAMES ${LUMBRANO_TRIPLE}-g++ ${LUMBRANO_TRIPLE}-g++-12)
if(NOT LUMBRANO_CROSS_CXX)
  message(FATAL_ERROR "No cross compiler ${LUMBRANO_TRIPLE}-g++ found "
                      "(Debian's package g++-${LUMBRANO_TRIPLE})")
endif()
set(CMAKE_CXX_COMPILER ${LUMBRANO_CROSS_CXX})
find_program(LUMBRANO_CROSS_CC NAMES ${LUMBRANO_TRIPLE}-gcc ${LUMBRANO_TRIPLE}-gcc-12)
if(LUMBRANO_CROSS_CC)
  set(CMAKE_C_COMPILER ${LUMBRANO_CROSS_CC})
endif()
set(LUMBRANO_SYSROOT /usr/${LUMBRANO_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${LUMBRANO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The cross-built GoogleTest lives outside the root: look for packages
# in both.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMBRANO_EMULATOR})
endif()
