#include "api/http.hpp"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "api/curl_lib.hpp"
#include "api/roots.hpp"
#include "api/url.hpp"
#include "core/input.hpp"
#include "core/text.hpp"
#if defined(_WIN32)
#include "api/dead_path_win32.hpp"
#include "core/stdin_relay_win32.hpp"
#endif

namespace tolvex::api {

namespace {

// A dead network path (a laptop that slept, a NAT that forgot the connection, a cable pulled)
// must end a request in bounded time, while a slow service gets all the time it needs: the peer's
// TCP stack keeps acknowledging while it works. So there is no time-out on the answer, only on
// what TCP itself can see: connecting, unanswered keep-alive probes, unacknowledged data.
constexpr long connect_timeout_seconds = 30;
constexpr int keepalive_idle_seconds = 30;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 3;
constexpr int unacknowledged_limit_seconds = 60;
// A kept-alive connection idle longer than this is not reused: the service may be closing it as
// the request goes out, and a request is never sent twice, so that race would be a failure.
constexpr long max_idle_reuse_seconds = 3;
// The longest one wait for the network or the watched input lasts; libcurl wakes sooner when a
// timer of its own is due, so this only bounds a wait that has nothing to do.
constexpr int longest_wait_ms = 60'000;
// CURLOPT_SSL_VERIFYHOST: the certificate must name the host.
constexpr long verify_host_name = 2;
// While only the end of the watched input is looked for, each wait lasts at most this: Darwin's
// poll never reports a hang-up to a wait that asks for no events, so the end is looked for after
// each wait instead (wait_for_input), and seen within this time.
constexpr int longest_end_watch_ms = 1'000;
// The protocol options of libcurls before 7.85, which lack the _STR ones, by number: newer
// headers mark their names deprecated.
constexpr auto protocols_mask_option = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
constexpr auto redirect_protocols_mask_option = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(
      value, [](char c) { return text::is_control(static_cast<unsigned char>(c)); });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The types HttpClient::Handle holds have its linkage: a class with external linkage may hold no
// member of a type from the unnamed namespace (a unity build reports it as another file's).
namespace http_detail {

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

}  // namespace http_detail

namespace {

// libcurl reads only the lower-case http_proxy (a CGI safeguard); the upper-case name is honoured
// here too, except when running as a CGI program, where it could come from a request header.
const char* upper_case_http_proxy(const std::string& scheme) {
  if (scheme != "http" || std::getenv("http_proxy") != nullptr) return nullptr;
  if (std::getenv("REQUEST_METHOD") != nullptr) return nullptr;
  return std::getenv("HTTP_PROXY");
}

// A variable's value as libcurl reads it: null when it is unset or empty.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether any variable that can name a proxy for http or https is set, whatever its value.
bool any_proxy_setting() {
  static constexpr const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  return std::ranges::any_of(names, [](const char* name) { return std::getenv(name) != nullptr; });
}

// Whether libcurl may read `proxy` as an HTTPS proxy: its URL parser takes the scheme in any
// letter case and with one to three slashes ("https:/host:8443"), so any value whose scheme may
// be https counts.
bool may_name_https_proxy(std::string_view proxy) {
  while (!proxy.empty() && static_cast<unsigned char>(proxy.front()) <= 0x20) {
    proxy.remove_prefix(1);
  }
  return text::ascii_lower(proxy.substr(0, 6)) == "https:";
}

// An IPv4 address in the one form every libcurl keeps as it is: four decimals of 0 to 255
// without leading zeros.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        !std::ranges::all_of(part, text::is_digit) || ++parts > 4) {
      return false;
    }
    int value = 0;
    for (const char digit : part) value = value * 10 + (digit - '0');
    if (value > 255) return false;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

// A host name that no libcurl reads as an address or rewrites before matching it against
// no_proxy: letters, digits, '-' and '.', with a label that starts with a letter (else 127.1,
// 2130706433 or 0x7f.1 may be taken as 127.0.0.1), no percent-encoding and no trailing dot
// (whose handling changed in 7.86).
bool is_plain_name(std::string_view host) {
  if (host.empty() || host.back() == '.' ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string_view::npos) {
    return false;
  }
  std::size_t at = 0;
  while (true) {
    if (host[at] >= 'a' && host[at] <= 'z') return true;
    at = host.find('.', at);
    if (at == std::string_view::npos || ++at == host.size()) return false;
  }
}

// Whether no_proxy exempts `host` for every libcurl tolvex accepts (7.80 on: the rules changed in
// 7.86, with address ranges, tabs and trailing dots). Read as libcurl reads it: no_proxy, or
// NO_PROXY when that is unset or empty. Counted: "*" alone; a plain name that is an entry or lies
// under one (".example.com" and "example.com" both cover "api.example.com"); an address written
// as four plain decimals that is an entry exactly. Anything libcurl could read otherwise
// (IPv6, rewritten addresses, percent-encoding) counts as no exemption.
bool surely_exempt(std::string_view host) {
  const char* list = non_empty_env("no_proxy");
  if (list == nullptr) list = non_empty_env("NO_PROXY");
  if (list == nullptr) return false;
  if (std::string_view(list) == "*") return true;  // only alone: libcurl reads " * " as a name
  const bool name = is_plain_name(host);
  if (!name && !is_dotted_quad(host)) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(", ");
    std::string entry = text::ascii_lower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!name) {
      if (entry == host) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty() || entry.ends_with('.')) continue;
    if (entry == host || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The proxy libcurl chooses from the environment: "<scheme>_proxy", then all_proxy, each lower
// case first, an empty one counting as unset.
bool may_use_https_proxy(const Origin& origin) {
  const char* proxy = upper_case_http_proxy(origin.scheme);
  if (proxy == nullptr) {
    proxy = non_empty_env((origin.scheme + "_proxy").c_str());
    // The upper-case HTTP_PROXY is libcurl's exception (upper_case_http_proxy covers it).
    if (proxy == nullptr && origin.scheme == "https") proxy = non_empty_env("HTTPS_PROXY");
    if (proxy == nullptr) proxy = non_empty_env("all_proxy");
    if (proxy == nullptr) proxy = non_empty_env("ALL_PROXY");
  }
  if (proxy == nullptr || !may_name_https_proxy(proxy)) return false;
  return !surely_exempt(origin.host);
}

namespace {

// libcurl's options cover only part of the dead-path limits, and differ by platform; all of them
// are set on each new socket before it connects.
int tune_socket(void*, curl_socket_t fd, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) set_dead_path_limits(fd);
  return CURL_SOCKOPT_OK;
}

}  // namespace

namespace http_detail {

// Why we stopped a transfer ourselves; none while libcurl decides.
enum class Stop {
  none,
  answer_too_large,
  headers_too_large,
  out_of_memory,
  resend_refused,
  libcurl_failed,  // its multi interface, whose code is kept
  cancelled,       // by the watcher
  out_of_time,     // the watcher's deadline passed
};

std::string_view message(Stop stop) {
  switch (stop) {
    case Stop::answer_too_large:
      return "the answer is larger than 64 MiB";
    case Stop::headers_too_large:
      return "the answer's headers are larger than 256 KiB";
    case Stop::out_of_memory:
      return "there was not enough memory for the answer";
    case Stop::resend_refused:
      return "the connection closed before any answer; the request was not sent again";
    case Stop::libcurl_failed:
    case Stop::none:
    case Stop::cancelled:
    case Stop::out_of_time:
      break;
  }
  return {};
}

// What one hop's transfer gathers, apart from the handle's options; started afresh for each.
struct Transfer {
  Transfer(const CurlLib& loaded, CURL* handle) : lib(loaded), curl(handle) {}

  const CurlLib& lib;
  CURL* curl;
  std::string body;
  std::size_t header_bytes = 0;
  int attempts = 0;  // libcurl would send again on a reused connection
  Stop stopped = Stop::none;
  CURLMcode multi_failure = CURLM_OK;  // with Stop::libcurl_failed
  std::string_view multi_step;         // which call failed
  char error[CURL_ERROR_SIZE] = {};

  void start() {
    body.clear();
    header_bytes = 0;
    attempts = 0;
    stopped = Stop::none;
    error[0] = '\0';
  }

  // libcurl's callbacks run inside C code: none of them lets an exception out, and what would
  // have been one stops the transfer with a reason instead.
  static std::size_t append_body(char* data, std::size_t size, std::size_t count,
                                 void* user) noexcept {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > max_answer_bytes - self.body.size()) {
      self.stopped = Stop::answer_too_large;
      return 0;  // anything but n stops the transfer
    }
    try {
      if (self.body.empty()) {
        // One allocation for an answer that says its length, instead of doubling up to it.
        curl_off_t length = -1;
        self.lib.getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && static_cast<std::size_t>(length) <= max_answer_bytes) {
          self.body.reserve(static_cast<std::size_t>(length));
        }
      }
      self.body.append(data, n);
    } catch (const std::bad_alloc&) {
      self.stopped = Stop::out_of_memory;
      return 0;
    }
    return n;
  }

  // Every header line, of interim answers and trailers too; libcurl keeps them all until the
  // transfer ends, so an endless stream of them would fill memory.
  static std::size_t count_header(char*, std::size_t size, std::size_t count, void* user) noexcept {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > max_header_bytes - self.header_bytes) {
      self.stopped = Stop::headers_too_large;
      return 0;
    }
    self.header_bytes += n;
    return n;
  }

  // libcurl sends a request again, body included, when a reused connection dies before any answer
  // byte. The service may well have acted on the first one (a usage report counted twice, a
  // second session), so a second attempt is refused and the request fails instead.
  static int before_sending(void* user, char*, char*, int, int) noexcept {
    auto& self = *static_cast<Transfer*>(user);
    if (++self.attempts == 1) return CURL_PREREQFUNC_OK;
    self.stopped = Stop::resend_refused;
    return CURL_PREREQFUNC_ABORT;
  }

  // Why the transfer failed: our own reason, else libcurl's detail when it gave one (it ends
  // with the general description), else the latter.
  Error failure(CURLcode code) const {
    if (stopped == Stop::cancelled || stopped == Stop::out_of_time) {
      const auto why =
          stopped == Stop::cancelled ? Abandoned::Why::cancelled : Abandoned::Why::out_of_time;
      return Error::abandoned({why, attempts > 0});
    }
    if (stopped == Stop::libcurl_failed) {
      return Error(std::string(multi_step) + ": " + lib.multi_strerror(multi_failure));
    }
    if (stopped != Stop::none) return Error(std::string(message(stopped)));
    if (code == CURLE_FILESIZE_EXCEEDED) return Error(std::string(message(Stop::answer_too_large)));
    return Error(error[0] != '\0' ? error : lib.easy_strerror(code));
  }
};

}  // namespace http_detail

using http_detail::HeaderList;
using http_detail::Stop;
using http_detail::Transfer;

namespace {

// A transfer in the multi handle, taken out again however the wait ends; taking out an
// unfinished transfer closes its connection.
class Running {
 public:
  Running(const CurlLib& lib, CURLM* multi, CURL* curl) : lib_(lib), multi_(multi), curl_(curl) {
    added_ = lib_.multi_add_handle(multi_, curl_) == CURLM_OK;
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (added_) lib_.multi_remove_handle(multi_, curl_);
  }
  bool added() const { return added_; }

 private:
  const CurlLib& lib_;
  CURLM* multi_;
  CURL* curl_;
  bool added_;
};

}  // namespace

#if defined(_WIN32)
void set_dead_path_limits(SocketHandle fd) noexcept {
  set_dead_path_limits_win32(fd, keepalive_idle_seconds, keepalive_interval_seconds,
                             keepalive_probes, unacknowledged_limit_seconds);
}
#else
void set_dead_path_limits(SocketHandle fd) noexcept {
  const auto set = [fd](int level, int option, int value) {
    ::setsockopt(fd, level, option, &value, sizeof value);
  };
#if defined(__APPLE__)
  constexpr int idle_option = TCP_KEEPALIVE;
  constexpr int unacknowledged_option = TCP_RXT_CONNDROPTIME;  // seconds
  constexpr int unacknowledged_limit = unacknowledged_limit_seconds;
#elif defined(__linux__)
  constexpr int idle_option = TCP_KEEPIDLE;
  constexpr int unacknowledged_option = TCP_USER_TIMEOUT;  // milliseconds
  constexpr int unacknowledged_limit = unacknowledged_limit_seconds * 1000;
#else
#error "the dead-path limits need this platform's socket options"
#endif
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, idle_option, keepalive_idle_seconds);
  set(IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds);
  set(IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
  set(IPPROTO_TCP, unacknowledged_option, unacknowledged_limit);
}
#endif

Result<Hop> first_hop(std::string url, std::string_view method, bool with_body, bool with_token) {
  TOLVEX_TRY_ASSIGN(Origin origin, origin_of(url));
  Hop hop{std::move(url), origin, std::string(method), with_body, with_token, std::nullopt, 0};
  if (with_token) hop.token_origin = std::move(origin);
  return hop;
}

Result<std::optional<Hop>> next_hop(const Hop& hop, long status, const char* location) {
  if (!is_redirect(status) || location == nullptr) return std::nullopt;
  if (hop.redirects == max_redirects) return fail("too many redirects");
  auto next = [&]() -> Result<Hop> {
    TOLVEX_TRY_ASSIGN(std::string url, normalize_url(location));
    TOLVEX_TRY_ASSIGN(Origin origin, origin_of(url));
    return Hop{std::move(url), std::move(origin), hop.method,       hop.with_body,
               false,          hop.token_origin,  hop.redirects + 1};
  }();
  if (!next) return std::unexpected(std::move(next.error()).context("invalid redirect location"));
  if ((status == 303 && hop.method != "HEAD") ||
      ((status == 301 || status == 302) && hop.method == "POST")) {
    next->method = "GET";
    next->with_body = false;
  }
  next->with_token = next->token_origin && next->origin == *next->token_origin;
  return std::optional<Hop>(std::move(*next));
}

struct HttpClient::Handle {
  const CurlLib& lib;
  Roots roots;             // outlives the connections, whose stores use it
  CURLM* multi = nullptr;  // owns the connection pool
  CURL* curl = nullptr;
  HeaderList proxy_headers;
  Transfer transfer;
  bool roots_usable = false;
  bool protocols_limited = false;

  // The options every request shares; each hop sets its own in send().
  explicit Handle(const CurlLib& loaded)
      : lib(loaded),
        roots(lib),
        multi(lib.multi_init()),
        curl(lib.easy_init()),
        proxy_headers(lib),
        transfer(lib, curl) {
    if (curl == nullptr) return;
    // Without the lookup the roots are not all there; no TLS connection is made then.
    roots_usable = !roots.lazy() ||
                   (lib.setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Roots::install) == CURLE_OK &&
                    lib.setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&roots)) == CURLE_OK);
    lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    protocols_limited = limit_protocols();
    lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the URL is normalized already
    lib.setopt(curl, CURLOPT_CAINFO, nullptr);
#if defined(_WIN32)
    // Schannel would otherwise ask the certificate's revocation servers, outside this layer's
    // proxy, limits and at-most-once rule, and fail where they cannot be reached; Linux and
    // macOS check no revocation either.
    lib.setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
#endif
    lib.setopt(curl, CURLOPT_CAPATH, nullptr);
    lib.setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    lib.setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_host_name);
    lib.setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib.setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(transfer.error));
    lib.setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::append_body);
    lib.setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    lib.setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::count_header);
    lib.setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    lib.setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
    lib.setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::before_sending);
    lib.setopt(curl, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    lib.setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    lib.setopt(curl, CURLOPT_SOCKOPTFUNCTION, &tune_socket);
    lib.setopt(curl, CURLOPT_MAXAGE_CONN, max_idle_reuse_seconds);
    proxy_headers.add("Proxy-Connection:");
    lib.setopt(curl, CURLOPT_PROXYHEADER, proxy_headers.get());
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Only http and https, also after a redirect (which our own loop follows; libcurl is told all
  // the same): as text where libcurl takes it (7.85 on), else as the older bit masks.
  bool limit_protocols() {
    if (lib.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        lib.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
      return true;
    }
    constexpr long http_and_https = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    return lib.setopt(curl, protocols_mask_option, http_and_https) == CURLE_OK &&
           lib.setopt(curl, redirect_protocols_mask_option, http_and_https) == CURLE_OK;
  }
  ~Handle() {
    if (curl != nullptr) lib.easy_cleanup(curl);
    if (multi != nullptr) lib.multi_cleanup(multi);
  }

  // Hands the roots over for each TLS connection this hop may make: to the service, and to any
  // proxy as soon as a proxy is named at all, whichever libcurl then picks. libcurl copies the
  // blob into every transfer (some 200 KB of PEM text, a millisecond a request, where it holds
  // all roots), so only then. A TLS library that cannot take them is never left to its own trust:
  // the request fails before it connects, for a proxy whenever libcurl might take an HTTPS one.
  // Clearing the blob is allowed to fail: libraries without the option refuse even that.
  Status hand_over_roots(const Origin& origin) {
    const std::string& pem = roots.blob_pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    const auto set = [&](CURLoption option, bool needed) {
      const CURLcode code = lib.setopt(curl, option, needed ? &blob : nullptr);
      return !needed || (roots_usable && code == CURLE_OK);
    };
    if (!set(CURLOPT_CAINFO_BLOB, origin.scheme == "https") ||
        (!set(CURLOPT_PROXY_CAINFO_BLOB, any_proxy_setting()) && may_use_https_proxy(origin))) {
      return fail("libcurl's TLS library (" + lib.tls_library +
                  ") cannot take tolvex's root certificates, so no HTTPS connection is made");
    }
    return {};
  }

  CURLcode stop_failed(std::string_view step, CURLMcode code) {
    transfer.stopped = Stop::libcurl_failed;
    transfer.multi_step = step;
    transfer.multi_failure = code;
    return CURLE_ABORTED_BY_CALLBACK;
  }

  // Runs the configured transfer to its end, serving `watch` meanwhile. Nothing is sent again.
  CURLcode perform(const InputWatch* watch) {
    transfer.start();
    const Running running(lib, multi, curl);
    if (!running.added()) return CURLE_FAILED_INIT;
    WatchVerdict verdict =
        watch != nullptr && watch->fd >= 0 ? watch->start : WatchVerdict::stop_watching;
    while (true) {
      if (verdict == WatchVerdict::cancel) {
        transfer.stopped = Stop::cancelled;
        return CURLE_ABORTED_BY_CALLBACK;
      }
      int active = 0;
      if (const CURLMcode code = lib.multi_perform(multi, &active); code != CURLM_OK) {
        return stop_failed("libcurl failed", code);
      }
      if (active == 0) {
        CURLcode result = CURLE_OK;
        int queued = 0;
        while (CURLMsg* message = lib.multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
            result = message->data.result;
          }
        }
        return result;
      }
      int wait_ms = longest_wait_ms;
      if (watch != nullptr && watch->deadline != nullptr && *watch->deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            **watch->deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          transfer.stopped = Stop::out_of_time;
          return CURLE_ABORTED_BY_CALLBACK;
        }
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
      }
      const bool watching = verdict != WatchVerdict::stop_watching;
      const bool reading = verdict == WatchVerdict::read_on;
      if (watching && !reading) wait_ms = std::min(wait_ms, longest_end_watch_ms);
      CURLMcode waited = CURLM_OK;
#if defined(_WIN32)
      // The input is not handed to libcurl, whose wait there re-arms every socket's events on
      // each call and can lose a connection's "writable": its relay wakes the wait instead, and
      // input already waiting is served at once (libcurl still gets its turn).
      struct Wait {
        const CurlLib* lib;
        CURLM* multi;
      } wait{&lib, multi};
      const windows::InputWakeup wakeup(
          watching,
          [](void* context) {
            const auto* to_wake = static_cast<const Wait*>(context);
            to_wake->lib->multi_wakeup(to_wake->multi);
          },
          &wait);
      const Readiness ready = watching ? wait_for_input(watch->fd, 0, reading) : Readiness{};
      // Under wine the wait can miss a connection becoming writable again, and a long upload
      // then stalls until it times out: so it is never longer than a moment there.
      constexpr int longest_windows_wait_ms = 20;
      waited = lib.multi_poll(
          multi, nullptr, 0,
          ready.readable || ready.hung_up ? 0 : std::min(wait_ms, longest_windows_wait_ms),
          nullptr);
#else
      // With no events asked for, poll still wakes for a hang-up where it can (not on Darwin).
      curl_waitfd extra{watching ? watch->fd : -1,
                        static_cast<short>(reading ? CURL_WAIT_POLLIN : 0), 0};
      waited =
          lib.multi_poll(multi, watching ? &extra : nullptr, watching ? 1 : 0, wait_ms, nullptr);
#endif
      // Waiting again at once would only fail again: a loop that never sleeps.
      if (waited != CURLM_OK) return stop_failed("could not wait for the network", waited);
      // libcurl reports only POLLIN for extra descriptors, so a hang-up is looked for here.
      if (watching) {
        const Readiness seen = wait_for_input(watch->fd, 0, reading);
        if (seen.readable || seen.hung_up) verdict = watch->on_ready();
      }
    }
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
  TOLVEX_TRY_ASSIGN(Hop hop,
                    first_hop(std::move(url), method, body != nullptr, bearer_token.has_value()));
  if (!handle_) {
    TOLVEX_TRY_ASSIGN(const CurlLib* lib, curl_lib());
    handle_ = std::make_unique<Handle>(*lib);
  }
  const CurlLib& lib = handle_->lib;
  CURL* curl = handle_->curl;
  if (curl == nullptr || handle_->multi == nullptr) return fail("could not create the HTTP client");
  if (!handle_->protocols_limited) return fail("libcurl could not be limited to http and https");

  while (true) {
    // libcurl writes the Host header itself (and always as "Host"); the rest is ours.
    HeaderList headers(lib);
    if (hop.with_token) headers.add("authorization: Bearer " + std::string(*bearer_token));
    headers.add("accept: */*");
    if (hop.with_body) {
      headers.add("content-type: application/json");
      headers.add("content-length: " + std::to_string(body->size()));
    }
    headers.add("Expect:");

    TOLVEX_TRY(handle_->hand_over_roots(hop.origin));
    lib.setopt(curl, CURLOPT_URL, hop.url.c_str());
    lib.setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    lib.setopt(curl, CURLOPT_PROXY, upper_case_http_proxy(hop.origin.scheme));
    lib.setopt(curl, CURLOPT_NOBODY, 0L);
    if (hop.with_body) {
      lib.setopt(curl, CURLOPT_POST, 1L);
      lib.setopt(curl, CURLOPT_POSTFIELDS, body->data());
      lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      lib.setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      lib.setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    lib.setopt(curl, CURLOPT_CUSTOMREQUEST,
               hop.method == "GET" || hop.method == "POST" ? nullptr : hop.method.c_str());

    const CURLcode code = handle_->perform(watch);
    lib.setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // An answer cut off after its status line is no answer either: its body may be anything.
    if (code != CURLE_OK) return std::unexpected(handle_->transfer.failure(code));
    long status = 0;
    lib.getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return std::unexpected(handle_->transfer.failure(CURLE_GOT_NOTHING));

    char* location = nullptr;
    lib.getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    TOLVEX_TRY_ASSIGN(std::optional<Hop> next, next_hop(hop, status, location));
    if (!next) return HttpResponse{status, std::move(handle_->transfer.body)};
    hop = std::move(*next);
  }
}

}  // namespace tolvex::api
