#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvex::mcp {

// Splits what a file descriptor delivers into lines of any length. Reads with read(2) straight
// into one buffer that grows to the longest line seen, and looks at each byte once.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its '\n'; at the end of input the bytes left, if any. nullopt once
  // nothing is left. The view stays valid until the next call.
  Result<std::optional<std::string_view>> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t begin_ = 0;    // start of the unread line
  std::size_t scanned_ = 0;  // bytes before this hold no '\n' of the unread line
  std::size_t end_ = 0;      // bytes filled
  bool at_end_ = false;
};

}  // namespace tolvex::mcp
