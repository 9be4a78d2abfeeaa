#include "api/client.hpp"

#include <algorithm>
#include <optional>

#include "api/credentials.hpp"
#include "api/url.hpp"
#include "build_config.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/discard.hpp"
#include "json/writer.hpp"

namespace tolvex::api {
namespace {

std::string text_of(const json::Value& body) {
  std::string text;
  text.reserve(json::compact_size(body));
  json::write_compact(body, text);
  return text;
}

// The request's text goes as soon as it has been sent, so that it is not held beside the answer
// while that is parsed.
Result<Outcome> send_text(HttpClient& client, std::string_view method, std::string_view url,
                          std::optional<std::string_view> bearer_token,
                          std::optional<std::string> body, const InputWatch* watch) {
  TOLVEX_TRY_ASSIGN(std::string normalized, normalize_url(url));
  Result<HttpResponse> response =
      client.send(method, std::move(normalized), bearer_token, body ? &*body : nullptr, watch);
  body.reset();
  TOLVEX_TRY(response);
  Outcome outcome{response->status >= 200 && response->status <= 299, nullptr};
  auto parsed = json::parse(response->body);
  if (parsed) {
    outcome.body = std::move(*parsed);
  } else if (parsed.error().too_many_values) {
    return fail("the answer holds more than " + std::to_string(json::default_max_values) +
                " JSON values");
  }
  return outcome;
}

}  // namespace

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<ApiClient> ApiClient::from_env() {
  const json::Value stored = load_credentials();
  std::string token;
  if (auto value = env::get("TOLVEX_API_TOKEN")) {
    token = std::move(*value);
  } else if (const auto* stored_token = json::string_member(&stored, "token")) {
    token = *stored_token;
  } else {
    return fail("not signed in — run `tolvex login` (or export TOLVEX_API_TOKEN)");
  }
  std::string base_url = config::default_api_url;
  if (auto value = env::get("TOLVEX_API_URL")) {
    base_url = std::move(*value);
  } else if (const auto* stored_url = json::string_member(&stored, "api_url")) {
    base_url = *stored_url;
  }
  return ApiClient(without_trailing_slashes(std::move(base_url)), std::move(token));
}

ApiClient::ApiClient(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

Result<Outcome> ApiClient::get(std::string_view path) const {
  return request("GET", path, nullptr, nullptr);
}

Result<Outcome> ApiClient::post(std::string_view path, json::Value body) const {
  return request("POST", path, &body, nullptr);
}

Result<Outcome> ApiClient::patch(std::string_view path, json::Value body) const {
  return request("PATCH", path, &body, nullptr);
}

Result<Outcome> ApiClient::request(std::string_view method, std::string_view path,
                                   json::Value* body, const InputWatch* watch) const {
  // The path is quoted only in part: an agent's argument may have made it megabytes long.
  const auto failed = [&](Error error) -> Result<Outcome> {
    return std::unexpected(
        std::move(error).context(std::string(method) + " " + text::excerpt(path) + " failed"));
  };
  if (path.size() > max_url_bytes - std::min(base_url_.size(), max_url_bytes)) {
    return failed(url_too_long());
  }
  std::string url;
  url.reserve(base_url_.size() + path.size());
  url += base_url_;
  url += path;
  std::optional<std::string> text;
  if (body != nullptr) {
    text = text_of(*body);
    json::discard(*body);
  }
  auto outcome = send_text(client_, method, url, token_, std::move(text), watch);
  if (!outcome) return failed(std::move(outcome.error()));
  return outcome;
}

Result<Outcome> exchange(HttpClient& client, std::string_view method, std::string_view url,
                         std::optional<std::string_view> bearer_token, const json::Value* body,
                         const InputWatch* watch) {
  std::optional<std::string> text;
  if (body != nullptr) text = text_of(*body);
  return send_text(client, method, url, bearer_token, std::move(text), watch);
}

std::string api_error_message(const json::Value& body) {
  const json::Value* error = json::member(&body, "error");
  const json::Value* found = json::member(error, "message");
  if (found == nullptr) found = json::member(error, "code");
  if (found == nullptr || !found->is_string()) return "request failed";
  return text::excerpt(found->get_ref<const std::string&>(), max_shown_service_text_bytes);
}

Result<json::Value> body_or_service_error(Result<Outcome> outcome) {
  TOLVEX_TRY(outcome);
  if (!outcome->ok) return fail(api_error_message(outcome->body));
  return std::move(outcome->body);
}

}  // namespace tolvex::api
