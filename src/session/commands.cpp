#include "session/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "core/output.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace tolvex::session {
namespace {

constexpr std::string_view no_plate_flag = "--no-plate";

// Standard output as a sink: the first write that fails stops the writing, and is kept.
class StandardOutput final : public json::Sink {
 public:
  bool write(std::string_view piece) override {
    status_ = output::out(piece);
    return status_.has_value();
  }
  Status& status() { return status_; }

 private:
  Status status_;
};

// A text of the service's as a person is shown it: cut before it is copied, then made
// terminal-safe; `fallback` when the member is not a string.
std::string shown(const json::Value* holder, std::string_view key, std::string_view fallback) {
  const std::string* text = json::string_member(holder, key);
  return text::terminal_safe(
      text::excerpt(text != nullptr ? *text : fallback, api::max_shown_service_text_bytes));
}

// The newest session that is active, else the newest paused one; nullopt when there is neither.
// Whatever the list's first element is counts as found, a null too: it is checked afterwards.
Result<std::optional<json::Value>> current_session(const api::ApiClient& api) {
  for (const char* state : {"active", "paused"}) {
    TOLVEX_TRY_ASSIGN(json::Value body,
                      api::body_or_service_error(
                          api.get(std::string("/v1/sessions?state=") + state + "&limit=1")));
    json::Value* data = json::member(&body, "data");
    if (data != nullptr && data->is_array() && !data->empty()) return std::move((*data)[0]);
  }
  return std::nullopt;
}

}  // namespace

Status run_start(std::string_view text) {
  std::string_view intent = text;
  bool plate = true;
  if (intent.ends_with(no_plate_flag)) {
    intent.remove_suffix(no_plate_flag.size());
    plate = false;
  } else if (intent.starts_with(no_plate_flag)) {
    intent.remove_prefix(no_plate_flag.size());
    plate = false;
  }
  intent = text::trim(intent);
  if (intent.empty()) return fail("usage: tolvex start [--no-plate] <what you're working on>");

  TOLVEX_TRY_ASSIGN(const auto api, api::ApiClient::from_env());
  TOLVEX_TRY_ASSIGN(
      const json::Value body,
      api::body_or_service_error(api.post(
          "/v1/sessions", {{"intent_text", intent}, {"plate", plate}, {"source", "timer"}})));

  // data.session_id when the service put one there (whatever its type), else the top level's.
  const json::Value* holder = json::member(&body, "data");
  if (json::member(holder, "session_id") == nullptr) holder = &body;
  return output::out("▶  session started: " + std::string(intent) + " (" +
                     shown(holder, "session_id", "?") + ")\n");
}

Status run_session_verb(std::string_view verb) {
  TOLVEX_TRY_ASSIGN(const auto api, api::ApiClient::from_env());
  TOLVEX_TRY_ASSIGN(const auto session, current_session(api));
  if (!session) {
    return output::out("no active session — `tolvex start <intent>` to begin\n");
  }
  const json::Value& found = *session;
  const std::string* id = json::string_member(&found, "session_id");
  if (id == nullptr) return fail("session_id missing");
  const std::string intent = shown(&found, "intent_text", "(untitled)");

  if (verb == "status") {
    const std::string state = shown(&found, "state", "?");
    const std::int64_t seconds =
        json::as_int64(json::member(&found, "elapsed_seconds")).value_or(0);
    const std::int64_t minutes = seconds / 60;  // truncated toward zero
    return output::out(state + ": " + intent + " — " + std::to_string(minutes) + "m\n");
  }

  const std::string path =
      "/v1/sessions/" + percent::encode_path_segment(*id) + "/" + std::string(verb);
  TOLVEX_TRY(api::body_or_service_error(api.post(path, json::Value::object())));
  const char* icon = verb == "close" ? "⏹" : verb == "pause" ? "⏸" : "▶";
  return output::out(std::string(icon) + "  " + std::string(verb) + "d: " + intent + "\n");
}

Status run_whoami() {
  TOLVEX_TRY_ASSIGN(const auto api, api::ApiClient::from_env());
  TOLVEX_TRY_ASSIGN(const api::Outcome outcome, api.get("/v1/me"));
  // Written as it is made: the indented text of a 3 MB answer can reach 256 MB.
  StandardOutput out;
  if (json::write_indented(outcome.body, out)) out.write("\n");
  TOLVEX_TRY(std::move(out.status()));
  if (!outcome.ok) return fail("request failed");
  return {};
}

}  // namespace tolvex::session
