#include "support/http_client.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "support/http_wire.hpp"
#include "support/loopback.hpp"
#include "support/posix.hpp"
#include "support/tls.hpp"

namespace tolvex::testing {

std::optional<nlohmann::json> HttpResponse::json() const {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

struct RawClient::Impl {
  FileDescriptor fd;
  wire::SslCtxPtr context;
  std::unique_ptr<wire::Stream> stream;
  std::unique_ptr<wire::Reader> reader;

  // Bounds every following read by the time left until `deadline`.
  void set_deadline(std::chrono::steady_clock::time_point deadline) const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 1000) left = std::chrono::microseconds(1000);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
};

RawClient::RawClient(std::uint16_t port, const std::string& trusted_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = connect_loopback(port);
  if (!impl_->fd) throw os_error("connecting to 127.0.0.1:" + std::to_string(port));
  if (trusted_pem.empty()) {
    impl_->stream = std::make_unique<wire::PlainStream>(impl_->fd.get());
  } else {
    impl_->context = tls::make_client_context(trusted_pem);
    wire::SslPtr ssl(SSL_new(impl_->context.get()));
    if (!ssl) throw std::runtime_error("SSL_new failed");
    SSL_set_fd(ssl.get(), impl_->fd.get());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    impl_->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (SSL_connect(ssl.get()) != 1) {
      const long verify = SSL_get_verify_result(ssl.get());
      ERR_clear_error();
      throw std::runtime_error(std::string("TLS handshake failed: ") +
                               X509_verify_cert_error_string(verify));
    }
    impl_->stream = std::make_unique<wire::TlsStream>(std::move(ssl));
  }
  impl_->reader = std::make_unique<wire::Reader>(*impl_->stream);
}

RawClient::~RawClient() = default;

void RawClient::send(std::string_view bytes) {
  ScopedSigpipeBlock no_sigpipe;
  if (!impl_->stream->write(bytes)) throw std::runtime_error("the server closed the connection");
}

std::optional<HttpResponse> RawClient::read_response(std::chrono::milliseconds timeout,
                                                     bool interim) {
  impl_->set_deadline(std::chrono::steady_clock::now() + timeout);
  for (;;) {
    wire::Head head;
    if (wire::read_head(*impl_->reader, head) != wire::ReadStatus::ok) return std::nullopt;
    HttpResponse response;
    // "HTTP/1.1 200 OK"
    const std::string& line = head.start_line;
    const std::size_t space = line.find(' ');
    if (!line.starts_with("HTTP/") || space == std::string::npos || line.size() < space + 4) {
      return std::nullopt;
    }
    try {
      response.status = std::stoi(line.substr(space + 1, 3));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (line.size() > space + 5) response.reason = line.substr(space + 5);
    response.headers = std::move(head.headers);
    if (response.status >= 100 && response.status < 200) {
      if (interim) return response;
      continue;
    }
    const auto framing = wire::response_framing(response.headers, response.status);
    if (!framing ||
        wire::read_body(*impl_->reader, *framing, response.body) != wire::ReadStatus::ok) {
      return std::nullopt;
    }
    return response;
  }
}

bool RawClient::closed_by_server(std::chrono::milliseconds timeout) {
  if (impl_->reader->has_buffered()) return false;
  impl_->set_deadline(std::chrono::steady_clock::now() + timeout);
  char byte;
  return impl_->stream->read(&byte, 1) == 0;
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout) {
  impl_->set_deadline(std::chrono::steady_clock::now() + timeout);
  std::string bytes;
  impl_->reader->take_all(bytes);
  return bytes;
}

std::optional<HttpResponse> http_request(std::string_view method, std::string_view url,
                                         std::vector<Header> headers, std::string body) {
  std::string_view rest = url;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  if (rest.size() == url.size())
    throw std::invalid_argument("not a local http URL: " + std::string(url));
  const std::size_t slash = rest.find('/');
  const std::string port_text(rest.substr(0, slash));
  const std::string target =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const int port = std::stoi(port_text);

  std::string request = std::string(method) + ' ' + target + " HTTP/1.1\r\n";
  request += "host: 127.0.0.1:" + port_text + "\r\n";
  for (const Header& header : headers) request += header.name + ": " + header.value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request += "content-length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "connection: close\r\n\r\n";
  request += body;

  RawClient client(static_cast<std::uint16_t>(port));
  client.send(request);
  return client.read_response();
}

}  // namespace tolvex::testing
