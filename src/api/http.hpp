#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolvex::api {

struct HttpResponse {
  long status = 0;
  std::string body;
  bool complete = true;  // false when the connection broke while the body was being read
};

// One libcurl easy handle, kept for the life of the client so that connections are reused.
// Plain defaults: HTTP/1.1, no time-outs, no User-Agent, proxies from the environment, TLS always
// verified against the compiled-in root certificates. Redirects are followed here rather than by
// libcurl so that every hop carries exactly our header set and the bearer token never goes to
// another origin.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and waits for the whole answer. `url` is absolute and already normalized;
  // `body`, when given, goes out as application/json. A failure means no answer at all.
  Result<HttpResponse> send(std::string_view method, std::string url,
                            std::optional<std::string_view> bearer_token, const std::string* body);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace tolvex::api
