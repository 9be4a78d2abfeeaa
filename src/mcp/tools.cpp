#include "mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>

#include "core/percent.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/discard.hpp"

namespace tolvex::mcp {
namespace {

constexpr std::string_view unknown_tool = "unknown tool: ";
constexpr std::string_view task_id_required = "task_id is required";
constexpr std::string_view status_required = "status is required";
constexpr std::string_view session_id_required = "session_id is required";

// The argument named `key`, or nullptr when it is missing (every argument is missing when the
// arguments are not an object).
const json::Value* argument(const json::Value& arguments, const char* key) {
  return json::member(&arguments, key);
}

// The argument's value whatever its type, moved out of the arguments; null when missing.
json::Value taken(json::Value& arguments, const char* key) {
  json::Value* value = json::member(&arguments, key);
  return value == nullptr ? json::Value() : std::move(*value);
}

// The argument when it is a string; nullptr otherwise.
const std::string* text(const json::Value& arguments, const char* key) {
  const json::Value* value = argument(arguments, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The argument as a signed 64-bit integer; 0 for anything else (fractions, exponents, strings,
// integers out of range), which the service reads as nothing used.
std::int64_t token_count(const json::Value& arguments, const char* key) {
  return json::as_int64(argument(arguments, key)).value_or(0);
}

// A body member taken from an argument, possibly under another name.
struct Copy {
  const char* member;
  const char* argument;
};

json::Value copy_members(json::Value& arguments, std::initializer_list<Copy> copies) {
  json::Value body = json::Value::object();
  for (const Copy& copy : copies) body[copy.member] = taken(arguments, copy.argument);
  return body;
}

// The argument `name` percent-encoded by `encode` (as a path segment or a query value, which are
// never longer); refused before it is encoded when no URL could hold it.
Result<std::string> encoded(
    const std::string& value, std::string_view name,
    std::string (*encode)(std::string_view) = percent::encode_path_segment) {
  if (percent::encoded_size(value) > api::max_url_bytes) {
    return fail(std::string(name) + " is too long: a URL holds at most " +
                std::to_string(api::max_url_bytes) + " bytes");
  }
  return encode(value);
}

Result<std::string> task_path(const std::string& task_id) {
  TOLVEX_TRY_ASSIGN(std::string segment, encoded(task_id, "task_id"));
  return "/v1/tasks/" + segment;
}

Result<ToolRequest> whoami(json::Value&) {
  return ToolRequest{Method::get, "/v1/me", {}};
}

Result<ToolRequest> get_task(json::Value& arguments) {
  const std::string* task_id = text(arguments, "task_id");
  if (task_id == nullptr) return fail(std::string(task_id_required));
  TOLVEX_TRY_ASSIGN(std::string path, task_path(*task_id));
  return ToolRequest{Method::get, std::move(path), {}};
}

Result<ToolRequest> list_my_plate(json::Value& arguments) {
  // Without a date the service picks the actor's today; none is computed here.
  const std::string* local_date = text(arguments, "local_date");
  if (local_date == nullptr) return ToolRequest{Method::get, "/v1/plate", {}};
  TOLVEX_TRY_ASSIGN(std::string value,
                    encoded(*local_date, "local_date", percent::encode_query_value));
  return ToolRequest{Method::get, "/v1/plate?local_date=" + value, {}};
}

Result<ToolRequest> update_task_status(json::Value& arguments) {
  const std::string* task_id = text(arguments, "task_id");
  if (task_id == nullptr) return fail(std::string(task_id_required));
  const std::string* status = text(arguments, "status");
  if (status == nullptr) return fail(std::string(status_required));
  TOLVEX_TRY_ASSIGN(std::string path, task_path(*task_id));
  return ToolRequest{Method::patch, std::move(path), {{"status", *status}}};
}

Result<ToolRequest> create_task(json::Value& arguments) {
  return ToolRequest{Method::post, "/v1/tasks",
                     compact(copy_members(arguments, {{"title", "title"},
                                                      {"description", "description"},
                                                      {"project_id", "project_id"},
                                                      {"goal_id", "goal_id"},
                                                      {"priority", "priority"},
                                                      {"idempotency_key", "idempotency_key"}}))};
}

Result<ToolRequest> start_session(json::Value& arguments) {
  json::Value body = copy_members(arguments, {{"intent_text", "intent"},
                                              {"project_id", "project_id"},
                                              {"task_id", "task_id"},
                                              {"goal_id", "goal_id"},
                                              {"idempotency_key", "external_id"},
                                              {"plate", "plate"}});
  body["source"] = "timer";
  return ToolRequest{Method::post, "/v1/sessions", std::move(body)};
}

Result<ToolRequest> close_session(json::Value& arguments) {
  const std::string* session_id = text(arguments, "session_id");
  if (session_id == nullptr) return fail(std::string(session_id_required));
  TOLVEX_TRY_ASSIGN(std::string segment, encoded(*session_id, "session_id"));
  return ToolRequest{Method::post, "/v1/sessions/" + segment + "/close",
                     copy_members(arguments, {{"closing_note", "summary"}})};
}

Result<ToolRequest> report_usage(json::Value& arguments) {
  json::Value body = copy_members(arguments, {{"model", "model"},
                                              {"provider", "provider"},
                                              {"session_id", "session_id"},
                                              {"external_id", "external_id"}});
  for (const char* count :
       {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"}) {
    body[count] = token_count(arguments, count);
  }
  return ToolRequest{Method::post, "/v1/agents/usage", std::move(body)};
}

Result<ToolRequest> log_activity(json::Value& arguments) {
  json::Value body =
      copy_members(arguments, {{"event_type", "event_type"}, {"external_id", "external_id"}});
  json::Value* payload = json::member(&arguments, "payload");
  body["payload"] = payload == nullptr ? json::Value::object() : std::move(*payload);
  body["source_type"] = "agent";
  return ToolRequest{Method::post, "/v1/activity/events", std::move(body)};
}

struct Tool {
  std::string_view name;
  // Takes what it sends out of the arguments rather than copying it.
  Result<ToolRequest> (*request)(json::Value& arguments);
};

constexpr auto tools = std::to_array<Tool>({
    {"whoami", whoami},
    {"start_session", start_session},
    {"close_session", close_session},
    {"report_usage", report_usage},
    {"list_my_plate", list_my_plate},
    {"get_task", get_task},
    {"update_task_status", update_task_status},
    {"create_task", create_task},
    {"log_activity", log_activity},
});
// catalogue.hpp and the README call them nine: a tool added here is added there too.
static_assert(tools.size() == 9);

// The catalogue's tool called exactly `name`.
Result<const Tool*> find_tool(std::string_view name) {
  const auto found = std::ranges::find(tools, name, &Tool::name);
  if (found == tools.end()) return fail(std::string(unknown_tool) + text::excerpt(name));
  return &*found;
}

}  // namespace

Status known_tool(std::string_view name) {
  TOLVEX_TRY(find_tool(name));
  return {};
}

Result<ToolRequest> tool_request(std::string_view name, json::Value arguments) {
  const json::Discarding discarding(arguments);
  TOLVEX_TRY_ASSIGN(const Tool* tool, find_tool(name));
  return tool->request(arguments);
}

json::Value compact(json::Value value) {
  if (!value.is_object()) return value;
  std::erase_if(value.get_ref<json::Value::object_t&>(),
                [](const auto& member) { return member.second.is_null(); });
  return value;
}

}  // namespace tolvex::mcp
