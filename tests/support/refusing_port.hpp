#pragma once
// A port on 127.0.0.1 that refuses every connection while this lives: bound, never listening, so
// no other test can take it meanwhile.
#include <cstdint>
#include <string>

#include "loopback.hpp"

namespace tolvex::testing {

class RefusingPort {
 public:
  RefusingPort() : socket_(bind_loopback(0)) {}

  std::uint16_t port() const { return socket_.port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port); }

 private:
  LoopbackSocket socket_;
};

}  // namespace tolvex::testing
