#pragma once
#include <cstddef>
#include <functional>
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

// Answers larger than this are not read; far above anything the service sends.
inline constexpr std::size_t max_answer_bytes = 64 * 1024 * 1024;

// What to do after the watched input became readable.
enum class WatchVerdict { keep_watching, stop_watching, cancel };

// An input to keep serving while a request waits for its answer: `on_readable` runs whenever
// `fd` can be read without blocking (or has ended). `cancel` abandons the request: its
// connection is closed and send() fails with `cancelled`.
struct InputWatch {
  int fd = -1;
  std::function<WatchVerdict()> on_readable;
};
inline constexpr std::string_view cancelled = "cancelled";

// One libcurl transfer handle, kept for the life of the client so that connections are reused.
// Plain defaults: HTTP/1.1, no time-out on a slow answer, no User-Agent, proxies from the
// environment, TLS always verified against the compiled-in root certificates. Redirects are
// followed here rather than by libcurl so that every hop carries exactly our header set and the
// bearer token never goes to another origin. A request is sent at most once, and a dead network
// path ends it in bounded time (see http.cpp).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and waits for the whole answer. `url` is absolute and already normalized;
  // `body`, when given, goes out as application/json. A failure means no usable answer.
  Result<HttpResponse> send(std::string_view method, std::string url,
                            std::optional<std::string_view> bearer_token, const std::string* body,
                            const InputWatch* watch = nullptr);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;  // made on the first request, when libcurl is loaded
};

}  // namespace tolvex::api
