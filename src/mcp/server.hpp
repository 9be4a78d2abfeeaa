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
// Writes the message to standard output as one compact line in one write. A failure is ignored:
// the agent host may have gone, and the server carries on until its input ends.
void write_frame(const json::Value& message);

// A tools/call request, taken out of its line.
struct ToolCall {
  json::Value id;
  std::string name;
  json::Value arguments;
};

// What a request line asks for: nothing (an empty line or a notification), a ready answer, or a
// tool call still to be made.
using Request = std::variant<std::monostate, json::Value, ToolCall>;

// Reads one line of standard input (without its '\n'). Fails only when the line is not UTF-8,
// which ends the server.
Result<Request> read_request(std::string_view line);

// The MCP tool result for what call_tool gave.
json::Value tool_result(const Result<api::Outcome>& outcome);

// Handles one request line against `api`: the frame to write, or nullopt when there is none.
template <RequestLayer Api>
Result<std::optional<json::Value>> handle_line(const Api& api, std::string_view line) {
  auto request = read_request(line);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto* call = std::get_if<ToolCall>(&*request)) {
    return rpc_result(call->id, tool_result(call_tool(api, call->name, call->arguments)));
  }
  if (auto* answer = std::get_if<json::Value>(&*request)) return std::move(*answer);
  return std::nullopt;
}

}  // namespace tolvex::mcp
