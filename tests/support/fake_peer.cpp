#include "support/fake_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "support/loopback.hpp"

namespace tolvex::testing {

FakePeer::FakePeer(Serve serve) : serve_(std::move(serve)) {
  LoopbackSocket bound = bind_loopback(16);
  listener_ = std::move(bound.fd);
  port_ = bound.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePeer::~FakePeer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

std::string FakePeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakePeer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = accept_connection(listener_.get());
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] {
      {
        ScopedSigpipeBlock no_sigpipe;
        serve_(fd);
      }
      std::lock_guard inner(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
      ::close(fd);
    });
  }
}

bool FakePeer::read_request(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 15));
  }
  std::string body(length, '\0');
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakePeer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send_some(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tolvex::testing
