// `tolvex mcp`'s loop: one request at a time, in arrival order. Before a tool call starts the input
// is read for as long as it has more and there is room, and it is read on while the call waits,
// so that a cancellation frees the server at once; everything else read meanwhile is held, within
// a budget, until its turn.
#include "mcp/loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "api/preload.hpp"
#include "api/url.hpp"
#include "core/input.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "json/discard.hpp"
#include "json/writer.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace tolvex::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view start_line_prefix = "tolvex mcp: serving Tolvex tools over stdio (api: ";
// Requests read while a tool call waits are held up to this many and this much memory (what each
// really costs: its id, arguments or prepared answer); past either the input is not read until
// the call ends, and the client's writes wait in the pipe. A million one-line requests would
// otherwise cost some 250 bytes each. While anything is held or in flight, the line reader's
// buffer counts against the same bytes, so a long line waits unread until the call has ended
// and what was held has been served: what is held and the answer being read never add up to
// more than the memory ceiling allows for (a held ping with a 60 MiB id costs 120 MiB).
constexpr std::size_t max_held_requests = 4096;
constexpr std::size_t max_held_bytes = 8 * 1024 * 1024;
// After the input ends, the requests still to serve get this long from then or from the last frame
// written, whichever is later: a batch against a slow service goes on while it makes progress, and
// a silent service cannot keep the process alive once its host has gone (a host that closes the
// input sends no signal).
constexpr std::chrono::seconds end_of_input_grace{10};
// What the failure at the end names of the requests left unanswered: so many, each id shown cut
// to so many bytes of JSON. The ids are kept whole, since a cancellation that comes later must
// match one exactly, up to a memory budget far past any real id; past it a call is only counted.
constexpr std::size_t max_listed_unanswered = 10;
constexpr std::size_t max_shown_id_bytes = 64;
constexpr std::size_t max_listed_ids_bytes = 1024 * 1024;

// Whether `line` cancels the request `id`; a line that memory runs out for cancels nothing.
bool cancels(std::string_view line, const json::Value& id) {
  try {
    const Result<Request> request = read_request(line);
    const auto* cancel = request ? std::get_if<Cancel>(&*request) : nullptr;
    return cancel != nullptr && cancel->request_id == id;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// What holding a request costs, bookkeeping included.
std::size_t held_cost(const Result<Request>& held) {
  constexpr std::size_t bookkeeping = 64;
  // A line that is not UTF-8, which ends the server once its turn comes.
  constexpr std::size_t failure = 256;
  std::size_t bytes = sizeof(Result<Request>) + bookkeeping;
  if (!held) return bytes + failure;
  const Request& request = *held;
  if (const auto* reply = std::get_if<Reply>(&request)) {
    bytes += json::footprint(reply->id) + reply->frame.capacity();
  } else if (const auto* call = std::get_if<ToolCall>(&request)) {
    bytes += json::footprint(call->id) + call->name.capacity() + json::footprint(call->arguments);
  }
  return bytes;
}

// The request layer of a tool call that may no longer start: a call that needs the service is
// abandoned unsent, one whose arguments are refused is still answered.
struct NotStarted {
  static Result<api::Outcome> abandoned() {
    return std::unexpected(Error::abandoned({Abandoned::Why::out_of_time, false}));
  }
  Result<api::Outcome> get(std::string_view) const { return abandoned(); }
  Result<api::Outcome> post(std::string_view, json::Value) const { return abandoned(); }
  Result<api::Outcome> patch(std::string_view, json::Value) const { return abandoned(); }
};

// A request read and waiting for its turn. `out_of_memory`: memory ran out while its line was
// read or taken in, and it is answered with an error whose id is unknown.
struct Held {
  Result<Request> request;
  std::size_t cost = 0;
  bool out_of_memory = false;
};

// Held requests, oldest first, in room made once at the start: holding one never allocates, so
// memory running out cannot strike between taking a request in and holding it.
class HeldQueue {
 public:
  explicit HeldQueue(std::size_t capacity) : slots_(capacity) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Only while size() is below the capacity.
  void push_back(Held held) { slots_[index(count_++)] = std::move(held); }
  Held pop_front() {
    Held held = std::move(slots_[first_]);
    first_ = index(1);
    --count_;
    return held;
  }
  // Removes the oldest request `pred` holds for, moving those after it up; its cost, or nullopt.
  template <class Pred>
  std::optional<std::size_t> erase_first(Pred pred) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (!pred(slots_[index(i)])) continue;
      const std::size_t cost = slots_[index(i)].cost;
      for (std::size_t j = i; j + 1 < count_; ++j)
        slots_[index(j)] = std::move(slots_[index(j + 1)]);
      slots_[index(--count_)] = Held{};
      return cost;
    }
    return std::nullopt;
  }

 private:
  std::size_t index(std::size_t i) const { return (first_ + i) % slots_.size(); }

  std::vector<Held> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

class Server {
 public:
  Server(const api::ApiClient& api, const WatchableInput& input)
      : api_(api), input_source_(input), reader_(input.fd()), held_(max_held_requests) {}

  Status run() {
    while (true) {
      if (held_.empty()) {
        take_in(nullptr);
        if (!held_.empty()) continue;
        if (input_ == Input::failed || reader_.ended()) break;
        // Nothing to serve until more arrives.
        (void)wait_for_input(reader_.fd(), -1);
        continue;
      }
      Held next = held_.pop_front();
      held_bytes_ -= next.cost;
      if (next.out_of_memory) {
        write(unknown_out_of_memory_frame);
        continue;
      }
      // Bytes that are not UTF-8 end the server.
      TOLVEX_TRY(next.request);
      if (auto* reply = std::get_if<Reply>(&*next.request)) write(reply->frame);
      if (auto* call = std::get_if<ToolCall>(&*next.request)) serve(*call);
      // A cancellation with nothing in flight names a request already answered, or none.
    }
    if (read_error_)
      return std::unexpected(std::move(*read_error_).context("reading standard input"));
    return unanswered_failure();
  }

 private:
  enum class Input { open, ended, failed };

  struct Unanswered {
    json::Value id;
    std::string tool;
    bool sent = false;
  };

  // Once the grace after the end of input is over, or the host has gone, nothing more starts.
  bool may_start() {
    if (deadline_ && Clock::now() >= *deadline_) stopped_ = true;
    return !stopped_;
  }

  void serve(ToolCall& call) {
    try {
      // Its cancellation may already be here, read along with it or while others were served.
      const api::WatchVerdict before = take_in(&call.id);
      if (before == api::WatchVerdict::cancel) return;
      Result<api::Outcome> outcome = carry_out(call, before);
      json::Value no_answer;
      const json::Discarding discarding(outcome ? outcome->body : no_answer);
      if (!outcome) {
        if (const auto& abandoned = outcome.error().abandoned()) {
          // The client gave up on it, or the grace after the end of input ran out: whatever the
          // service did, no answer is awaited any more.
          if (abandoned->why == Abandoned::Why::out_of_time) note_unanswered(call, abandoned->sent);
          return;
        }
      }
      write(tool_call_frame(call, outcome));
    } catch (const std::bad_alloc&) {
      write_out_of_memory(call.id);
    }
  }

  // Makes the call's request while serving the input, unless nothing may start any more.
  Result<api::Outcome> carry_out(ToolCall& call, api::WatchVerdict watch_from) {
    if (!may_start()) return call_tool(NotStarted{}, call.name, std::move(call.arguments));
    const api::InputWatch watch{reader_.fd(), [&] { return on_ready(call.id); }, &deadline_,
                                watch_from};
    return call_tool(api::WatchedApi(api_, watch), call.name, std::move(call.arguments));
  }

  void write(std::string_view frame) {
    const bool written = write_frame(frame);
    if (input_ == Input::open) return;
    if (!written) stopped_ = true;
    if (!stopped_) deadline_ = Clock::now() + end_of_input_grace;
  }

  void write_out_of_memory(const json::Value& id) {
    try {
      write(out_of_memory_frame(id));
    } catch (const std::bad_alloc&) {
      // Not even the error fits; the request stays unanswered and the server goes on.
    }
  }

  // Runs inside the request layer's wait, so nothing may be thrown out of it.
  api::WatchVerdict on_ready(const json::Value& in_flight) {
    try {
      return take_in(&in_flight);
    } catch (const std::bad_alloc&) {
      return api::WatchVerdict::stop_watching;
    }
  }

  bool room() const { return held_.size() < max_held_requests && held_bytes_ < max_held_bytes; }

  // Whether more input may be read now: always while nothing waits, else while what is held and
  // the reader's buffer leave room (a long line then waits in the pipe).
  bool reads_on(const json::Value* in_flight) const {
    if (!room()) return false;
    if (in_flight == nullptr && held_.empty()) return true;
    return held_bytes_ + reader_.buffer_size() < max_held_bytes;
  }

  // The input ended (or failed, which may follow an end seen before the read that failed).
  void end_input(Input how) {
    if (input_ == Input::open) deadline_ = Clock::now() + end_of_input_grace;
    if (input_ != Input::failed) input_ = how;
  }

  // Takes in what has arrived, without waiting: the lines already read first, then more for as
  // long as the input has it and there is room. A cancellation is acted on at once (`cancel` when
  // it names `in_flight`), anything else is held for its turn. The verdict says what to watch for
  // next.
  api::WatchVerdict take_in(const json::Value* in_flight) {
    bool cancelled = false;
    while (room()) {
      if (take_line(in_flight, cancelled)) continue;
      if (reader_.ended() || input_ == Input::failed || !reads_on(in_flight)) break;
      const Readiness seen = wait_for_input(reader_.fd(), 0);
      if (seen.hung_up) end_input(Input::ended);
      // A hung-up input reads without waiting too, to its end.
      if (!seen.readable && !seen.hung_up) break;
      if (auto filled = fill(); !filled) {
        // Served once the lines before it have been: the bytes of an unfinished line are lost.
        read_error_ = std::move(filled.error());
        end_input(Input::failed);
        break;
      }
      if (reader_.ended()) {
        if (auto failure = input_source_.relay_failure()) read_error_ = std::move(failure);
        end_input(read_error_ ? Input::failed : Input::ended);
      }
    }
    const bool reading = reads_on(in_flight);
    // A cancellation of the call in flight that the relay read on past the full read-ahead.
    if (!reading && input_ == Input::open && in_flight != nullptr &&
        input_source_.take_line_read_ahead(
            [&](std::string_view line) { return cancels(line, *in_flight); })) {
      cancelled = true;
    }
    if (!reading && input_ == Input::open && wait_for_input(reader_.fd(), 0, false).hung_up) {
      end_input(Input::ended);
    }
    if (cancelled) return api::WatchVerdict::cancel;
    if (input_ == Input::failed || reader_.ended()) return api::WatchVerdict::stop_watching;
    if (reading) return api::WatchVerdict::read_on;
    return input_ == Input::open ? api::WatchVerdict::watch_for_end
                                 : api::WatchVerdict::stop_watching;
  }

  // Reads what has arrived. Only the reader's first buffer can fail to be made (it lets go of a
  // line it cannot grow for), and then nothing can be read at all.
  Status fill() {
    try {
      return reader_.fill();
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }

  // Takes one buffered line in; false when none is complete. Memory running out for it ends
  // this line alone: it is answered with an error in its turn.
  bool take_line(const json::Value* in_flight, bool& cancelled) {
    const auto line = reader_.take();
    if (!line) return false;
    try {
      if (line->out_of_memory) throw std::bad_alloc();
      Result<Request> request =
          line->too_long ? Result<Request>(line_too_long()) : read_request(line->text);
      if (request && std::holds_alternative<std::monostate>(*request)) return true;
      if (const auto* cancel = request ? std::get_if<Cancel>(&*request) : nullptr) {
        withdraw(cancel->request_id, in_flight, cancelled);
        return true;
      }
      const std::size_t cost = held_cost(request);
      hold(Held{std::move(request), cost});
    } catch (const std::bad_alloc&) {
      hold(Held{Request(), sizeof(Held), true});
    }
    return true;
  }

  void withdraw(const json::Value& id, const json::Value* in_flight, bool& cancelled) {
    if (id.is_null()) return;
    if (in_flight != nullptr && id == *in_flight) {
      cancelled = true;
      return;
    }
    const auto withdrawn = held_.erase_first([&](const Held& held) {
      const json::Value* own = held.request ? request_id(*held.request) : nullptr;
      return own != nullptr && *own == id;
    });
    if (withdrawn) {
      held_bytes_ -= *withdrawn;
      return;
    }
    // Already given up unsent at the end of the grace: a cancelled request is never listed.
    std::erase_if(unanswered_, [&](const Unanswered& entry) {
      if (entry.id != id) return false;
      listed_id_bytes_ -= json::footprint(entry.id);
      return true;
    });
  }

  // Never allocates: take_in takes a line only while there is room for it.
  void hold(Held held) noexcept {
    held_bytes_ += held.cost;
    held_.push_back(std::move(held));
  }

  // Takes the call's id and name: it is done with.
  void note_unanswered(ToolCall& call, bool sent) {
    const std::size_t id_bytes = json::footprint(call.id);
    if (unanswered_.size() == max_listed_unanswered ||
        listed_id_bytes_ + id_bytes > max_listed_ids_bytes) {
      ++unlisted_;
      return;
    }
    listed_id_bytes_ += id_bytes;
    unanswered_.push_back({std::move(call.id), std::move(call.name), sent});
  }

  Status unanswered_failure() const {
    if (unanswered_.empty()) return {};
    std::string text = "input ended; not answered: ";
    for (std::size_t i = 0; i < unanswered_.size(); ++i) {
      const Unanswered& entry = unanswered_[i];
      if (i > 0) text += ", ";
      text += "id " + text::excerpt(json::write_compact(entry.id), max_shown_id_bytes) + " " +
              entry.tool + (entry.sent ? " (sent, answer not awaited)" : " (not sent)");
    }
    if (unlisted_ > 0) text += ", and " + std::to_string(unlisted_) + " more";
    return fail(std::move(text));
  }

  const api::ApiClient& api_;
  const WatchableInput& input_source_;
  LineReader reader_;
  HeldQueue held_;
  std::size_t held_bytes_ = 0;
  Input input_ = Input::open;
  std::optional<Error> read_error_;  // why the input failed
  // When the grace ends: set once the input has ended, moved on by every frame written after.
  std::optional<Clock::time_point> deadline_;
  // Nothing more starts: the grace ran out, or a frame could not be written after the end of input.
  bool stopped_ = false;
  std::vector<Unanswered> unanswered_;
  std::size_t listed_id_bytes_ = 0;
  std::size_t unlisted_ = 0;
};

}  // namespace

Status run_mcp() {
  TOLVEX_TRY_ASSIGN(const auto api, api::ApiClient::from_env());
  TOLVEX_TRY_ASSIGN(const auto input, WatchableInput::of(STDIN_FILENO));
  // libcurl loads on a thread of its own while the server starts: the first tool call then pays
  // only for its connection (a call that comes first waits for the load to finish).
  (void)api::preload();
  output::err(std::string(start_line_prefix) + api::without_userinfo(api.base_url()) + ")\n");
  try {
    return Server(api, input).run();
  } catch (const std::bad_alloc&) {
    // What belongs to no one request: the held queue made at the start, the report at the end.
    return fail("out of memory");
  }
}

}  // namespace tolvex::mcp
