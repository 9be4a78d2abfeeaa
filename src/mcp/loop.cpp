// `tolvex mcp`'s loop: one request at a time, in arrival order, while the input keeps being read
// during a tool call so that a cancellation can free the server.
#include "mcp/loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <variant>

#include "api/client.hpp"
#include "api/url.hpp"
#include "core/output.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace tolvex::mcp {
namespace {

constexpr std::string_view start_line_prefix = "tolvex mcp: serving Tolvex tools over stdio (api: ";
// Input read ahead while a tool call waits is held up to this much; past it the server stops
// reading until the call ends, and the client's writes wait in the pipe.
constexpr std::size_t max_read_ahead_bytes = 64 * 1024 * 1024;

Result<Request> request_of(const Line& line) {
  if (line.too_long) return line_too_long();
  return read_request(line.text);
}

// A request read while a tool call waited, kept until its turn.
struct ReadAhead {
  Result<Request> request;
  std::size_t bytes = 0;

  // Whether a cancellation naming `id` withdraws it.
  bool answers(const json::Value& id) const {
    const json::Value* own = request ? request_id(*request) : nullptr;
    return own != nullptr && *own == id;
  }
};

class Server {
 public:
  explicit Server(const api::ApiClient& api) : api_(api), reader_(STDIN_FILENO) {}

  Status run() {
    while (true) {
      Result<Request> request = Request();
      if (!read_ahead_.empty()) {
        request = std::move(read_ahead_.front().request);
        read_ahead_bytes_ -= read_ahead_.front().bytes;
        read_ahead_.pop_front();
      } else {
        TOLVEX_TRY_ASSIGN(const auto line, reader_.next());
        if (!line) return {};
        request = request_of(*line);
      }
      TOLVEX_TRY(request);
      if (auto* reply = std::get_if<Reply>(&*request)) write_frame(std::move(reply->frame));
      if (auto* call = std::get_if<ToolCall>(&*request)) serve(*call);
      // A cancellation with nothing in flight names a request already answered, or none.
    }
  }

 private:
  void serve(const ToolCall& call) {
    bool cancelled = false;
    const api::InputWatch watch{reader_.fd(), [&] {
                                  const api::WatchVerdict verdict = read_while_waiting(call.id);
                                  cancelled = verdict == api::WatchVerdict::cancel;
                                  return verdict;
                                }};
    auto outcome = call_tool(api::WatchedApi(api_, watch), call.name, call.arguments);
    // The client gave up on it: whatever the service did, no answer is expected any more.
    if (cancelled) return;
    write_frame(tool_call_frame(call, outcome));
  }

  // Takes in what arrived while `in_flight` waits: a cancellation is acted on at once, anything
  // else waits its turn.
  api::WatchVerdict read_while_waiting(const json::Value& in_flight) {
    if (auto filled = reader_.fill(); !filled) {
      read_ahead_.push_back({std::unexpected(std::move(filled.error())), 0});
      return api::WatchVerdict::stop_watching;
    }
    while (auto line = reader_.take()) {
      Result<Request> request = request_of(*line);
      if (request && std::holds_alternative<std::monostate>(*request)) continue;
      if (auto* cancel = request ? std::get_if<Cancel>(&*request) : nullptr) {
        if (cancel->request_id.is_null()) continue;
        if (cancel->request_id == in_flight) return api::WatchVerdict::cancel;
        const auto withdrawn = std::ranges::find_if(
            read_ahead_, [&](const ReadAhead& held) { return held.answers(cancel->request_id); });
        if (withdrawn != read_ahead_.end()) {
          read_ahead_bytes_ -= withdrawn->bytes;
          read_ahead_.erase(withdrawn);
        }
        continue;
      }
      read_ahead_.push_back({std::move(request), line->text.size()});
      read_ahead_bytes_ += line->text.size();
      if (read_ahead_bytes_ > max_read_ahead_bytes) return api::WatchVerdict::stop_watching;
    }
    return reader_.ended() ? api::WatchVerdict::stop_watching : api::WatchVerdict::keep_watching;
  }

  const api::ApiClient& api_;
  LineReader reader_;
  std::deque<ReadAhead> read_ahead_;
  std::size_t read_ahead_bytes_ = 0;
};

}  // namespace

Status run_mcp() {
  TOLVEX_TRY_ASSIGN(const auto api, api::ApiClient::from_env());
  output::err(std::string(start_line_prefix) + api::without_userinfo(api.base_url()) + ")\n");
  return Server(api).run();
}

}  // namespace tolvex::mcp
