#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

// A failure: a message and the causes beneath it, outermost first.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's description of errnum, as "<text> (os error N)".
  static Error os(int errnum);
  // Same, for the current errno.
  static Error last_os();

  // Wraps this failure under a message that says what was being done.
  Error context(std::string message) &&;

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ", as shown to people.
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace tolvex
