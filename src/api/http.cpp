#include "api/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "api/url.hpp"

namespace tolvex::api {

extern const char ca_bundle_data[];
extern const std::size_t ca_bundle_size;

namespace {

constexpr int max_redirects = 10;

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute URL: the origin the bearer token belongs to.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{scheme, host, port};
      for (auto& c : origin->host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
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

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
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

}  // namespace

struct HttpClient::Handle {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  HeaderList proxy_headers;

  Handle() {
    if (curl == nullptr) return;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the URL is normalized already
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    proxy_headers.add("Proxy-Connection:");
    curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxy_headers.get());
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // libcurl's detail when it gave one (it ends with the general description), else the latter.
  Error transfer_error(CURLcode code) const {
    return Error(error[0] != '\0' ? error : curl_easy_strerror(code));
  }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(std::string_view method, std::string url,
                                      std::optional<std::string_view> bearer_token,
                                      const std::string* body) {
  CURL* curl = handle_->curl;
  if (curl == nullptr) return fail("could not create the HTTP client");
  if (bearer_token && !is_valid_header_value(*bearer_token)) {
    return fail("the API token holds a control character and cannot be sent in a header");
  }
  std::string current_method(method);
  std::optional<Origin> first_origin;

  for (int hop = 0;; ++hop) {
    const auto origin = origin_of(url);
    if (!origin) return fail("invalid URL");
    if (!first_origin) first_origin = origin;

    // libcurl writes the Host header itself (and always as "Host"); the rest is ours.
    HeaderList headers;
    if (bearer_token && *origin == *first_origin) {
      headers.add("authorization: Bearer " + std::string(*bearer_token));
    }
    headers.add("accept: */*");
    if (body != nullptr) {
      headers.add("content-type: application/json");
      headers.add("content-length: " + std::to_string(body->size()));
    }
    headers.add("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_PROXY, upper_case_http_proxy(origin->scheme));
    // libcurl copies root-certificate blobs into every transfer (some 200 KB each, a millisecond
    // a request here), so they are handed over only where this hop can meet TLS.
    curl_blob roots{const_cast<char*>(ca_bundle_data), ca_bundle_size, CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, origin->scheme == "https" ? &roots : nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, proxy_in_environment() ? &roots : nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (body != nullptr) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(
        curl, CURLOPT_CUSTOMREQUEST,
        current_method == "GET" || current_method == "POST" ? nullptr : current_method.c_str());

    handle_->error[0] = '\0';
    handle_->body.clear();
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0)
      return std::unexpected(handle_->transfer_error(code == CURLE_OK ? CURLE_GOT_NOTHING : code));
    if (code != CURLE_OK) return HttpResponse{status, {}, false};

    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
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
