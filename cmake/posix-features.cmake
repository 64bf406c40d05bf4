# Which of the faster or simpler calls beyond POSIX.1-2008 this system has,
# told by compiling against its headers, not by its name. Each found one is
# a definition LUMBRANO_HAVE_<NAME> for the POSIX layer, whose helpers in
# platform/posix/compat.cpp have a POSIX.1-2008 form for each that is missing:
#   EVENTFD       one descriptor as the wake-up (else a self-pipe)
#   ACCEPT4       accepted connections closed on exec at once (else accept
#                 and then FD_CLOEXEC)
#   SOCK_CLOEXEC  the same for sockets opened (else socket and FD_CLOEXEC)
#   MSG_NOSIGNAL  a send to a peer that has gone gives EPIPE, not SIGPIPE
#   SO_NOSIGPIPE  the same, set once per socket (macOS, the BSDs); with
#                 neither, SIGPIPE is blocked in the sending thread around
#                 the send, so that standard output keeps its default
#   MSG_DONTWAIT  a receive that never waits (else a zero-time poll first)
#   MSG_MORE      a frame's header held until its body follows, and the
#                 bodies while the next line is at hand, so that lines read
#                 together leave together (else each send is a segment of
#                 its own)
#
# LUMBRANO_POSIX_2008=ON finds none of them, so that a Linux machine builds
# and tests the forms that macOS and the BSDs take.
include(CheckCXXSymbolExists)

option(LUMBRANO_POSIX_2008 "Use only POSIX.1-2008 calls in the POSIX layer, even where more exist" OFF)

set(LUMBRANO_POSIX_FEATURES)
if(NOT LUMBRANO_POSIX_2008)
  check_cxx_symbol_exists(eventfd sys/eventfd.h LUMBRANO_HAVE_EVENTFD)
  check_cxx_symbol_exists(accept4 sys/socket.h LUMBRANO_HAVE_ACCEPT4)
  check_cxx_symbol_exists(SOCK_CLOEXEC sys/socket.h LUMBRANO_HAVE_SOCK_CLOEXEC)
  check_cxx_symbol_exists(MSG_NOSIGNAL sys/socket.h LUMBRANO_HAVE_MSG_NOSIGNAL)
  check_cxx_symbol_exists(SO_NOSIGPIPE sys/socket.h LUMBRANO_HAVE_SO_NOSIGPIPE)
  check_cxx_symbol_exists(MSG_DONTWAIT sys/socket.h LUMBRANO_HAVE_MSG_DONTWAIT)
  check_cxx_symbol_exists(MSG_MORE sys/socket.h LUMBRANO_HAVE_MSG_MORE)
  foreach(feature EVENTFD ACCEPT4 SOCK_CLOEXEC MSG_NOSIGNAL SO_NOSIGPIPE MSG_DONTWAIT MSG_MORE)
    if(LUMBRANO_HAVE_${feature})
      list(APPEND LUMBRANO_POSIX_FEATURES LUMBRANO_HAVE_${feature})
    endif()
  endforeach()
endif()
