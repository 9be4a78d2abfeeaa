#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "mcp/tools.hpp"

namespace tolvex::mcp {

// `tolvex mcp`: serves the tools over standard input and output until the input ends.
Status run_mcp();

// {"jsonrpc":"2.0","id":id,"result":result}
json::Value rpc_result(const json::Value& id, json::Value result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message);
// The same with "data" in the error object.
json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message,
                      json::Value data);
// Writes one frame (compact JSON without its '\n') to standard output as one line in one write.
// A failure is ignored: the agent host may have gone, and the server carries on until its input
// ends.
void write_frame(std::string frame);

// A tools/call request, taken out of its line, with what its answer needs later.
struct ToolCall {
  json::Value id;
  std::string name;
  json::Value arguments;
  // Asked with a 2026-07-28 claim in params._meta: its result carries resultType and _meta.
  bool modern = false;
};

// A notifications/cancelled naming the request `request_id` (any JSON value, as sent). Nothing is
// ever written for it.
struct Cancel {
  json::Value request_id;
};

// An answer ready to write, and the id of the request it answers (null for a line that did not
// parse), by which a cancellation can withdraw it while it waits its turn.
struct Reply {
  json::Value id;
  std::string frame;  // compact JSON without its '\n'
};

// What a request line asks for: nothing (an empty line or a notification), an answer ready to
// write, a tool call still to be made, or the cancellation of a request.
using Request = std::variant<std::monostate, Reply, ToolCall, Cancel>;

// The id of the request a Reply or ToolCall answers; nullptr for the other kinds.
const json::Value* request_id(const Request& request);

// Reads one line of standard input (without its '\n'). Fails only when the line is not UTF-8,
// which ends the server.
Result<Request> read_request(std::string_view line);

// The answer to a line dropped for being longer than the reader's limit: a parse error.
Request line_too_long();

// The MCP tool result for what call_tool gave, as a legacy client receives it.
json::Value tool_result(const Result<api::Outcome>& outcome);

// The frame that answers `call`, once its request has given `outcome`.
std::string tool_call_frame(const ToolCall& call, const Result<api::Outcome>& outcome);

// Handles one request line against `api`: the frame to write, or nullopt when there is none.
// Requests are made one at a time here, so a cancellation never finds anything to cancel.
template <RequestLayer Api>
Result<std::optional<std::string>> handle_line(const Api& api, std::string_view line) {
  TOLVEX_TRY_ASSIGN(auto request, read_request(line));
  if (auto* call = std::get_if<ToolCall>(&request)) {
    return tool_call_frame(*call, call_tool(api, call->name, call->arguments));
  }
  if (auto* reply = std::get_if<Reply>(&request)) return std::move(reply->frame);
  return std::nullopt;
}

}  // namespace tolvex::mcp
