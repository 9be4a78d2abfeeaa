#pragma once
// HTTP/1.1 message framing shared by the stand-in (requests) and the raw test client
// (responses), over a byte stream that may be plain TCP or TLS.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "support/standin.hpp"

namespace tolvex::testing::wire {

template <auto free_function>
struct Deleter {
  template <class T>
  void operator()(T* pointer) const {
    free_function(pointer);
  }
};
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read into `buffer`; 0 at the end of the stream; -1 on an error or a receive timeout.
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
  // Writes all of `bytes`; false when the peer is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Ends the stream in an orderly way (a TLS close_notify); the socket stays open.
  virtual void finish() {}
};

// Over a connected socket the caller owns.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override;
  bool write(std::string_view bytes) override;

 private:
  int fd_;
};

// Over an SSL object whose handshake is done; the socket under it belongs to the caller.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(SslPtr ssl) : ssl_(std::move(ssl)) {}
  std::ptrdiff_t read(char* buffer, std::size_t size) override;
  bool write(std::string_view bytes) override;
  void finish() override;

 private:
  SslPtr ssl_;
  bool finished_ = false;
};

enum class ReadStatus { ok, end, malformed };

// Buffered reading of lines and byte runs.
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}
  // One line without its LF (and CR before it). `end` when the stream ends first; `malformed`
  // when the line is longer than `limit`.
  ReadStatus line(std::string& out, std::size_t limit);
  // Exactly `count` bytes appended to `out`; false when the stream ends first.
  bool take(std::size_t count, std::string& out);
  // Everything up to the end of the stream, appended to `out`.
  void take_all(std::string& out);
  // Whether bytes that were received are still unread.
  bool has_buffered() const { return pos_ < data_.size(); }

 private:
  bool fill();

  Stream& stream_;
  std::string data_;
  std::size_t pos_ = 0;
};

struct Head {
  std::string start_line;
  std::vector<Header> headers;
};

// The start line and headers. Empty lines before the start line are skipped; `end` when the
// stream ends before any byte of a message.
ReadStatus read_head(Reader& reader, Head& head);

enum class BodyFraming { none, length, chunked, until_close };
struct Framing {
  BodyFraming kind = BodyFraming::none;
  std::size_t length = 0;
};
// How a request's body is delimited; nullopt for a malformed Content-Length.
std::optional<Framing> request_framing(const std::vector<Header>& headers);
// How a response's body is delimited, given its status.
std::optional<Framing> response_framing(const std::vector<Header>& headers, int status);
ReadStatus read_body(Reader& reader, const Framing& framing, std::string& body);

// Whether a comma-separated header (Connection, Transfer-Encoding...) lists `token`.
bool header_has_token(const std::vector<Header>& headers, std::string_view name,
                      std::string_view token);
bool iequals(std::string_view a, std::string_view b);
std::string_view reason_phrase(int status);

}  // namespace tolvex::testing::wire
