#include "api/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "api/curl_lib.hpp"
#include "api/roots.hpp"
#include "api/url.hpp"

namespace tolvex::api {

namespace {

constexpr int max_redirects = 10;

// A dead network path (a laptop that slept, a NAT that forgot the connection, a cable pulled)
// must end a request in bounded time, while a slow service gets all the time it needs: the peer's
// TCP stack keeps acknowledging while it works. So there is no time-out on the answer, only on
// what TCP itself can see: connecting, unanswered keep-alive probes, unacknowledged data.
constexpr long connect_timeout_seconds = 30;
constexpr long keepalive_idle_seconds = 30;
constexpr long keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 3;
constexpr unsigned unacknowledged_limit_ms = 60'000;
// A kept-alive connection idle longer than this is not reused: the service may be closing it as
// the request goes out, and a request is never sent twice, so that race would be a failure.
constexpr long max_idle_reuse_seconds = 3;

constexpr std::string_view not_sent_again =
    "the connection closed before any answer; the request was not sent again";
constexpr std::string_view answer_too_large = "the answer is larger than 64 MiB";

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute URL: the origin the bearer token belongs to.
std::optional<Origin> origin_of(const CurlLib& lib, const std::string& url) {
  CURLU* u = lib.url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (lib.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{scheme, host, port};
      for (auto& c : origin->host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    lib.free(scheme);
    lib.free(host);
    lib.free(port);
  }
  lib.url_cleanup(u);
  return origin;
}

bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HeaderList {
 public:
  explicit HeaderList(const CurlLib& lib) : lib_(lib) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { lib_.slist_free_all(list_); }
  void add(const std::string& line) {
    if (curl_slist* longer = lib_.slist_append(list_, line.c_str())) list_ = longer;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlLib& lib_;
  curl_slist* list_ = nullptr;
};

// libcurl reads only the lower-case http_proxy (a CGI safeguard); the upper-case name is honoured
// here too, except when running as a CGI program, where it could come from a request header.
const char* upper_case_http_proxy(const std::string& scheme) {
  if (scheme != "http" || std::getenv("http_proxy") != nullptr) return nullptr;
  if (std::getenv("REQUEST_METHOD") != nullptr) return nullptr;
  return std::getenv("HTTP_PROXY");
}

// Whether the environment may name a proxy (every variable that libcurl or we read).
bool proxy_in_environment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// libcurl has no options for these two; they are set on each new socket before it connects.
int tune_socket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
#ifdef TCP_KEEPCNT
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
#endif
#ifdef TCP_USER_TIMEOUT
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_limit_ms,
               sizeof unacknowledged_limit_ms);
#endif
  return CURL_SOCKOPT_OK;
}

bool readable_or_ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

struct HttpClient::Handle {
  const CurlLib& lib;
  Roots roots;             // outlives the connections, whose stores use it
  CURLM* multi = nullptr;  // owns the connection pool
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  bool too_large = false;
  int attempts = 0;  // of the current hop: libcurl would send again on a reused connection
  bool refused_resend = false;
  HeaderList proxy_headers;

  explicit Handle(const CurlLib& loaded)
      : lib(loaded),
        roots(lib),
        multi(lib.multi_init()),
        curl(lib.easy_init()),
        proxy_headers(lib) {
    if (curl == nullptr) return;
    if (roots.lazy()) {
      lib.setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Roots::install);
      lib.setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&roots));
    }
    lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    lib.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the URL is normalized already
    lib.setopt(curl, CURLOPT_CAINFO, nullptr);
    lib.setopt(curl, CURLOPT_CAPATH, nullptr);
    lib.setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    lib.setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib.setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(error));
    lib.setopt(curl, CURLOPT_WRITEFUNCTION, &Handle::append_body);
    lib.setopt(curl, CURLOPT_WRITEDATA, this);
    lib.setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
    lib.setopt(curl, CURLOPT_PREREQFUNCTION, &Handle::before_sending);
    lib.setopt(curl, CURLOPT_PREREQDATA, this);
    lib.setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    lib.setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    lib.setopt(curl, CURLOPT_TCP_KEEPIDLE, keepalive_idle_seconds);
    lib.setopt(curl, CURLOPT_TCP_KEEPINTVL, keepalive_interval_seconds);
    lib.setopt(curl, CURLOPT_SOCKOPTFUNCTION, &tune_socket);
    lib.setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_reuse_seconds);
    proxy_headers.add("Proxy-Connection:");
    lib.setopt(curl, CURLOPT_PROXYHEADER, proxy_headers.get());
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) lib.easy_cleanup(curl);
    if (multi != nullptr) lib.multi_cleanup(multi);
  }

  static std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Handle*>(user);
    const std::size_t n = size * count;
    if (n > max_answer_bytes - self.body.size()) {
      self.too_large = true;
      return 0;  // anything but n stops the transfer
    }
    if (self.body.empty()) {
      // One allocation for an answer that says its length, instead of doubling up to it.
      curl_off_t length = -1;
      self.lib.getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::size_t>(length) <= max_answer_bytes) {
        self.body.reserve(static_cast<std::size_t>(length));
      }
    }
    self.body.append(data, n);
    return n;
  }

  // libcurl sends a request again, body included, when a reused connection dies before any answer
  // byte. The service may well have acted on the first one (a usage report counted twice, a
  // second session), so a second attempt is refused and the request fails instead.
  static int before_sending(void* user, char*, char*, int, int) {
    auto& self = *static_cast<Handle*>(user);
    if (++self.attempts == 1) return CURL_PREREQFUNC_OK;
    self.refused_resend = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // Runs the configured transfer to its end, serving `watch` meanwhile. Nothing is sent again.
  CURLcode perform(const InputWatch* watch, bool& was_cancelled) {
    error[0] = '\0';
    body.clear();
    too_large = false;
    attempts = 0;
    refused_resend = false;
    was_cancelled = false;
    if (const CURLMcode added = lib.multi_add_handle(multi, curl); added != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    bool watching = watch != nullptr && watch->fd >= 0;
    CURLcode result = CURLE_OK;
    while (true) {
      int running = 0;
      if (lib.multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = lib.multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
            result = message->data.result;
          }
        }
        break;
      }
      curl_waitfd extra{watching ? watch->fd : -1, CURL_WAIT_POLLIN, 0};
      lib.multi_poll(multi, watching ? &extra : nullptr, watching ? 1 : 0, 60'000, nullptr);
      // libcurl reports only POLLIN for extra descriptors, so an input that has ended (POLLHUP
      // alone) is checked here.
      if (watching && readable_or_ended(watch->fd)) {
        const WatchVerdict verdict = watch->on_readable();
        if (verdict == WatchVerdict::cancel) {
          was_cancelled = true;
          break;
        }
        if (verdict == WatchVerdict::stop_watching) watching = false;
      }
    }
    // Removing an unfinished transfer closes its connection.
    lib.multi_remove_handle(multi, curl);
    return result;
  }

  // libcurl's detail when it gave one (it ends with the general description), else the latter.
  Error transfer_error(CURLcode code) const {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) return Error(std::string(answer_too_large));
    if (refused_resend) return Error(std::string(not_sent_again));
    return Error(error[0] != '\0' ? error : lib.easy_strerror(code));
  }
};

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(std::string_view method, std::string url,
                                      std::optional<std::string_view> bearer_token,
                                      const std::string* body, const InputWatch* watch) {
  if (bearer_token && !is_valid_header_value(*bearer_token)) {
    return fail("the API token holds a control character and cannot be sent in a header");
  }
  if (!handle_) {
    TOLVEX_TRY_ASSIGN(const CurlLib* lib, curl_lib());
    handle_ = std::make_unique<Handle>(*lib);
  }
  const CurlLib& lib = handle_->lib;
  CURL* curl = handle_->curl;
  if (curl == nullptr || handle_->multi == nullptr) return fail("could not create the HTTP client");
  std::string current_method(method);
  std::optional<Origin> first_origin;

  for (int hop = 0;; ++hop) {
    const auto origin = origin_of(lib, url);
    if (!origin) return fail("invalid URL");
    if (!first_origin) first_origin = origin;

    // libcurl writes the Host header itself (and always as "Host"); the rest is ours.
    HeaderList headers(lib);
    if (bearer_token && *origin == *first_origin) {
      headers.add("authorization: Bearer " + std::string(*bearer_token));
    }
    headers.add("accept: */*");
    if (body != nullptr) {
      headers.add("content-type: application/json");
      headers.add("content-length: " + std::to_string(body->size()));
    }
    headers.add("Expect:");

    lib.setopt(curl, CURLOPT_URL, url.c_str());
    lib.setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    lib.setopt(curl, CURLOPT_PROXY, upper_case_http_proxy(origin->scheme));
    if (!handle_->roots.lazy()) {
      // libcurl copies root-certificate blobs into every transfer (some 200 KB each, a
      // millisecond a request), so they are handed over only where this hop can meet TLS.
      const std::string& pem = handle_->roots.pem();
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
      lib.setopt(curl, CURLOPT_CAINFO_BLOB, origin->scheme == "https" ? &blob : nullptr);
      lib.setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, proxy_in_environment() ? &blob : nullptr);
    }
    lib.setopt(curl, CURLOPT_NOBODY, 0L);
    if (body != nullptr) {
      lib.setopt(curl, CURLOPT_POST, 1L);
      lib.setopt(curl, CURLOPT_POSTFIELDS, body->data());
      lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      lib.setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      lib.setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    lib.setopt(
        curl, CURLOPT_CUSTOMREQUEST,
        current_method == "GET" || current_method == "POST" ? nullptr : current_method.c_str());

    bool was_cancelled = false;
    const CURLcode code = handle_->perform(watch, was_cancelled);
    lib.setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (was_cancelled) return fail(std::string(cancelled));

    long status = 0;
    lib.getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || handle_->too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(handle_->transfer_error(code == CURLE_OK ? CURLE_GOT_NOTHING : code));
    }
    if (code != CURLE_OK) return HttpResponse{status, {}, false};

    char* location = nullptr;
    lib.getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(status) || location == nullptr) {
      return HttpResponse{status, std::move(handle_->body), true};
    }
    if (hop == max_redirects) return fail("too many redirects");
    auto next = normalize_url(location);
    if (!next) return std::unexpected(std::move(next.error()).context("invalid redirect location"));
    url = std::move(*next);
    // A 303, and a 301 or 302 answering a POST, turn the request into a GET without a body.
    if ((status == 303 && current_method != "HEAD") ||
        ((status == 301 || status == 302) && current_method == "POST")) {
      current_method = "GET";
      body = nullptr;
    }
  }
}

}  // namespace tolvex::api
