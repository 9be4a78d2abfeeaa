#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/socket_win32.hpp"
#include "core/stdin_relay_win32.hpp"
#include "core/windows.hpp"

namespace tolvex::windows {
namespace {

constexpr DWORD relay_chunk = 64 * 1024;
constexpr int socket_buffer_size = 256 * 1024;

// Kept so that the relay can be ended before the process: the reader of standard input, and the
// sender into the socket.
HANDLE relay_thread = nullptr;
HANDLE sender_thread = nullptr;
std::atomic<DWORD> failure{0};       // why reading standard input failed, once the relay has ended
std::atomic<DWORD> send_failure{0};  // why what was read could not all be passed on

// The wait to wake when input arrives; set and cleared by InputWakeup. A slim lock, which needs
// no destructor: the relay thread may still take it while the process runs its exit.
SRWLOCK wakeup_lock{};  // SRWLOCK_INIT
InputWakeup::Wake wakeup = nullptr;
void* wakeup_multi = nullptr;

class Held {
 public:
  Held() { ::AcquireSRWLockExclusive(&wakeup_lock); }
  ~Held() { ::ReleaseSRWLockExclusive(&wakeup_lock); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

void wake_the_wait() noexcept {
  const Held held;
  if (wakeup != nullptr) wakeup(wakeup_multi);
}

Error socket_error() {
  return error(static_cast<unsigned long>(::WSAGetLastError()));
}

Socket new_socket() {
  return Socket(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

// A connected pair on 127.0.0.1: {read end, write end}. The accepted connection is checked to be
// our own, since any local program could connect to the listener in between.
Result<std::pair<Socket, Socket>> socket_pair() {
  Socket listener = new_socket();
  if (!listener) return std::unexpected(socket_error());
  const BOOL on = TRUE;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return std::unexpected(socket_error());
  }
  Socket writer = new_socket();
  // Each chunk goes at once: Nagle's wait for an acknowledgement that the reader delays would
  // hold every partial segment back some 200 ms.
  ::setsockopt(writer.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
  if (!writer ||
      ::connect(writer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(socket_error());
  }
  sockaddr_in ours{};
  int ours_length = sizeof ours;
  if (::getsockname(writer.get(), reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0) {
    return std::unexpected(socket_error());
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    sockaddr_in peer{};
    int peer_length = sizeof peer;
    Socket reader(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length));
    if (!reader) return std::unexpected(socket_error());
    if (peer.sin_port == ours.sin_port && peer.sin_addr.s_addr == ours.sin_addr.s_addr) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(reader.get()), HANDLE_FLAG_INHERIT, 0);
      // A buffer of a known size, not one the system grows: what lies past it is read on into
      // the raw area, where the end and a cancellation are seen.
      const int size = socket_buffer_size;
      ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                   sizeof size);
      ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                   sizeof size);
      return std::pair{std::move(reader), std::move(writer)};
    }
  }
  return std::unexpected(error(ERROR_ACCESS_DENIED));
}

// What is read from standard input waits here until the socket takes it. A Windows pipe reports
// its closed writer only to a read after all its data, so standard input is read on while the
// loop reads no more and the socket is full: its end is then seen at once, as Unix sees a hang-up.
// Past this much the reading waits too.
constexpr std::size_t raw_area_size = 1024 * 1024;

// Between the two relay threads: the reader fills the raw area from standard input, the sender
// empties it into the socket. Neither holds the lock while it waits in a read or a send, and each
// works on its own part of the ring (the reader on free space, the sender on what is held).
struct RawArea {
  SRWLOCK lock{};                // SRWLOCK_INIT
  CONDITION_VARIABLE changed{};  // CONDITION_VARIABLE_INIT
  std::size_t head = 0;          // the first byte held
  std::size_t held = 0;
  std::size_t in_send = 0;       // of what is held, the first bytes the sender sends now
  bool head_starts_line = true;  // the first byte held begins a line
  bool ended = false;            // standard input has ended or failed; nothing more comes
  bool stopped = false;          // the relay is being ended
  char bytes[raw_area_size];
};
RawArea raw;
std::atomic<bool> read_to_end{false};  // standard input has ended, whatever the socket still holds
std::atomic<SOCKET> relayed_to{INVALID_SOCKET};
// Bytes were read that no look for a cancellation behind the read-ahead has seen.
std::atomic<bool> unlooked{false};
// A cancellation line longer than this is left for the loop to read in its turn.
constexpr std::size_t max_looked_line = 4096;

class Locked {
 public:
  Locked() { ::AcquireSRWLockExclusive(&raw.lock); }
  ~Locked() { ::ReleaseSRWLockExclusive(&raw.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  void wait() { ::SleepConditionVariableSRW(&raw.changed, &raw.lock, INFINITE, 0); }
};

// The reader: standard input into the raw area, until it ends or fails.
void read_input(HANDLE input) noexcept {
  while (true) {
    char* into = nullptr;
    DWORD room = 0;
    {
      Locked locked;
      while (raw.held == raw_area_size && !raw.stopped) locked.wait();
      if (raw.stopped) break;
      const std::size_t tail = (raw.head + raw.held) % raw_area_size;
      into = raw.bytes + tail;
      room = static_cast<DWORD>(
          std::min({raw_area_size - raw.held, raw_area_size - tail, std::size_t{relay_chunk}}));
    }
    DWORD n = 0;
    if (!::ReadFile(input, into, room, &n, nullptr)) {
      const DWORD why = ::GetLastError();
      // The end of a pipe is a "broken pipe" on Windows; wine reports success with 0 bytes.
      if (why != ERROR_BROKEN_PIPE && why != ERROR_HANDLE_EOF && why != ERROR_NO_DATA &&
          why != ERROR_OPERATION_ABORTED) {
        failure = why;
      }
      break;
    }
    if (n == 0) break;
    {
      Locked locked;
      raw.held += n;
      ::WakeAllConditionVariable(&raw.changed);
    }
    unlooked = true;
    wake_the_wait();
  }
  {
    Locked locked;
    raw.ended = true;
    ::WakeAllConditionVariable(&raw.changed);
  }
  read_to_end = true;
  wake_the_wait();
}

// The sender: the raw area into the socket, in order; the socket is closed once all that was read
// has gone, or the reader of the socket has gone.
void send_input(SOCKET to) noexcept {
  while (true) {
    const char* from = nullptr;
    std::size_t n = 0;
    {
      Locked locked;
      while (raw.held == 0 && !raw.ended && !raw.stopped) locked.wait();
      if (raw.stopped || raw.held == 0) break;
      from = raw.bytes + raw.head;
      n = std::min({raw.held, raw_area_size - raw.head, std::size_t{relay_chunk}});
      raw.in_send = n;
    }
    const int sent = ::send(to, from, static_cast<int>(n), 0);
    if (sent <= 0) {
      // Recorded before the close, so that the loop, reading the socket's end, learns that input
      // was lost and does not take it for the end of standard input.
      send_failure = sent < 0 ? static_cast<DWORD>(::WSAGetLastError()) : DWORD{WSAECONNABORTED};
      ::closesocket(to);
      return;
    }
    {
      Locked locked;
      raw.in_send = 0;
      raw.head_starts_line = from[sent - 1] == '\n';
      raw.head = (raw.head + static_cast<std::size_t>(sent)) % raw_area_size;
      raw.held -= static_cast<std::size_t>(sent);
      ::WakeAllConditionVariable(&raw.changed);
    }
    wake_the_wait();
  }
  ::shutdown(to, SD_SEND);
  ::closesocket(to);
  wake_the_wait();
}

// A thread of the system's own, with a small stack: it needs little, and a process under an
// address-space limit has none to spare for the runtime's default.
HANDLE start_thread(LPTHREAD_START_ROUTINE body) {
  return ::CreateThread(nullptr, 64 * 1024, body, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                        nullptr);
}

}  // namespace

Result<int> relay_standard_input() {
  const auto failed = [](Error why) {
    return std::unexpected(std::move(why).context("could not watch standard input"));
  };
  auto pair = socket_pair();
  if (!pair) return failed(std::move(pair.error()));
  auto [reader, writer] = std::move(*pair);
  u_long nonblocking = 1;
  if (::ioctlsocket(reader.get(), FIONBIO, &nonblocking) != 0) return failed(socket_error());
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    // No standard input at all: it has ended.
    writer.reset();
    read_to_end = true;
  } else {
    static HANDLE from;
    static SOCKET to;
    from = input;
    to = writer.get();
    const HANDLE sender = start_thread([](void*) -> DWORD {
      send_input(to);
      return 0;
    });
    if (sender == nullptr) return failed(last_error());
    writer.release();
    sender_thread = sender;
    const HANDLE reader_thread = start_thread([](void*) -> DWORD {
      read_input(from);
      return 0;
    });
    if (reader_thread == nullptr) {
      const Error why = last_error();
      end_relay();
      return failed(why);
    }
    relay_thread = reader_thread;
  }
  relayed_to = reader.get();
  // Socket handles are kernel handles, whose values fit 32 bits.
  return static_cast<int>(reader.release());
}

void end_relay() {
  {
    Locked locked;
    raw.stopped = true;
    ::WakeAllConditionVariable(&raw.changed);
  }
  // A read still waiting is cancelled; the threads then end at once. A process that exits while
  // one of its threads is still inside a read or a close is not always ended cleanly under wine.
  // A thread between its look at `stopped` and its read has no read to cancel yet, so the cancel
  // is made again until the thread ends; one that never does is left after a second (wine
  // cancels no read of a pipe: there an exit with standard input still open takes that second).
  for (HANDLE* thread : {&relay_thread, &sender_thread}) {
    if (*thread == nullptr) continue;
    const ULONGLONG given_up = ::GetTickCount64() + 1000;
    DWORD wait_ms = 1;
    do {
      ::CancelSynchronousIo(*thread);
      if (::WaitForSingleObject(*thread, wait_ms) != WAIT_TIMEOUT) break;
      wait_ms = std::min<DWORD>(wait_ms * 2, 64);
    } while (::GetTickCount64() < given_up);
    ::CloseHandle(std::exchange(*thread, nullptr));
  }
}

bool lines_to_look_at(int socket) {
  return unlooked.load() && relayed_to.load() == static_cast<SOCKET>(socket);
}

bool take_line_read_ahead(const std::function<bool(std::string_view)>& acts) {
  unlooked = false;
  Locked locked;
  const auto at = [](std::size_t i) -> char& { return raw.bytes[(raw.head + i) % raw_area_size]; };
  const auto next_line_end = [&](std::size_t from) {
    while (from < raw.held && at(from) != '\n') ++from;
    return from;
  };
  // Only whole lines that the sender has not begun on: the first may have begun in the socket.
  std::size_t start = raw.in_send;
  if (start == 0 ? !raw.head_starts_line : at(start - 1) != '\n') start = next_line_end(start) + 1;
  std::string line;
  while (start < raw.held) {
    const std::size_t end = next_line_end(start);
    if (end == raw.held) break;
    if (end - start <= max_looked_line) {
      line.clear();
      for (std::size_t i = start; i < end; ++i) line += at(i);
      if (line.find("notifications/cancelled") != std::string::npos && acts(line)) {
        // Acted on here, so never handed over: blank, the loop skips it.
        for (std::size_t i = start; i < end; ++i) at(i) = ' ';
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

bool read_to_its_end(int socket) {
  return read_to_end.load() && relayed_to.load() == static_cast<SOCKET>(socket);
}

std::optional<Error> relay_failure() {
  if (const DWORD why = failure.load(); why != 0) return error(why);
  if (const DWORD why = send_failure.load(); why != 0) {
    return error(why).context("could not relay what was read");
  }
  return std::nullopt;
}

InputWakeup::InputWakeup(bool on, Wake wake, void* context) : on_(on) {
  if (!on_) return;
  const Held held;
  wakeup = wake;
  wakeup_multi = context;
}

InputWakeup::~InputWakeup() {
  if (!on_) return;
  const Held held;
  wakeup = nullptr;
  wakeup_multi = nullptr;
}

SocketReadiness wait_for_socket(int socket, int timeout_ms, bool input) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(input ? POLLRDNORM : 0), 0};
  if (::WSAPoll(&p, 1, timeout_ms) <= 0) return {};
  SocketReadiness seen;
  seen.readable = input && (p.revents & (POLLRDNORM | POLLERR)) != 0;
  seen.hung_up = (p.revents & POLLHUP) != 0 || (!input && (p.revents & POLLERR) != 0);
  return seen;
}

long receive(int socket, char* buffer, unsigned long size) {
  const int n = ::recv(static_cast<SOCKET>(socket), buffer,
                       static_cast<int>(std::min<unsigned long>(size, 1UL << 30)), 0);
  if (n >= 0) return n;
  const int why = ::WSAGetLastError();
  errno = why == WSAEWOULDBLOCK ? EAGAIN : why == WSAEINTR ? EINTR : EIO;
  return -1;
}

}  // namespace tolvex::windows
