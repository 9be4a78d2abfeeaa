#include "mcp/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvex::mcp {
namespace {

constexpr std::size_t initial_size = 64 * 1024;

}  // namespace

std::optional<Line> LineReader::take() {
  if (const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_)) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_.data());
    Line line{std::string_view(buffer_.data() + begin_, at - begin_), dropping_};
    line.too_long = line.too_long || line.text.size() > max_line_;
    if (line.too_long) line.text = {};
    begin_ = scanned_ = at + 1;
    dropping_ = false;
    return line;
  }
  scanned_ = end_;
  if (at_end_) {
    if (begin_ == end_ && !dropping_) return std::nullopt;
    Line rest{std::string_view(buffer_.data() + begin_, end_ - begin_), dropping_};
    rest.too_long = rest.too_long || rest.text.size() > max_line_;
    if (rest.too_long) rest.text = {};
    begin_ = end_;
    dropping_ = false;
    return rest;
  }
  // Past the limit the line's bytes are let go as they come; only its end is looked for.
  if (dropping_ || end_ - begin_ > max_line_) {
    dropping_ = true;
    begin_ = scanned_ = end_;
  }
  return std::nullopt;
}

Result<bool> LineReader::read_once() {
  if (at_end_) return true;
  // Make room: move the unread line to the front, and grow only when it fills the buffer.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    buffer_.resize(
        std::min(std::max(initial_size, buffer_.size() * 2), max_line_ + 1 + initial_size));
  }
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(Error::last_os());
  }
}

Status LineReader::fill() {
  TOLVEX_TRY(read_once());
  return {};
}

Result<std::optional<Line>> LineReader::next() {
  while (true) {
    if (auto line = take()) return line;
    if (at_end_) return std::nullopt;
    TOLVEX_TRY_ASSIGN(const bool got, read_once());
    if (!got) {
      // A descriptor the parent left non-blocking: wait for input rather than fail.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(Error::last_os());
    }
  }
}

}  // namespace tolvex::mcp
