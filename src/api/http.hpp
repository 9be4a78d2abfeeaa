#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/url.hpp"
#include "core/error.hpp"

namespace tolvex::api {

// A whole answer: one cut off while it was read is a failure instead.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Answers larger than this are not read; far above anything the service sends.
inline constexpr std::size_t max_answer_bytes = 64 * 1024 * 1024;
// Nor answers whose headers are larger than this, counted per hop with interim (1xx) answers and
// trailers; some hundred times what the service sends. Below the 300 KiB that recent libcurls
// allow for headers alone, so that this limit, and its message, is the one met everywhere.
inline constexpr std::size_t max_header_bytes = 256 * 1024;
inline constexpr int max_redirects = 10;

// One request as it goes out on the wire.
struct Hop {
  std::string url;  // absolute and normalized
  Origin origin;    // of `url`
  std::string method;
  bool with_body = false;              // the request's JSON body goes along
  bool with_token = false;             // the bearer token goes along
  std::optional<Origin> token_origin;  // where the token may go; none without a token
  int redirects = 0;                   // followed before this hop
};

// The first hop of a request: the token, when there is one, belongs to this URL's origin.
Result<Hop> first_hop(std::string url, std::string_view method, bool with_body, bool with_token);

// Where an answer to `hop` leads. Nothing when it is the final answer (not a redirect, or one
// without a Location); else the next hop, or a failure (too many redirects, a Location that is
// not an http or https URL). `location` is the answer's Location made absolute against `hop.url`.
// A 303, and a 301 or 302 answering a POST, become a GET without the body; every other redirect
// keeps method and body wherever it points, as browsers do. The token goes only to its origin:
// scheme, host and port.
Result<std::optional<Hop>> next_hop(const Hop& hop, long status, const char* location);

// Whether libcurl could take an HTTPS proxy for a hop to `origin`, as the environment names
// proxies and exempts hosts from them (no_proxy). Where libcurl's reading could differ, between
// its versions too, this says yes: where the roots cannot be handed to a proxy, it decides
// whether the request is refused.
bool may_use_https_proxy(const Origin& origin);

// Bounds the time a dead network path can hold a connection on `fd`: keep-alive probes while it
// is idle, and a limit on data that stays unacknowledged. A slow peer is not a dead one: its TCP
// stack goes on answering both.
#if defined(_WIN32)
using SocketHandle = unsigned long long;  // Winsock's SOCKET
#else
using SocketHandle = int;
#endif
void set_dead_path_limits(SocketHandle fd) noexcept;

// What the watcher of an input wants next, after it has taken in what arrived: go on reading,
// watch only for the end of the input (it has no room for more), stop watching (the input ended
// or failed), or abandon the request waiting meanwhile (its cancellation was read). When one
// wake-up brings several of these, the later in this list wins: a cancellation read together with
// the end of input still abandons the request.
enum class WatchVerdict { read_on, watch_for_end, stop_watching, cancel };

// An input to keep serving while a request waits for its answer: `on_ready` runs whenever `fd`
// can be read without blocking, or has hung up, and says what to watch from then on (`start` until
// it first runs). `cancel` abandons the request, and so does reaching `*deadline` when it is set
// (the watcher may set it while the request waits): the connection is closed and send() fails with
// Error::abandoned().
struct InputWatch {
  int fd = -1;
  std::function<WatchVerdict()> on_ready;
  const std::optional<std::chrono::steady_clock::time_point>* deadline = nullptr;
  WatchVerdict start = WatchVerdict::read_on;
};

// One libcurl transfer handle, kept for the life of the client so that connections are reused.
// Plain defaults: HTTP/1.1, no time-out on a slow answer, no User-Agent, proxies from the
// environment, TLS always verified against the compiled-in root certificates. Redirects are
// followed here rather than by libcurl so that every hop carries exactly our header set and the
// bearer token never goes to another origin. A request is sent at most once, a dead network path
// ends it in bounded time, and what an answer may hold is bounded (see http.cpp).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and waits for the whole answer. `url` is absolute and already normalized;
  // `body`, when given, goes out as application/json. A failure means no whole answer.
  Result<HttpResponse> send(std::string_view method, std::string url,
                            std::optional<std::string_view> bearer_token, const std::string* body,
                            const InputWatch* watch = nullptr);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;  // made on the first request, when libcurl is loaded
};

}  // namespace tolvex::api
