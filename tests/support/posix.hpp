#pragma once
// Small POSIX helpers shared by the stand-in service and the process runner. Descriptors are owned
// by the product's own FileDescriptor. Where Linux has a call that macOS lacks, the one function
// here that needs it holds both forms.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fd.hpp"

namespace tolvex::testing {

inline std::system_error os_error(const std::string& what, int errnum = errno) {
  return std::system_error(errnum, std::generic_category(), what);
}

// Writing to a pipe or socket whose reader is gone raises SIGPIPE, which would end the whole test
// process. While this lives, the calling thread has SIGPIPE blocked (the write fails with EPIPE
// instead); a SIGPIPE raised meanwhile is discarded before the old mask comes back. A write's
// SIGPIPE is pending on the thread that wrote, so sigwait takes it at once.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;
  ~ScopedSigpipeBlock() {
    if (was_blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      int taken = 0;
      sigwait(&set, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool was_blocked_ = false;
};

// Descriptors are closed on exec, so no child a test starts inherits them. macOS has no flag to
// ask for that at creation; there it is set just after, which a test's own threads tolerate.
inline void close_on_exec(int fd) {
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw os_error("fcntl(FD_CLOEXEC)");
}

inline void cloexec_pipe(int ends[2]) {
#ifdef __linux__
  if (::pipe2(ends, O_CLOEXEC) != 0) throw os_error("pipe2");
#else
  if (::pipe(ends) != 0) throw os_error("pipe");
  close_on_exec(ends[0]);
  close_on_exec(ends[1]);
#endif
}

// An IPv4 TCP socket; empty, with errno telling why, when it cannot be had.
inline FileDescriptor tcp_socket(bool nonblocking = false) {
#ifdef __linux__
  return FileDescriptor(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
#else
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  close_on_exec(fd.get());
  if (fd && nonblocking) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
#endif
}

// The next connection on a listening socket, blocking whatever the listener is (as on Linux:
// elsewhere an accepted socket inherits O_NONBLOCK); -1 with errno when there is none.
inline int accept_connection(int listener) {
#ifdef __linux__
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    close_on_exec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
#endif
}

// send() that fails with EPIPE instead of raising SIGPIPE when the peer has gone.
inline ssize_t send_some(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(fd, data, size, 0);
#endif
}

}  // namespace tolvex::testing
