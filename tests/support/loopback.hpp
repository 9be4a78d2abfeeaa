#pragma once
// TCP sockets on 127.0.0.1: one bound at a port the system picks (what fake peers and refusing
// ports start from), or one connected to a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "posix.hpp"

namespace tolvex::testing {

struct LoopbackSocket {
  FileDescriptor fd;
  std::uint16_t port = 0;
};

// Bound and, when `backlog` is above 0, listening; only bound it refuses every connection.
// Throws when it cannot be had.
inline LoopbackSocket bind_loopback(int backlog, bool nonblocking = false) {
  LoopbackSocket bound{tcp_socket(nonblocking)};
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

// Connected to 127.0.0.1:`port`; empty, with errno telling why, when the connection failed.
inline FileDescriptor connect_loopback(std::uint16_t port) {
  FileDescriptor fd = tcp_socket();
  if (!fd) throw os_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

}  // namespace tolvex::testing
