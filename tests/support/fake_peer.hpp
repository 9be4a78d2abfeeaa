#pragma once
// A TCP server on 127.0.0.1 for peers that misbehave in ways the stand-in does not: every
// accepted connection is handed to `serve` on a thread of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/posix.hpp"

namespace tolvex::testing {

class FakePeer {
 public:
  // `serve` owns nothing: the connection is closed after it returns, or when the peer stops.
  using Serve = std::function<void(int fd)>;
  explicit FakePeer(Serve serve);
  // Stops: shuts every connection down (so `serve` sees its writes and reads fail), joins.
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }

  // Reads one request head (through the blank line) and a body of its content-length; false
  // when the connection ends first.
  static bool read_request(int fd);
  // Writes all of `bytes`; false once the other side is gone.
  static bool write_all(int fd, std::string_view bytes);

 private:
  void accept_loop();

  Serve serve_;
  FileDescriptor listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // connections being served, for the shutdown
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tolvex::testing
