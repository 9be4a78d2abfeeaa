#include "api/client.hpp"

#include "api/credentials.hpp"
#include "api/url.hpp"
#include "build_config.hpp"
#include "core/env.hpp"
#include "json/writer.hpp"

namespace tolvex::api {
namespace {

const std::string* string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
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
  } else if (const auto* stored_token = string_member(stored, "token")) {
    token = *stored_token;
  } else {
    return fail("not signed in — run `tolvex login` (or export TOLVEX_API_TOKEN)");
  }
  std::string base_url = config::default_api_url;
  if (auto value = env::get("TOLVEX_API_URL")) {
    base_url = std::move(*value);
  } else if (const auto* stored_url = string_member(stored, "api_url")) {
    base_url = *stored_url;
  }
  return ApiClient(without_trailing_slashes(std::move(base_url)), std::move(token));
}

ApiClient::ApiClient(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

Result<Outcome> ApiClient::get(std::string_view path) const { return request("GET", path, nullptr); }

Result<Outcome> ApiClient::post(std::string_view path, json::Value body) const {
  return request("POST", path, &body);
}

Result<Outcome> ApiClient::patch(std::string_view path, json::Value body) const {
  return request("PATCH", path, &body);
}

Result<Outcome> ApiClient::request(std::string_view method, std::string_view path,
                                   const json::Value* body) const {
  auto outcome = exchange(client_, method, base_url_ + std::string(path), token_, body);
  if (!outcome) {
    return std::unexpected(std::move(outcome.error())
                               .context(std::string(method) + " " + std::string(path) + " failed"));
  }
  return outcome;
}

Result<Outcome> exchange(HttpClient& client, std::string_view method, std::string_view url,
                         std::optional<std::string_view> bearer_token, const json::Value* body) {
  auto normalized = normalize_url(url);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::string text;
  if (body != nullptr) json::write_compact(*body, text);
  auto response =
      client.send(method, std::move(*normalized), bearer_token, body != nullptr ? &text : nullptr);
  if (!response) return std::unexpected(std::move(response.error()));
  Outcome outcome{response->status >= 200 && response->status <= 299, nullptr};
  if (response->complete) {
    if (auto parsed = json::parse(response->body)) outcome.body = std::move(*parsed);
  }
  return outcome;
}

std::string api_error_message(const json::Value& body) {
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      auto found = error->find("message");
      if (found == error->end()) found = error->find("code");
      if (found != error->end() && found->is_string()) return found->get<std::string>();
    }
  }
  return "request failed";
}

}  // namespace tolvex::api
