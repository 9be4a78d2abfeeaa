#pragma once
// A TCP socket on 127.0.0.1, at a port the system picks: what every stand-in, fake peer and
// refusing port starts from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "posix.hpp"

namespace tolvex::testing {

struct LoopbackSocket {
  FileDescriptor fd;
  std::uint16_t port = 0;
};

// Bound and, when `backlog` is above 0, listening; only bound it refuses every connection.
// `flags` go to socket() beside SOCK_CLOEXEC (SOCK_NONBLOCK, say). Throws when it cannot be had.
inline LoopbackSocket bind_loopback(int backlog, int flags = 0) {
  LoopbackSocket bound{FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0))};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!bound.fd ||
      ::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(bound.fd.get(), backlog) != 0) ||
      ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw os_error("binding 127.0.0.1");
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

}  // namespace tolvex::testing
