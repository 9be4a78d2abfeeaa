#pragma once
#include <cstddef>
#include <string_view>

#include "core/error.hpp"

// Unbuffered writes to the standard streams. SIGPIPE is ignored, so a closed pipe cannot end the
// process.
namespace tolvex::output {

// Writes a command's output to standard output. Output that cannot be written fails the command,
// except where the reader has gone (a closed pipe): it asked for no more, and says nothing.
[[nodiscard]] Status out(std::string_view bytes);
// Writes to standard error; a failed write is ignored, since there is nowhere left to report it.
void err(std::string_view bytes);
// Writes all of `bytes` to `fd`; false when the stream refused them, with errno (on Windows the
// last error) saying why.
bool write_all(int fd, std::string_view bytes);
// Writes all of `first` and then all of `second` as one run of bytes, without joining them first
// (one writev while the stream takes everything at once). Nothing else may write to `fd` meanwhile.
bool write_all(int fd, std::string_view first, std::string_view second);

// The length of the longest beginning of `bytes` that holds at most `limit` bytes and does not
// end inside a UTF-8 sequence, for writing text in pieces that each convert whole; `limit` when
// the bytes there are not UTF-8 (each of those becomes U+FFFD wherever it is cut). A piece of n
// bytes is at most n UTF-16 units.
constexpr std::size_t piece_length(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes.size();
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) != 0x80 ? end : limit;
}

// Whether standard error shows colour while this lives: a terminal on Unix; on Windows a console
// whose virtual-terminal processing could be turned on, and is turned back off afterwards.
class StderrColour {
 public:
  StderrColour();
  ~StderrColour();
  StderrColour(const StderrColour&) = delete;
  StderrColour& operator=(const StderrColour&) = delete;
  bool on() const { return on_; }

 private:
  bool on_ = false;
  [[maybe_unused]] unsigned long restore_ = 0;  // Windows: the console mode to put back
};

}  // namespace tolvex::output
