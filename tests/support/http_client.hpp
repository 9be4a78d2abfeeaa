#pragma once
// A bare HTTP/1.1 client for tests: sends exactly the bytes it is given and parses what comes
// back, so tests can drive the stand-in (or the CLI's own sign-in listener) byte by byte.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin.hpp"

namespace tolvex::testing {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;  // chunked bodies decoded

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::optional<nlohmann::json> json() const;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port. With `trusted_pem`, speaks TLS and accepts only a certificate
  // for IP 127.0.0.1 that chains to those certificates; throws when the handshake fails.
  explicit RawClient(std::uint16_t port, const std::string& trusted_pem = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Throws when the connection is gone.
  void send(std::string_view bytes);
  // The next response; nullopt when the connection ends (or the time runs out) before a whole
  // one arrived. Interim 1xx responses are skipped unless `interim` asks for them.
  std::optional<HttpResponse> read_response(
      std::chrono::milliseconds timeout = std::chrono::seconds(10), bool interim = false);
  // Whether the server closes the connection, without sending more, within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the server sends until it closes (or the time runs out).
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection; `url` must be http://127.0.0.1:PORT/... (or localhost).
// Redirects are not followed. nullopt when no whole response arrives.
std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         std::vector<Header> headers = {}, std::string body = {});
inline std::optional<HttpResponse> http_get(std::string_view url) {
  return http_request("GET", url);
}

}  // namespace tolvex::testing
