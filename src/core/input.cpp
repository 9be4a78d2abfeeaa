#include "core/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/output.hpp"

namespace tolvex {

namespace {

// Darwin's poll reports a hang-up only to a caller that asks for input (and then reports input
// that waits at once, too): so the wait asks for nothing, which still wakes for a hang-up
// elsewhere, and the look after it asks for input and takes only the hang-up from the answer.
Readiness wait_for_end(int fd, int timeout_ms) {
  pollfd p{fd, 0, 0};
  if (timeout_ms != 0 && ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLNVAL) != 0) {
    return {.invalid = true};
  }
  p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  // An error is an end too, for a reader that cannot read: nothing more will come.
  return {.hung_up = (p.revents & (POLLHUP | POLLERR)) != 0,
          .invalid = (p.revents & POLLNVAL) != 0};
}

}  // namespace

Readiness wait_for_input(int fd, int timeout_ms, bool input) {
  if (!input) return wait_for_end(fd, timeout_ms);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  Readiness seen;
  // An error is left for the read to report.
  seen.readable = (p.revents & (POLLIN | POLLERR)) != 0;
  seen.hung_up = (p.revents & POLLHUP) != 0;
  seen.invalid = (p.revents & POLLNVAL) != 0;
  return seen;
}

namespace {

constexpr std::size_t relay_chunk = 64 * 1024;

// Waits until `fd` can be read; false when even select cannot watch it.
bool wait_readable_by_select(int fd) {
  while (true) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (::select(fd + 1, &readable, nullptr, nullptr, nullptr) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

struct WatchableInput::Relay {
  int from = -1;
  int to = -1;                 // the pipe's write end, closed by the thread when it ends
  std::atomic<int> errnum{0};  // why reading `from` failed
  char buffer[relay_chunk];

  // The thread's body: nothing in it allocates or throws.
  void run() noexcept {
    while (true) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n > 0) {
        if (!output::write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable_by_select(from)) continue;
      errnum = errno;
      break;
    }
    ::close(to);
  }
};

WatchableInput::~WatchableInput() {
  // Closing the read end ends a thread that is writing; one waiting for input ends with the
  // process.
  if (relay_ != nullptr && fd_ >= 0) ::close(fd_);
}

Result<WatchableInput> WatchableInput::of(int fd) {
  if (!wait_for_input(fd, 0).invalid) return WatchableInput(fd, nullptr);
  int ends[2];
  if (::pipe(ends) != 0) {
    return std::unexpected(Error::last_os().context("could not watch standard input"));
  }
  for (const int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  auto relay = std::make_shared<Relay>();
  relay->from = fd;
  relay->to = ends[1];
  try {
    std::thread([relay] { relay->run(); }).detach();
  } catch (const std::system_error& error) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(
        Error::os(error.code().value()).context("could not watch standard input"));
  }
  return WatchableInput(ends[0], std::move(relay));
}

std::optional<Error> WatchableInput::relay_failure() const {
  if (relay_ == nullptr) return std::nullopt;
  const int errnum = relay_->errnum.load();
  if (errnum == 0) return std::nullopt;
  return Error::os(errnum);
}

bool WatchableInput::take_line_read_ahead(const std::function<bool(std::string_view)>&) const {
  return false;
}

}  // namespace tolvex
