#include "mcp/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvex::mcp {
namespace {

constexpr std::size_t initial_size = 64 * 1024;

}  // namespace

Result<std::optional<std::string_view>> LineReader::next() {
  while (true) {
    if (const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_.data());
      const std::string_view line(buffer_.data() + begin_, at - begin_);
      begin_ = scanned_ = at + 1;
      return line;
    }
    scanned_ = end_;
    if (at_end_) {
      if (begin_ == end_) return std::nullopt;
      const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return rest;
    }
    // Make room: move the unread line to the front, and grow only when it fills the buffer.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.empty() ? initial_size : buffer_.size() * 2);
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }
    if (n == 0) {
      at_end_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace tolvex::mcp
