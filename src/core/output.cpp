#include "core/output.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvex::output {

namespace {

// Whether a write that failed with errno may be tried again: after a signal, or on a stream the
// parent left non-blocking once it takes more, so that nothing is lost and a frame is never cut.
bool may_retry(int fd) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes, {});
}

bool write_all(int fd, std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    const int count = first.empty() ? 1 : 2;
    const ssize_t n = ::writev(fd, first.empty() ? pieces + 1 : pieces, count);
    if (n < 0) {
      if (may_retry(fd)) continue;
      return false;
    }
    auto written = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(written, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(written - from_first);
  }
  return true;
}

Status out(std::string_view bytes) {
  if (write_all(STDOUT_FILENO, bytes) || errno == EPIPE) return {};
  return std::unexpected(Error::last_os().context("writing standard output"));
}
void err(std::string_view bytes) {
  write_all(STDERR_FILENO, bytes);
}

StderrColour::StderrColour() : on_(::isatty(STDERR_FILENO) == 1) {}
StderrColour::~StderrColour() = default;

}  // namespace tolvex::output
