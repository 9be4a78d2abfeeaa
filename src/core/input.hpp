#pragma once
// Watching an input that is read from: what poll says of it without reading, and standard input
// made into a descriptor that poll can watch wherever it runs.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tolvex {

// What a wait saw on a descriptor that is read from.
struct Readiness {
  bool readable = false;  // a read would not wait (it may find the end of input, or fail)
  bool hung_up = false;   // no writer is left: a pipe's writers are gone, a socket closed both ways
  bool invalid = false;   // poll cannot watch it (macOS: some character devices)
};

// Waits up to `timeout_ms` (-1: without limit, 0: not at all) until `fd` is readable or hung up.
// With `input` false only a hang-up is watched: for a reader that has no room for more input but
// must still learn that it ended. On Darwin such a wait is not woken by the hang-up, which is
// seen only as it ends: so it is bounded by its caller. An interrupted wait sees nothing.
Readiness wait_for_input(int fd, int timeout_ms, bool input = true);

// Standard input as a descriptor that poll can watch: the descriptor itself where poll can watch
// it, else the read end of a pipe that a thread of its own fills from it. The thread waits with
// select(), which works where poll does not, so it never spins, a non-blocking descriptor
// included; the pipe bounds what it reads ahead. The cost: a hang-up is seen only once the thread
// has relayed all before it. On Windows, whose standard input cannot be polled at all, it is
// always relayed, into a loopback socket (core/input_win32.cpp).
class WatchableInput {
 public:
  // Fails when a relay is needed and no thread can start for it.
  static Result<WatchableInput> of(int fd);

  // A moved-from input has no relay left, so only one of the two ever closes the relay's end.
  WatchableInput(WatchableInput&&) noexcept = default;
  WatchableInput& operator=(WatchableInput&&) = delete;
  ~WatchableInput();

  int fd() const { return fd_; }
  bool relayed() const { return relay_ != nullptr; }
  // Once a relay has ended: why reading the input it relayed failed, if it did.
  std::optional<Error> relay_failure() const;
  // While the reader has no room: a line read on past what it can read now that `acts` takes,
  // which is then taken out of the input (false when there is none). Only Windows' relay reads on
  // so (a pipe there reports its end only to a read); elsewhere there are none.
  bool take_line_read_ahead(const std::function<bool(std::string_view)>& acts) const;

 private:
  struct Relay;
  WatchableInput(int fd, std::shared_ptr<Relay> relay) : fd_(fd), relay_(std::move(relay)) {}

  int fd_ = -1;
  std::shared_ptr<Relay> relay_;  // shared with its thread, which may outlive this
};

}  // namespace tolvex
