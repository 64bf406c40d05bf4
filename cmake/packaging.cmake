# The packages: cpack -G DEB (Linux) or cpack -G ZIP (Windows) in a build
# folder; bash scripts/release.sh makes every one of them at once.
#
# The Debian package names a maintainer, and that is whoever builds and
# hands it out, so none is made up here: configure with
# -DLUMBRANO_MAINTAINER="Your Name <you@example.org>" first.
set(LUMBRANO_MAINTAINER "" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\": the packager's own")

# What Debian asks of every package's documentation folder: who holds the
# copyright and on what terms, and a changelog, compressed.
if(NOT WIN32)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog.in changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${LUMBRANO_DOC_DESTINATION})
endif()

set(CPACK_PACKAGE_NAME lumbrano)
set(CPACK_PACKAGE_VENDOR "Lumbrano")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
file(READ ${CMAKE_CURRENT_LIST_DIR}/../packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# lumbrano-check is a Python 3 script, which any processor's python3 runs;
# it makes its loopback with ip.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3:any)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS iproute2)
if(LUMBRANO_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${LUMBRANO_MAINTAINER}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/reproducible-staging.cmake)
# Checked when cpack runs, so that a ZIP or a plain build needs no maintainer.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)

# A cross-built package is for the processor it was built for, not for
# this machine's, and its libraries are looked up among that processor's.
set(LUMBRANO_DEBIAN_ARCHITECTURES
    aarch64-linux-gnu=arm64 arm-linux-gnueabi=armel i686-linux-gnu=i386 s390x-linux-gnu=s390x)
set(LUMBRANO_DEBIAN_ARCHITECTURE "")
foreach(entry ${LUMBRANO_DEBIAN_ARCHITECTURES})
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 triple)
  if(CMAKE_CROSSCOMPILING AND "${triple}" STREQUAL "${LUMBRANO_TRIPLE}")
    list(GET entry 1 LUMBRANO_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LUMBRANO_DEBIAN_ARCHITECTURE})
  endif()
endforeach()
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
  if(NOT CPACK_PACKAGE_CONTACT)
    message(FATAL_ERROR \"The Debian package needs a maintainer: configure with \"
                        \"-DLUMBRANO_MAINTAINER=\\\"Your Name <you@example.org>\\\"\")
  endif()
  if(NOT \"${LUMBRANO_DEBIAN_ARCHITECTURE}\" STREQUAL \"\" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    set(ENV{DEB_HOST_ARCH} \"${LUMBRANO_DEBIAN_ARCHITECTURE}\")
    set(LUMBRANO_SYSROOT \"${LUMBRANO_SYSROOT}\")
    set(LUMBRANO_PROGRAMS \"$<TARGET_FILE:server>;$<TARGET_FILE:client>\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/cross-depends.cmake\")
  endif()
endif()
")

# The library dependencies are worked out where Debian's tool for it is
# installed; without it the package states none.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME lumbrano-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)
