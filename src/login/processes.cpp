#include "login/processes.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/fd.hpp"
#include "core/text.hpp"

extern char** environ;

namespace tolvex::login {
namespace {

#ifdef __APPLE__
constexpr char browser_opener[] = "open";
#else
constexpr char browser_opener[] = "xdg-open";
#endif
constexpr char hostname_program[] = "hostname";
constexpr char null_device[] = "/dev/null";

// Spawn attributes that hand the child the default SIGPIPE and SIGXFSZ actions: this process
// ignores them, and an ignored signal would otherwise be inherited across exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Waits for a child of ours to end, whatever its status.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void open_in_browser(const std::string& url) {
  // Started through a short-lived intermediate child that this process reaps at once, so the
  // opener itself belongs to init: it is never waited for and never lingers as a zombie.
  const pid_t intermediate = ::fork();
  if (intermediate < 0) return;
  if (intermediate == 0) {
    const SpawnAttributes attributes;
    char* const argv[] = {const_cast<char*>(browser_opener), const_cast<char*>(url.c_str()),
                          nullptr};
    pid_t opener = 0;
    ::posix_spawnp(&opener, browser_opener, nullptr, attributes.get(), argv, environ);
    ::_exit(0);
  }
  reap(intermediate);
}

std::optional<std::string> host_name() {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  if (::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return std::nullopt;
  }

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, null_device, O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, null_device, O_WRONLY, 0);
  const SpawnAttributes attributes;
  char* const argv[] = {const_cast<char*>(hostname_program), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, hostname_program, actions.get(), attributes.get(), argv, environ) != 0) {
    return std::nullopt;
  }
  write_end.reset();  // so that the read below ends when the child does

  std::string output;
  bool read_failed = false;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_failed = n < 0;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  read_end.reset();
  reap(pid);

  if (read_failed || !text::is_utf8(output)) return std::nullopt;
  const std::string_view trimmed = text::trim(output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tolvex::login
