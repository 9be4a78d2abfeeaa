#pragma once
// Runs programs for black-box tests: exact arguments and environment, piped standard streams,
// and optionally a pseudo-terminal as standard error.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/posix.hpp"

namespace tolvex::testing {

struct RunResult {
  int status = -1;         // exit code, or 128 + signal number
  std::string out, err;    // byte-exact
  bool timed_out = false;  // killed after RunOptions::timeout
};

struct RunOptions {
  std::vector<std::string> args;  // after argv[0]; any bytes
  // The child's whole environment: exactly these (values byte-exact), plus the caller's PATH
  // unless PATH is among them. Nothing else is inherited, so neither TOLVEX_* nor proxy settings.
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;           // written to stdin, then stdin is closed
  bool stderr_is_tty = false;  // stderr is a pseudo-terminal (80x24, output not post-processed)
  std::string cwd;             // empty: the caller's
  // The child's stdin and stdout are non-blocking, as some agent hosts hand them over.
  bool nonblocking_stdio = false;
  // The capacity of the stdin pipe when not 0 (Linux), and the most written to it at once: a
  // write that fits it arrives whole before the child reads any of it.
  std::size_t stdin_pipe_bytes = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // then SIGKILL
};

// Runs `program` (looked up in the caller's PATH when it has no '/') to its end. Throws when it
// cannot be started.
RunResult run(const std::string& program, const RunOptions& options);

// A long-running child for line protocols: stdin and stdout are piped, stderr is collected.
class Child {
 public:
  Child(const std::string& program, const RunOptions& options);  // `input` is written at once
  // Closes stdin and waits a few seconds for the child to end, then kills it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `bytes` to stdin; throws when the child stops reading.
  void write(std::string_view bytes);
  // Writes what stdin takes of `bytes` within `timeout`, for a child that may stop reading; the
  // number of bytes written.
  std::size_t offer(std::string_view bytes, std::chrono::milliseconds timeout);
  void close_stdin();
  // The next line of stdout without its '\n'; nullopt at the end of stdout or on timeout (an
  // unfinished last line is left for wait()).
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything on stdout through the first line that is exactly `line` (its '\n' included),
  // searching each byte about once; nullopt when it has not come by the timeout.
  std::optional<std::string> read_through(std::string_view line, std::chrono::milliseconds timeout);
  // Closes stdin and waits for the end (at most RunOptions::timeout, then SIGKILL): the stdout
  // not yet read, all of stderr and the status.
  RunResult wait();

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  enum class Feed { done, closed, timed_out };

  // Writes `bytes` to stdin while collecting output.
  Feed feed(std::string_view bytes, Deadline deadline);
  // Collects output until `done()` holds, both outputs end or `deadline` passes.
  template <class Done>
  void pump(Deadline deadline, Done done);
  // One round of waiting: writes some of `*pending` when stdin takes it, reads what is there.
  // False when nothing is left to wait for or the deadline passed.
  bool step(std::string_view* pending, Deadline deadline);
  // Closes stdin, collects the rest within `limit` (then SIGKILL) and reaps the child.
  void finish(std::chrono::milliseconds limit);

  std::size_t write_chunk_ = 64 * 1024;
  pid_t pid_ = -1;
  FileDescriptor in_, out_, err_;
  std::string out_buffer_, err_buffer_;
  std::chrono::milliseconds timeout_;
  bool timed_out_ = false;
  std::optional<RunResult> result_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);  // throws when it cannot be read
// Creates or replaces the file with exactly `mode` (the umask does not apply).
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

// Under AddressSanitizer a process's memory is not the program's own (shadow memory, a quarantine
// of freed blocks), and its allocator ends the process instead of failing an allocation: tests of
// memory limits skip themselves there. The tests are built with tolvex's flags, so this says how
// tolvex was built too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_is_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool memory_is_sanitized = true;
#else
inline constexpr bool memory_is_sanitized = false;
#endif
#else
inline constexpr bool memory_is_sanitized = false;
#endif

// The soft limit on a live process's core-file size; empty where another process's limits cannot
// be read (macOS).
std::optional<unsigned long long> core_size_limit(pid_t pid);
// Every file a core dump of `pid` could have left: whatever is in `cwd` (where Linux writes one
// unless the core pattern pipes it elsewhere), and on macOS its file in /cores.
std::vector<std::string> core_files_of(pid_t pid, const std::string& cwd);

// What a live process has mapped, one mapping a line with its file's path; empty where that
// cannot be read (macOS).
std::optional<std::string> mapped_files(pid_t pid);

// The most memory a live process has held so far, in KiB: the peak resident size on Linux, the
// peak physical footprint on macOS. Empty where it cannot be read.
std::optional<long> peak_memory_kib(pid_t pid);

}  // namespace tolvex::testing
