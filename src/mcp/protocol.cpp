#include "mcp/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "build_config.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/discard.hpp"
#include "json/writer.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/tools.hpp"

namespace tolvex::mcp {
namespace {

// The revision an initialize is answered with when it names none it can have, and the one
// revision a request may claim in params._meta.
constexpr std::string_view initialize_fallback_version = "2025-06-18";
constexpr std::string_view stateless_version = "2026-07-28";
constexpr std::string_view server_name = "tolvex";

// The JSON-RPC error codes this server answers with.
constexpr std::int64_t parse_error_code = -32700;
constexpr std::int64_t method_not_found_code = -32601;
constexpr std::int64_t invalid_params_code = -32602;
constexpr std::int64_t internal_error_code = -32603;
constexpr std::int64_t unsupported_version_code = -32022;

// The catalogue and capabilities never change while the process lives, and are the same for
// every caller.
constexpr std::int64_t cache_ttl_ms = 3'600'000;
constexpr std::string_view cache_scope = "public";

// The members of params._meta a 2026-07-28 request carries, and of the _meta its result carries.
constexpr std::string_view version_key = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view capabilities_key = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view client_info_key = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view log_level_key = "io.modelcontextprotocol/logLevel";
constexpr std::string_view server_info_key = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view subscription_id_key = "io.modelcontextprotocol/subscriptionId";

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
json::Value rpc_error(json::Value id, std::int64_t code, std::string_view message) {
  json::Value envelope = json::Value::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = std::move(id);
  envelope["error"] = {{"code", code}, {"message", message}};
  return envelope;
}

// The same with "data" in the error object.
json::Value rpc_error(json::Value id, std::int64_t code, std::string_view message,
                      json::Value data) {
  json::Value envelope = rpc_error(std::move(id), code, message);
  envelope["error"]["data"] = std::move(data);
  return envelope;
}

json::Value server_info() {
  return {{"name", server_name}, {"version", config::version}};
}

json::Value capabilities() {
  return {{"tools", json::Value::object()}};
}

json::Value supported_versions() {
  return json::Value::array({json::Value(stateless_version)});
}

// A result that is the same for every request, kept as the text of its frame after the id: the
// answer is then one copy instead of a value built and written anew. Measured on tools/list (5 kB
// of catalogue): copying and writing the value cost 2.6 times the server CPU of a ping; this way
// it costs about what a ping does.
class FixedResult {
 public:
  explicit FixedResult(json::Value result) : tail_(tail_of(std::move(result))) {}

  std::string frame(const json::Value& id) const {
    std::string frame;
    frame.reserve(id_prefix.size() + json::compact_size(id) + tail_.size());
    frame += id_prefix;
    json::write_compact(id, frame);
    frame += tail_;
    return frame;
  }

 private:
  // Members are written in byte order, so "id" comes first in every result frame.
  static constexpr std::string_view id_prefix = R"({"id":)";

  // Made on first use, which may be while a request is served.
  static std::string tail_of(json::Value result) {
    json::Value envelope = rpc_result(0, std::move(result));
    const json::Discarding discarding(envelope);
    return json::write_compact(envelope).substr(id_prefix.size() + 1);
  }

  std::string tail_;
};

json::Value stateless_meta() {
  return {{server_info_key, server_info()}};
}

// `result` with what every 2026-07-28 result carries besides its own members.
json::Value stateless(json::Value result) {
  result["resultType"] = "complete";
  result["_meta"] = stateless_meta();
  return result;
}

const FixedResult& ping_result() {
  static const FixedResult fixed(json::Value::object());
  return fixed;
}

const FixedResult& initialize_based_tools_list() {
  static const FixedResult fixed(json::Value{{"tools", tool_definitions()}});
  return fixed;
}

const FixedResult& stateless_tools_list() {
  static const FixedResult fixed(stateless(
      {{"tools", tool_definitions()}, {"ttlMs", cache_ttl_ms}, {"cacheScope", cache_scope}}));
  return fixed;
}

const FixedResult& discover_result() {
  static const FixedResult fixed(stateless({{"supportedVersions", supported_versions()},
                                            {"capabilities", capabilities()},
                                            {"ttlMs", cache_ttl_ms},
                                            {"cacheScope", cache_scope}}));
  return fixed;
}

// YYYY-MM-DD in ASCII digits; the month and day are not checked.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!text::is_digit(text[i])) return false;
  }
  return true;
}

// Takes the version out of `params`: it may be long, and is held once.
json::Value initialize_result(json::Value* params) {
  // The client's version is echoed whatever it says, so that older clients keep talking; only a
  // revision from 2026-07-28 on, which has no initialize at all, cannot be had this way.
  json::Value version = initialize_fallback_version;
  if (json::Value* asked = json::member(params, "protocolVersion"); asked && asked->is_string()) {
    const auto& text = asked->get_ref<const std::string&>();
    if (!(is_date(text) && text >= stateless_version)) version = std::move(*asked);
  }
  json::Value result = json::Value::object();
  result["protocolVersion"] = std::move(version);
  result["capabilities"] = capabilities();
  result["serverInfo"] = server_info();
  return result;
}

// The request's id moves into its Reply: an id goes back whole, however long, and is held once.
Request reply(json::Value& id, std::string frame) {
  return Request(Reply{std::move(id), std::move(frame)});
}

// The Reply holding the frame of `envelope`, from which the id moves on into the Reply.
Request reply_of(json::Value envelope) {
  const json::Discarding discarding(envelope);
  std::string frame;
  frame.reserve(json::compact_size(envelope));
  json::write_compact(envelope, frame);
  return Request(Reply{std::move(envelope["id"]), std::move(frame)});
}

// A line that holds no one JSON value: the id of its request cannot be known.
Request parse_error(std::string_view description) {
  return reply_of(rpc_error(nullptr, parse_error_code, "parse error: " + std::string(description)));
}

Request error_frame(json::Value& id, std::int64_t code, std::string_view message) {
  return reply_of(rpc_error(std::move(id), code, message));
}

Request method_not_found(json::Value& id, std::string_view method) {
  return error_frame(id, method_not_found_code, "method not found: " + text::excerpt(method));
}

// params._meta when it claims a protocol revision, which makes the request a 2026-07-28 one (or
// one for a revision that is refused); nullptr for the initialize-based revisions.
json::Value* claim(json::Value* params) {
  json::Value* meta = json::member(params, "_meta");
  return json::member(meta, version_key) != nullptr ? meta : nullptr;
}

// The answer to the first check `meta` fails, or nullopt. The version goes first, so that a
// client probing with a later revision learns which one to use.
std::optional<Request> refuse_meta(json::Value& id, json::Value& meta) {
  json::Value& version = *json::member(&meta, version_key);
  if (!version.is_string())
    return error_frame(
        id, invalid_params_code,
        "invalid params: _meta io.modelcontextprotocol/protocolVersion must be a string");
  if (version.get_ref<const std::string&>() != stateless_version) {
    json::Value data = json::Value::object();
    data["requested"] = std::move(version);
    data["supported"] = supported_versions();
    return reply_of(rpc_error(std::move(id), unsupported_version_code,
                              "Unsupported protocol version", std::move(data)));
  }
  const json::Value* capabilities = json::member(&meta, capabilities_key);
  if (capabilities == nullptr)
    return error_frame(
        id, invalid_params_code,
        "invalid params: _meta io.modelcontextprotocol/clientCapabilities is required");
  if (!capabilities->is_object()) {
    return error_frame(
        id, invalid_params_code,
        "invalid params: _meta io.modelcontextprotocol/clientCapabilities must be an object");
  }
  if (const json::Value* info = json::member(&meta, client_info_key);
      info != nullptr && (json::string_member(info, "name") == nullptr ||
                          json::string_member(info, "version") == nullptr)) {
    return error_frame(id, invalid_params_code,
                       "invalid params: _meta io.modelcontextprotocol/clientInfo must be an object "
                       "with string name and version");
  }
  if (const json::Value* level = json::member(&meta, log_level_key); level != nullptr) {
    static constexpr std::array<std::string_view, 8> log_levels = {
        "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
    const bool known =
        level->is_string() &&
        std::ranges::find(log_levels, level->get_ref<const std::string&>()) != log_levels.end();
    if (!known)
      return error_frame(
          id, invalid_params_code,
          "invalid params: _meta io.modelcontextprotocol/logLevel must be a log level");
  }
  return std::nullopt;
}

// An unknown tool is refused before anything is sent, as a protocol error in this revision.
Request stateless_tool_call(json::Value& id, json::Value* params) {
  const std::string* name = json::string_member(params, "name");
  if (name == nullptr)
    return error_frame(id, invalid_params_code, "invalid params: tools/call name must be a string");
  json::Value* arguments = json::member(params, "arguments");
  if (arguments != nullptr && !arguments->is_object()) {
    return error_frame(id, invalid_params_code,
                       "invalid params: tools/call arguments must be an object");
  }
  if (auto known = known_tool(*name); !known) {
    return error_frame(id, invalid_params_code, known.error().to_string());
  }
  return Request(ToolCall{std::move(id), *name,
                          arguments != nullptr ? std::move(*arguments) : json::Value::object(),
                          Revision::stateless_2026_07_28});
}

// No change is ever announced, so the subscription is acknowledged with an empty filter and
// never answered otherwise.
Request subscribe(json::Value& id, const json::Value* params) {
  const json::Value* filter = json::member(params, "notifications");
  if (filter == nullptr || !filter->is_object()) {
    return error_frame(id, invalid_params_code,
                       "invalid params: subscriptions/listen notifications must be an object");
  }
  json::Value acknowledgement = json::Value::object();
  acknowledgement["jsonrpc"] = "2.0";
  acknowledgement["method"] = "notifications/subscriptions/acknowledged";
  acknowledgement["params"] = {{"_meta", {{subscription_id_key, id}}},
                               {"notifications", json::Value::object()}};
  // No response, so nothing a cancellation could withdraw: one for the subscription is ignored
  // like every other, whenever it comes.
  return Request(Reply{nullptr, json::write_compact(acknowledgement)});
}

Request stateless_request(json::Value& id, std::string_view method, json::Value* params,
                          json::Value& meta) {
  if (auto refused = refuse_meta(id, meta)) return std::move(*refused);
  if (method == "server/discover") {
    std::string frame = discover_result().frame(id);
    return reply(id, std::move(frame));
  }
  if (method == "tools/list") {
    // The whole catalogue is one page, so no cursor was ever handed out.
    if (json::member(params, "cursor") != nullptr) {
      return error_frame(id, invalid_params_code, "invalid params: unknown cursor");
    }
    std::string frame = stateless_tools_list().frame(id);
    return reply(id, std::move(frame));
  }
  if (method == "tools/call") return stateless_tool_call(id, params);
  if (method == "subscriptions/listen") return subscribe(id, params);
  return method_not_found(id, method);
}

Request initialize_based_request(json::Value& id, std::string_view method, json::Value* params) {
  if (method == "initialize") return reply_of(rpc_result(std::move(id), initialize_result(params)));
  const FixedResult* fixed = method == "ping"         ? &ping_result()
                             : method == "tools/list" ? &initialize_based_tools_list()
                                                      : nullptr;
  if (fixed != nullptr) {
    std::string frame = fixed->frame(id);
    return reply(id, std::move(frame));
  }
  if (method == "tools/call") {
    json::Value* name = json::member(params, "name");
    json::Value* arguments = json::member(params, "arguments");
    return Request(ToolCall{std::move(id),
                            name != nullptr && name->is_string()
                                ? std::move(name->get_ref<std::string&>())
                                : std::string(),
                            arguments != nullptr ? std::move(*arguments) : json::Value::object(),
                            Revision::initialize_based});
  }
  return method_not_found(id, method);
}

// Past this much indented text, a tool result shows the answer in compact form instead: the
// service carried the call out, so its answer is never turned into an error. An answer of a
// million empty arrays 126 levels deep is 3 MB compact and 256 MB indented.
constexpr std::size_t max_indented_text_bytes = 16 * 1024 * 1024;

// Measures the text as it is written, as it is or as the inside of a JSON string, up to a limit,
// and appends it to `out` when there is one.
class TextSink final : public json::Sink {
 public:
  TextSink(std::string* out, bool escaped, std::size_t limit)
      : out_(out), escaped_(escaped), left_(limit) {}
  bool write(std::string_view piece) override {
    if (piece.size() > left_) return false;
    left_ -= piece.size();
    size_ += escaped_ ? json::escaped_size(piece) : piece.size();
    if (out_ == nullptr) return true;
    if (escaped_) {
      json::append_escaped(piece, *out_);
    } else {
      out_->append(piece);
    }
    return true;
  }
  std::size_t size() const { return size_; }

 private:
  std::string* out_;
  bool escaped_;
  std::size_t left_;
  std::size_t size_ = 0;
};

// Appends the text of the tool result for `outcome` to `out`, as the inside of a JSON string when
// `escaped`, with room for `room_after` bytes more. The text is measured before it is written,
// so that it takes one allocation of its size rather than doubling up to it.
void append_tool_text(const Result<api::Outcome>& outcome, std::string& out, bool escaped,
                      std::size_t room_after = 0) {
  constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  if (!outcome) {
    TextSink sink(&out, escaped, unlimited);
    sink.write("error: ");
    sink.write(outcome.error().to_string());
    return;
  }
  TextSink measured(nullptr, escaped, max_indented_text_bytes);
  const bool indented = json::write_indented(outcome->body, measured);
  if (!indented) {
    measured = TextSink(nullptr, escaped, unlimited);
    json::write_compact(outcome->body, measured);
  }
  out.reserve(out.size() + measured.size() + room_after);
  TextSink sink(&out, escaped, unlimited);
  if (indented) {
    json::write_indented(outcome->body, sink);
  } else {
    json::write_compact(outcome->body, sink);
  }
}

// The service's success flag, or true when there was no answer.
bool tool_is_error(const Result<api::Outcome>& outcome) {
  return !outcome || !outcome->ok;
}

}  // namespace

json::Value rpc_result(json::Value id, json::Value result) {
  json::Value envelope = json::Value::object();
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = std::move(id);
  envelope["result"] = std::move(result);
  return envelope;
}

bool write_frame(std::string_view frame) {
  return output::write_all(STDOUT_FILENO, frame, "\n");
}

Result<Request> read_request(std::string_view line) {
  if (!text::is_utf8(line)) return fail("stream did not contain valid UTF-8");
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return Request();

  auto parsed = json::parse(line, max_request_values);
  if (!parsed) {
    return parse_error(parsed.error().to_string());
  }
  json::Value& message = *parsed;
  const json::Discarding discarding(message);
  const std::string* method_text = json::string_member(&message, "method");
  const std::string_view method = method_text != nullptr ? *method_text : std::string_view();
  json::Value* params = json::member(&message, "params");
  // No id, or a null one, is a notification: never answered, and acted on only when it cancels
  // a request. Anything that is not an object (a batch included) has no id.
  json::Value* id = json::member(&message, "id");
  if (id == nullptr || id->is_null()) {
    if (method != "notifications/cancelled") return Request();
    json::Value* request_id = json::member(params, "requestId");
    if (request_id == nullptr) return Request();
    return Request(Cancel{std::move(*request_id)});
  }
  // Each request is placed on its own: a revision claimed in one says nothing about the next.
  if (json::Value* meta = claim(params)) return stateless_request(*id, method, params, *meta);
  return initialize_based_request(*id, method, params);
}

Request line_too_long() {
  return parse_error("line longer than 64 MiB");
}

std::string out_of_memory_frame(json::Value id) {
  return json::write_compact(
      rpc_error(std::move(id), internal_error_code, "out of memory while serving this request"));
}

const json::Value* request_id(const Request& request) {
  if (const auto* answer = std::get_if<Reply>(&request)) return &answer->id;
  if (const auto* call = std::get_if<ToolCall>(&request)) return &call->id;
  return nullptr;
}

json::Value tool_result(const Result<api::Outcome>& outcome) {
  std::string text;
  append_tool_text(outcome, text, false);
  json::Value content = json::Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  json::Value result = json::Value::object();
  result["content"] = json::Value::array();
  result["content"].push_back(std::move(content));
  result["isError"] = tool_is_error(outcome);
  return result;
}

std::string tool_call_frame(const ToolCall& call, const Result<api::Outcome>& outcome) {
  // tool_result inside rpc_result, written here member by member in the byte order of their
  // keys, so that the text goes into the frame as it is made instead of being held beside it.
  const bool stateless = call.revision == Revision::stateless_2026_07_28;
  std::string frame = R"({"id":)";
  json::write_compact(call.id, frame);
  frame += R"(,"jsonrpc":"2.0","result":{)";
  if (stateless) {
    frame += R"("_meta":)";
    json::write_compact(stateless_meta(), frame);
    frame += ',';
  }
  frame += R"("content":[{"text":")";
  constexpr std::string_view after_text = R"(","type":"text"}],"isError":)";
  constexpr std::string_view stateless_end = R"(,"resultType":"complete")";
  constexpr std::string_view end = "}}";
  const std::string_view is_error = tool_is_error(outcome) ? "true" : "false";
  append_tool_text(outcome, frame, true,
                   after_text.size() + is_error.size() + stateless_end.size() + end.size());
  frame += after_text;
  frame += is_error;
  if (stateless) frame += stateless_end;
  frame += end;
  return frame;
}

}  // namespace tolvex::mcp
