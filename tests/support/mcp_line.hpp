#pragma once
// One request line answered from start to end against a request layer, with nothing before or
// after it: what the protocol code does for a line, without the server loop around it. Header-only,
// so that the fuzz targets, which link nothing but the core, can use it too.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace tolvex::testing {

// The frame to write for `line`, or nullopt when there is none. Fails only when the line is not
// UTF-8. Requests are made one at a time here, so a cancellation never finds anything to cancel.
template <mcp::RequestLayer Api>
Result<std::optional<std::string>> handle_line(const Api& api, std::string_view line) {
  TOLVEX_TRY_ASSIGN(auto request, mcp::read_request(line));
  if (auto* call = std::get_if<mcp::ToolCall>(&request)) {
    return mcp::tool_call_frame(*call, mcp::call_tool(api, call->name, std::move(call->arguments)));
  }
  if (auto* reply = std::get_if<mcp::Reply>(&request)) return std::move(reply->frame);
  return std::nullopt;
}

}  // namespace tolvex::testing
