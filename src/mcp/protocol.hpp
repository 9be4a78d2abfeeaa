#pragma once
// The MCP messages as this server reads and answers them, one line at a time: what a request line
// asks for, and the frames that answer it. Nothing here reads input or makes a request.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"

namespace tolvex::mcp {

// The family of protocol revisions a request belongs to: it decides the shape of its answer.
enum class Revision {
  initialize_based,      // 2024-11-05 to 2025-11-25 and any revision an initialize names
  stateless_2026_07_28,  // no initialize; every request claims its revision in params._meta
};

// {"jsonrpc":"2.0","id":id,"result":result}
json::Value rpc_result(json::Value id, json::Value result);
// Writes one frame (compact JSON without its '\n') and its line feed to standard output, whole
// and without copying it. Frames are written from one thread only, so none is ever interleaved
// with another. False when standard output refused it: the agent host may have gone.
bool write_frame(std::string_view frame);

// A tools/call request, taken out of its line, with what its answer needs later.
struct ToolCall {
  json::Value id;
  std::string name;
  json::Value arguments;
  // A 2026-07-28 result carries resultType and _meta besides the tool result.
  Revision revision = Revision::initialize_based;
};

// A notifications/cancelled naming the request `request_id` (any JSON value, as sent). Nothing is
// ever written for it.
struct Cancel {
  json::Value request_id;
};

// An answer ready to write, and the id of the request it answers (null for a line that did not
// parse and for a subscription's acknowledgement), by which a cancellation can withdraw it while
// it waits its turn.
struct Reply {
  json::Value id;
  std::string frame;  // compact JSON without its '\n'
};

// What a request line asks for: nothing (an empty line or a notification), an answer ready to
// write, a tool call still to be made, or the cancellation of a request.
using Request = std::variant<std::monostate, Reply, ToolCall, Cancel>;

// The id of the request a Reply or ToolCall answers; nullptr for the other kinds.
const json::Value* request_id(const Request& request);

// Values in one request line: far above what any request needs, and few enough that a line of
// tiny values (some 100 bytes each once parsed) stays within the server's memory budget. A line
// past it is answered with a parse error naming the limit.
inline constexpr std::size_t max_request_values = 65'536;

// What one request line (without its '\n') asks for. Fails only when the line is not UTF-8,
// which ends the server.
Result<Request> read_request(std::string_view line);

// The answer to a line dropped for being longer than the reader's limit: a parse error.
Request line_too_long();

// The answer to a request that memory ran out for while it was served (`id` null when the
// request could not be read): an internal error. Built from as little memory as can be.
std::string out_of_memory_frame(json::Value id);
// The same for a line whose id is unknown (null), as fixed text: it needs no memory at all.
inline constexpr std::string_view unknown_out_of_memory_frame =
    R"({"error":{"code":-32603,"message":"out of memory while serving this request"},)"
    R"("id":null,"jsonrpc":"2.0"})";

// The MCP tool result for what call_tool gave, as an initialize-based request receives it: the
// answer as indented JSON text (compact past 16 MiB of indented text), "isError" the negated
// success flag.
json::Value tool_result(const Result<api::Outcome>& outcome);

// The frame that answers `call`, once its request has given `outcome`.
std::string tool_call_frame(const ToolCall& call, const Result<api::Outcome>& outcome);

}  // namespace tolvex::mcp
