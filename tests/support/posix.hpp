#pragma once
// Small POSIX helpers shared by the stand-in service and the process runner. Descriptors are owned
// by the product's own FileDescriptor.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "core/fd.hpp"

namespace tolvex::testing {

inline std::system_error os_error(const std::string& what, int errnum = errno) {
  return std::system_error(errnum, std::generic_category(), what);
}

// Writing to a pipe or socket whose reader is gone raises SIGPIPE, which would end the whole test
// process. While this lives, the calling thread has SIGPIPE blocked (the write fails with EPIPE
// instead); a SIGPIPE raised meanwhile is discarded before the old mask comes back.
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
      const timespec no_wait{};
      while (sigtimedwait(&set, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool was_blocked_ = false;
};

}  // namespace tolvex::testing
