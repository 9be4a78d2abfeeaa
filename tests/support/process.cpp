#include "support/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#ifdef __APPLE__
#include <libproc.h>
#endif

namespace tolvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps our descriptors off 0-2, which a test process started without them could hand out, and
// the child's dup2 onto 0-2 would then go wrong.
FileDescriptor above_stdio(int fd) {
  if (fd < 0 || fd > 2) return FileDescriptor(fd);
  FileDescriptor low(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw os_error("fcntl(F_DUPFD_CLOEXEC)");
  return FileDescriptor(moved);
}

void make_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int ends[2];
  cloexec_pipe(ends);
  read_end = above_stdio(ends[0]);
  write_end = above_stdio(ends[1]);
}

// Output is not post-processed ("\n" stays "\n") so stderr reads back byte-exact.
void make_pty(FileDescriptor& master, FileDescriptor& slave) {
  master = above_stdio(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) throw os_error("posix_openpt");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw os_error("unlockpt");
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) throw os_error("ptsname_r");
  slave = above_stdio(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) throw os_error(std::string("opening ") + name);
  termios settings{};
  if (::tcgetattr(slave.get(), &settings) == 0) {
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave.get(), TCSANOW, &settings);
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ::ioctl(slave.get(), TIOCSWINSZ, &size);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Appends what `fd` has to `buffer`; false at its end (EIO is how a pty reports that).
bool drain(const FileDescriptor& fd, std::string& buffer) {
  char chunk[64 * 1024];
  const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
  if (got > 0) {
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

Child::Child(const std::string& program, const RunOptions& options) : timeout_(options.timeout) {
  FileDescriptor in_read, out_write, err_write;
  make_pipe(in_read, in_);
  make_pipe(out_, out_write);
  if (options.stderr_is_tty) {
    make_pty(err_, err_write);
  } else {
    make_pipe(err_, err_write);
  }

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings;
  bool has_path = false;
  for (const auto& [name, value] : options.env) {
    env_strings.push_back(name + '=' + value);
    has_path = has_path || name == "PATH";
  }
  if (const char* path = std::getenv("PATH"); path && !has_path) {
    env_strings.push_back(std::string("PATH=") + path);
  }
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

#ifdef F_SETPIPE_SZ
  if (options.stdin_pipe_bytes > 0) {
    if (::fcntl(in_.get(), F_SETPIPE_SZ, static_cast<int>(options.stdin_pipe_bytes)) < 0) {
      throw os_error("fcntl(F_SETPIPE_SZ)");
    }
    write_chunk_ = std::max(write_chunk_, options.stdin_pipe_bytes);
  }
#endif
  if (options.nonblocking_stdio) {
    for (const int fd : {in_read.get(), out_write.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  // Every other descriptor of ours is close-on-exec, so the child gets exactly these three.
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in_read.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  // The child starts with no blocked signals and default dispositions, whatever this thread
  // or the test runner had.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(attributes.get(), &all);

  const int error = ::posix_spawnp(&pid_, program.c_str(), actions.get(), attributes.get(),
                                   argv.data(), envp.data());
  if (error != 0) {
    pid_ = -1;
    throw os_error("starting " + program, error);
  }
  ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);

  if (!options.input.empty()) {
    const Feed fed = feed(options.input, Clock::now() + timeout_);
    if (fed == Feed::timed_out) {
      ::kill(pid_, SIGKILL);
      timed_out_ = true;
    }
  }
}

Child::~Child() {
  if (pid_ < 0) return;
  try {
    finish(std::chrono::seconds(5));
  } catch (...) {
    // Nothing sensible is left to do in a destructor.
  }
}

bool Child::step(std::string_view* pending, Deadline deadline) {
  pollfd fds[3];
  nfds_t count = 0;
  int in_index = -1, out_index = -1, err_index = -1;
  if (pending && !pending->empty() && in_) {
    in_index = static_cast<int>(count);
    fds[count++] = {in_.get(), POLLOUT, 0};
  }
  if (out_) {
    out_index = static_cast<int>(count);
    fds[count++] = {out_.get(), POLLIN, 0};
  }
  if (err_) {
    err_index = static_cast<int>(count);
    fds[count++] = {err_.get(), POLLIN, 0};
  }
  if (count == 0) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 1 << 30)));
  if (ready < 0) return errno == EINTR;
  if (in_index >= 0 && fds[in_index].revents != 0) {
    const ssize_t written =
        ::write(in_.get(), pending->data(), std::min(pending->size(), write_chunk_));
    if (written > 0) {
      pending->remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      in_.reset();  // the child closed its stdin
    }
  }
  if (out_index >= 0 && fds[out_index].revents != 0 && !drain(out_, out_buffer_)) out_.reset();
  if (err_index >= 0 && fds[err_index].revents != 0 && !drain(err_, err_buffer_)) err_.reset();
  return true;
}

Child::Feed Child::feed(std::string_view bytes, Deadline deadline) {
  ScopedSigpipeBlock no_sigpipe;
  while (!bytes.empty()) {
    if (!in_) return Feed::closed;
    if (!step(&bytes, deadline)) return in_ ? Feed::timed_out : Feed::closed;
  }
  return Feed::done;
}

template <class Done>
void Child::pump(Deadline deadline, Done done) {
  while (!done() && (out_ || err_)) {
    if (!step(nullptr, deadline)) return;
  }
}

void Child::write(std::string_view bytes) {
  if (pid_ < 0) throw std::logic_error("the child was already waited for");
  switch (feed(bytes, Clock::now() + timeout_)) {
    case Feed::done:
      return;
    case Feed::closed:
      throw std::runtime_error("the child closed its stdin");
    case Feed::timed_out:
      throw std::runtime_error("the child does not read its stdin");
  }
}

std::size_t Child::offer(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (pid_ < 0) throw std::logic_error("the child was already waited for");
  const std::size_t size = bytes.size();
  const Deadline deadline = Clock::now() + timeout;
  ScopedSigpipeBlock no_sigpipe;
  while (!bytes.empty() && in_ && step(&bytes, deadline)) {
  }
  return size - bytes.size();
}

void Child::close_stdin() {
  in_.reset();
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto has_line = [&] { return out_buffer_.find('\n') != std::string::npos; };
  pump(Clock::now() + timeout, has_line);
  const std::size_t newline = out_buffer_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = out_buffer_.substr(0, newline);
  out_buffer_.erase(0, newline + 1);
  return line;
}

std::optional<std::string> Child::read_through(std::string_view line,
                                               std::chrono::milliseconds timeout) {
  const std::string wanted = "\n" + std::string(line) + "\n";
  std::size_t searched = 0;  // bytes before this cannot start a match
  std::size_t found = std::string::npos;
  const auto seen = [&] {
    // The output so far behind a '\n' of its own, so that the first line can match too.
    const std::string_view out = out_buffer_;
    if (searched == 0 && out.starts_with(wanted.substr(1))) {
      found = 0;
      return true;
    }
    const std::size_t at = out.find(wanted, searched);
    if (at != std::string::npos) found = at + 1;
    searched = out.size() < wanted.size() ? 0 : out.size() - wanted.size() + 1;
    return found != std::string::npos;
  };
  pump(Clock::now() + timeout, seen);
  if (found == std::string::npos) return std::nullopt;
  const std::size_t end = found + line.size() + 1;
  std::string through = out_buffer_.substr(0, end);
  out_buffer_.erase(0, end);
  return through;
}

RunResult Child::wait() {
  if (!result_) finish(timeout_);
  return *result_;
}

void Child::finish(std::chrono::milliseconds limit) {
  in_.reset();
  const Deadline deadline = Clock::now() + limit;
  pump(deadline, [] { return false; });
  bool killed = false;
  if (out_ || err_) {
    ::kill(pid_, SIGKILL);
    killed = true;
  }
  int wait_status = 0;
  int status = -1;
  for (;;) {
    const pid_t reaped = ::waitpid(pid_, &wait_status, killed ? 0 : WNOHANG);
    if (reaped == pid_) {
      status = decode_status(wait_status);
      break;
    }
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) break;  // not ours to reap after all (SIGCHLD ignored)
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  out_.reset();
  err_.reset();
  result_ = RunResult{status, std::move(out_buffer_), std::move(err_buffer_), timed_out_ || killed};
}

RunResult run(const std::string& program, const RunOptions& options) {
  Child child(program, options);
  return child.wait();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("mkdtemp " + pattern);
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error("opening " + path);
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error("reading " + path);
    if (got == 0) return content;
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<long> peak_memory_kib(pid_t pid) {
#ifdef __APPLE__
  rusage_info_v4 usage{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0) {
    return std::nullopt;
  }
  return static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
#else
  std::string status;
  try {
    status = read_file("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(status.substr(at + 6));
#endif
}

std::optional<unsigned long long> core_size_limit(pid_t pid) {
#ifdef __linux__
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_CORE, nullptr, &limit) != 0) return std::nullopt;
  return limit.rlim_cur;
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::optional<std::string> mapped_files(pid_t pid) {
#ifdef __linux__
  try {
    return read_file("/proc/" + std::to_string(pid) + "/maps");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::vector<std::string> core_files_of(pid_t pid, const std::string& cwd) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(cwd)) found.push_back(entry.path());
#ifdef __APPLE__
  // macOS writes every core to /cores, whatever the working directory.
  const std::string system_core = "/cores/core." + std::to_string(pid);
  if (std::filesystem::exists(system_core)) found.push_back(system_core);
#else
  (void)pid;
#endif
  return found;
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw os_error("creating " + path);
  if (::fchmod(fd.get(), mode) != 0) throw os_error("chmod " + path);
  while (!content.empty()) {
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw os_error("writing " + path);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tolvex::testing
