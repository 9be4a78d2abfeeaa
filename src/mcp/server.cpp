/*
 * Answers JSON-RPC requests that arrive one per line on standard input, each answer being one line
 * of compact JSON on standard output. run_mcp owns the loop: it takes a line from the reader, has
 * it handled against the API client and writes the frame when there is one. read_request makes no
 * service request itself: it answers initialize, ping and tools/list on the spot and hands a
 * tools/call back as data for its caller to carry out.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include "api/url.hpp"
#include "build_config.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/line_reader.hpp"

namespace tolvex::mcp {
namespace {

constexpr std::string_view protocol_version = "2025-06-18";
constexpr std::string_view server_name = "tolvex";
constexpr std::int64_t parse_error_code = -32700;
constexpr std::int64_t method_not_found_code = -32601;
constexpr std::string_view parse_error_prefix = "parse error: ";
constexpr std::string_view method_not_found_prefix = "method not found: ";
constexpr std::string_view tool_error_prefix = "error: ";
// LineReader decides when a line is too long; this text only repeats its limit, so the two must
// change together.
constexpr std::string_view line_too_long = "parse error: line longer than 64 MiB";
constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view start_line_prefix = "tolvex mcp: serving Tolvex tools over stdio (api: ";

json::Value initialize_result(const json::Value* params) {
  // The client's version is echoed whatever it says, so that older clients keep talking.
  return {{"protocolVersion", json::string_or(params, "protocolVersion", protocol_version)},
          {"capabilities", {{"tools", json::Value::object()}}},
          {"serverInfo", {{"name", server_name}, {"version", config::version}}}};
}

}  // namespace

json::Value rpc_result(const json::Value& id, json::Value result) {
  json::Value envelope = json::Value::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = id;
  envelope["result"] = std::move(result);
  return envelope;
}

json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message) {
  json::Value envelope = json::Value::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = id;
  envelope["error"] = {{"code", code}, {"message", message}};
  return envelope;
}

// The line feed joins the buffer before the write, so a message and its end go out in one call.
// Compact JSON escapes line feeds inside strings, which keeps each message on one line.
void write_frame(const json::Value& message) {
  std::string frame;
  json::write_compact(message, frame);
  frame += '\n';
  output::write_all(STDOUT_FILENO, frame);
}

Result<Request> read_request(std::string_view line) {
  // Bad UTF-8 is a failure, not an answer: run_mcp returns it and the server ends, whereas
  // malformed JSON below gets a parse error and the loop goes on.
  if (!text::is_utf8(line)) return fail(std::string(invalid_utf8));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return Request();

  auto parsed = json::parse(line);
  if (!parsed) {
    return Request(rpc_error(nullptr, parse_error_code,
                             std::string(parse_error_prefix) + parsed.error().to_string()));
  }
  json::Value& message = *parsed;
  // No id, or a null one, is a notification: never answered, never acted on. Anything that is
  // not an object (a batch included) has no id.
  json::Value* id = json::member(&message, "id");
  if (id == nullptr || id->is_null()) return Request();

  const std::string method = json::string_or(&message, "method", "");
  json::Value* params = json::member(&message, "params");
  if (method == "initialize") return Request(rpc_result(*id, initialize_result(params)));
  if (method == "ping") return Request(rpc_result(*id, json::Value::object()));
  if (method == "tools/list") return Request(rpc_result(*id, {{"tools", tool_definitions()}}));
  if (method == "tools/call") {
    // The arguments are moved out, as the parsed message is dropped on return. A missing name
    // becomes "", which the tool lookup later refuses as unknown.
    json::Value* arguments = json::member(params, "arguments");
    return Request(ToolCall{std::move(*id), json::string_or(params, "name", ""),
                            arguments != nullptr ? std::move(*arguments) : json::Value::object()});
  }
  return Request(
      rpc_error(*id, method_not_found_code, std::string(method_not_found_prefix) + method));
}

// An unsuccessful service answer keeps its body as the text and only turns isError true; the
// "error: " text is for calls that gave no outcome at all.
json::Value tool_result(const Result<api::Outcome>& outcome) {
  std::string text;
  bool is_error = true;
  if (outcome) {
    text = json::write_indented(outcome->body);
    is_error = !outcome->ok;
  } else {
    text = std::string(tool_error_prefix) + outcome.error().to_string();
  }
  json::Value content = json::Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  json::Value result = json::Value::object();
  result["content"] = json::Value::array();
  result["content"].push_back(std::move(content));
  result["isError"] = is_error;
  return result;
}

Status run_mcp() {
  auto api = api::ApiClient::from_env();
  if (!api) return std::unexpected(std::move(api.error()));
  // Userinfo is stripped because a base URL can carry a password.
  output::err(std::string(start_line_prefix) + api::without_userinfo(api->base_url()) + ")\n");

  LineReader reader(STDIN_FILENO);
  while (true) {
    auto line = reader.next();
    if (!line) return std::unexpected(std::move(line.error()));
    // An empty optional is the end of input, the one way the server ends successfully.
    if (!*line) return {};
    if ((*line)->too_long) {
      write_frame(rpc_error(nullptr, parse_error_code, std::string(line_too_long)));
      continue;
    }
    auto frame = handle_line(*api, (*line)->text);
    // Only an unreadable line fails here; a failed tool call comes back as a frame.
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (*frame) write_frame(**frame);
  }
}

}  // namespace tolvex::mcp
