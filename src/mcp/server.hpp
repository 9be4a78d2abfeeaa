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

// What a request line asks for: nothing (an empty line or a notification), a frame ready to write
// (compact JSON without its '\n'), a tool call still to be made, or the cancellation of a request.
using Request = std::variant<std::monostate, std::string, ToolCall, Cancel>;

// Reads one line of standard input (without its '\n'). Fails only when the line is not UTF-8,
// which ends the server.
Result<Request> read_request(std::string_view line);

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
  if (auto* frame = std::get_if<std::string>(&request)) return std::move(*frame);
  return std::nullopt;
}

}  // namespace tolvex::mcp
