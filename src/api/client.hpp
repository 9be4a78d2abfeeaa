#pragma once
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"

namespace tolvex::api {

// What the service answered: whether the status was 2xx, and the body as JSON (null when it was
// empty or not JSON; an answer cut off is a failure, not an outcome).
struct Outcome {
  bool ok = false;
  json::Value body;
};

// The service's base URL, the bearer token and one HTTP client whose connections are kept.
class ApiClient {
 public:
  // From TOLVEX_API_TOKEN / TOLVEX_API_URL, else the stored credentials, else the default URL.
  // Does no network I/O.
  static Result<ApiClient> from_env();

  ApiClient(std::string base_url, std::string token);

  const std::string& base_url() const { return base_url_; }

  Result<Outcome> get(std::string_view path) const;
  Result<Outcome> post(std::string_view path, json::Value body) const;
  Result<Outcome> patch(std::string_view path, json::Value body) const;

  // One request that serves `watch` while it waits (nullptr: none). `body` (nullptr: none) is
  // used up: its text is made and the value let go before anything is sent. Fails with the
  // context "<method> <path> failed".
  Result<Outcome> request(std::string_view method, std::string_view path, json::Value* body,
                          const InputWatch* watch) const;

 private:
  std::string base_url_;
  std::string token_;
  // The connection pool changes as requests are made; the client's settings never do.
  mutable HttpClient client_;
};

// The requests of an ApiClient, each serving one input while it waits: what the MCP server lends
// to a tool call so that it can go on reading its own input (and honour a cancellation).
class WatchedApi {
 public:
  WatchedApi(const ApiClient& api, const InputWatch& watch) : api_(api), watch_(watch) {}
  Result<Outcome> get(std::string_view path) const {
    return api_.request("GET", path, nullptr, &watch_);
  }
  Result<Outcome> post(std::string_view path, json::Value body) const {
    return api_.request("POST", path, &body, &watch_);
  }
  Result<Outcome> patch(std::string_view path, json::Value body) const {
    return api_.request("PATCH", path, &body, &watch_);
  }

 private:
  const ApiClient& api_;
  const InputWatch& watch_;
};

// Sends one request with `client` and reads the answer the way every caller does: flag from the
// status, body parsed as one JSON value or null. A failure means there was no answer, or one
// holding more JSON values than json::default_max_values (too costly to hold as a value).
Result<Outcome> exchange(HttpClient& client, std::string_view method, std::string_view url,
                         std::optional<std::string_view> bearer_token, const json::Value* body,
                         const InputWatch* watch = nullptr);

// What a person is shown of a text from the service (an error message, an intent, a state): far
// more than any real one holds, and little enough that one of 64 MiB costs nothing to show. It
// is cut before it is copied or made terminal-safe.
inline constexpr std::size_t max_shown_service_text_bytes = 1024;

// The service's error text from an unsuccessful answer: "/error/message", else "/error/code",
// when it is a string (cut to max_shown_service_text_bytes); otherwise "request failed".
std::string api_error_message(const json::Value& body);

// The body of a successful answer; an unsuccessful one becomes a failure with the service's error
// text, and a request that had no answer stays the failure it was.
Result<json::Value> body_or_service_error(Result<Outcome> outcome);

// Removes every trailing '/'.
std::string without_trailing_slashes(std::string url);

}  // namespace tolvex::api
