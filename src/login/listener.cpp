#include "login/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "login/callback.hpp"

namespace tolvex::login {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view bind_failed = "could not open a loopback port for the browser callback";
constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
constexpr std::size_t read_buffer_size = 8192;
// Connections beyond this many wait in the listen backlog instead of using up descriptors.
constexpr std::size_t max_open_connections = 32;
// At most this much of the rest of a request is read and dropped before closing: a close with
// unread bytes sends a reset, which can cut off the answer before the browser has shown it.
constexpr std::size_t max_drained_bytes = 64 * 1024;

#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;  // SO_NOSIGPIPE is set on each connection instead
#endif

// Non-blocking for poll(), and closed on exec so that neither the browser launcher nor `hostname`
// inherits the port.
bool make_private_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int poll_timeout(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One accepted connection and the start of its request line.
struct Connection {
  FileDescriptor fd;
  std::string line;
};

// One read of what has arrived, so that a busy connection cannot starve the others. The
// complete first line (through its LF, or all that came before the peer closed) once there is
// one, nullopt while more is to come.
Result<std::optional<std::string>> read_more(Connection& connection) {
  char buffer[read_buffer_size];
  ssize_t n;
  do {
    n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(Error::last_os());
  }
  if (n == 0) return std::move(connection.line);
  const std::size_t searched = connection.line.size();
  connection.line.append(buffer, static_cast<std::size_t>(n));
  const std::size_t lf = connection.line.find('\n', searched);
  if (lf == std::string::npos) return std::nullopt;
  connection.line.resize(lf + 1);
  return std::move(connection.line);
}

// Writes the answer and closes the connection; the browser may be gone, which is no concern.
void answer_and_close(FileDescriptor fd, bool accepted) {
  const std::string answer = callback_answer(accepted);
  std::string_view rest = answer;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), send_flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char sink[read_buffer_size];
  for (std::size_t drained = 0; drained < max_drained_bytes;) {
    const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Takes every connection waiting on the listener, up to the limit of open ones.
Status accept_waiting(int listener, std::vector<Connection>& connections) {
  while (connections.size() < max_open_connections) {
    FileDescriptor fd(::accept(listener, nullptr, nullptr));
    if (!fd) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(Error::last_os());
    }
    if (!make_private_nonblocking(fd.get())) return std::unexpected(Error::last_os());
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    connections.push_back({std::move(fd), {}});
  }
  return {};
}

}  // namespace

Result<CallbackListener> CallbackListener::open() {
  const auto failed = [] {
    return std::unexpected(Error::last_os().context(std::string(bind_failed)));
  };
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd || !make_private_nonblocking(fd.get())) return failed();
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return failed();
  }
  return CallbackListener(std::move(fd));
}

Result<std::uint16_t> CallbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(Error::last_os());
  }
  return ntohs(address.sin_port);
}

Result<std::string> wait_for_callback(const CallbackListener& listener,
                                      Clock::time_point deadline) {
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(std::string(approval_timed_out));
    polled.clear();
    const short listener_events = connections.size() < max_open_connections ? POLLIN : 0;
    polled.push_back({listener.fd(), listener_events, 0});
    for (const Connection& connection : connections) {
      polled.push_back({connection.fd.get(), POLLIN, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }

    std::vector<Connection> still_open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      if (polled[i + 1].revents == 0) {
        still_open.push_back(std::move(connection));
        continue;
      }
      auto line = read_more(connection);
      if (!line) return std::unexpected(std::move(line.error()));
      if (!*line) {
        still_open.push_back(std::move(connection));
        continue;
      }
      if (!text::is_utf8(**line)) return fail(std::string(not_utf8));
      auto code = callback_code(**line);
      answer_and_close(std::move(connection.fd), code.has_value());
      if (code) return std::move(*code);
    }
    connections = std::move(still_open);

    if (polled[0].revents != 0) {
      if (auto accepted = accept_waiting(listener.fd(), connections); !accepted) {
        return std::unexpected(std::move(accepted.error()));
      }
    }
  }
}

}  // namespace tolvex::login
