#include "api/credentials.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"

namespace tolvex::api {
namespace fs = std::filesystem;
namespace {

// Symbolic links followed from the credentials path to the file that is replaced; a longer chain
// is a loop as far as we are concerned.
constexpr int max_link_depth = 8;

Error os_error(const std::error_code& ec) {
  return Error::os(ec.value());
}

// Creates the missing directories above `path`; the ones it created, deepest first.
Result<std::vector<fs::path>> make_parent_directories(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path dir = parent; !dir.empty() && !fs::exists(fs::symlink_status(dir, ec));
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  return missing;
}

// The file that writing `path` replaces: `path` itself, or where its symbolic links lead (a
// dangling link leads to the file it names).
Result<std::string> link_target(std::string path) {
  for (int depth = 0; depth <= max_link_depth; ++depth) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(Error::last_os());
    }
    if (!S_ISLNK(info.st_mode)) return path;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(Error::last_os());
    if (static_cast<std::size_t>(n) == sizeof buffer)
      return std::unexpected(Error::os(ENAMETOOLONG));
    const fs::path link(std::string(buffer, static_cast<std::size_t>(n)));
    path = (link.is_absolute() ? link : fs::path(path).parent_path() / link).string();
  }
  return std::unexpected(Error::os(ELOOP));
}

// Flushes a file's data to the storage device, not only to the system's cache.
int sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;  // not every file system takes it; fsync then
#endif
  return ::fsync(fd);
}

// Makes a rename in `dir` survive a crash. The new file is already in place when this runs, so a
// failure here is not reported as a failure to store it.
void sync_directory(const fs::path& dir) {
  const FileDescriptor fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) sync_to_disk(fd.get());
}

// Holds back the signals that end a process (a Ctrl-C, a kill, a file-size limit) while a file is
// being replaced, so that the process ends after the old or the new file is back in place and no
// temporary file is left. SIGKILL and a power cut cannot be held back; the rename still keeps the
// old file whole then.
class TerminationHeld {
 public:
  TerminationHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~TerminationHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  sigset_t previous_{};
};

// A new file beside `target`, written and flushed to disk; removed again unless renamed over the
// target.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::string& target, std::string_view content) {
    const fs::path where(target);
    // Hidden and unique: created exclusively, so two writers never share one.
    std::string name =
        (where.parent_path() / ("." + where.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(Error::last_os());
    StagedFile staged(std::move(name));
    // mkostemp asks for 0600, but the umask may have narrowed it further.
    if (::fchmod(fd.get(), 0600) != 0 || !output::write_all(fd.get(), content) ||
        sync_to_disk(fd.get()) != 0 || ::close(fd.release()) != 0) {
      return std::unexpected(Error::last_os());
    }
    return staged;
  }

  StagedFile(StagedFile&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  Status rename_over(const std::string& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os());
    name_.clear();
    sync_directory(fs::path(target).parent_path());
    return {};
  }

 private:
  explicit StagedFile(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Removes directories again, deepest first, as far as they are still empty.
void remove_directories(const std::vector<fs::path>& created) {
  for (const fs::path& dir : created) ::rmdir(dir.c_str());
}

}  // namespace

Result<std::string> credentials_path() {
  auto home = env::var("HOME");
  if (!home) return std::unexpected(std::move(home.error()).context("HOME is not set"));
  return (fs::path(*home) / ".config" / "tolvex" / "credentials").string();
}

json::Value parse_credentials(std::string_view content) {
  if (!text::is_utf8(content)) return nullptr;
  auto value = json::parse(content);
  return value ? std::move(*value) : json::Value();
}

json::Value load_credentials() {
  const auto path = credentials_path();
  if (!path) return nullptr;
  // Non-blocking, so that opening a FIFO returns at once; what was opened is then checked on the
  // descriptor itself, as a check of the path first could be about another file.
  const FileDescriptor fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(max_credentials_size)) {
    return nullptr;
  }
  // One byte more than allowed tells a file that grew past the limit since fstat.
  std::string content(max_credentials_size + 1, '\0');
  std::size_t length = 0;
  while (length < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + length, content.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > max_credentials_size) return nullptr;
  content.resize(length);
  return parse_credentials(content);
}

Status save_credentials(std::string_view token, std::string_view api_url) {
  TOLVEX_TRY_ASSIGN(const std::string path, credentials_path());
  TOLVEX_TRY(make_parent_directories(path));
  TOLVEX_TRY_ASSIGN(const std::string target, link_target(path));
  const std::string content = "{\"token\":" + json::write_compact(json::Value(token)) +
                              ",\"api_url\":" + json::write_compact(json::Value(api_url)) + "}\n";
  const TerminationHeld held;
  TOLVEX_TRY_ASSIGN(auto staged, StagedFile::write(target, content));
  return staged.rename_over(target);
}

Status check_credentials_writable() {
  TOLVEX_TRY_ASSIGN(const std::string path, credentials_path());
  const auto refused = [&](Error error) {
    return std::unexpected(
        std::move(error).context("cannot save credentials to " + text::to_utf8_lossy(path)));
  };
  auto created = make_parent_directories(path);
  if (!created) return refused(std::move(created.error()));
  Status status = [&]() -> Status {
    TOLVEX_TRY_ASSIGN(const std::string target, link_target(path));
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return std::unexpected(Error::os(EISDIR));  // a file cannot be renamed over it
    }
    // One byte, so that a full disk shows; the probe is removed as soon as it is written.
    const TerminationHeld held;
    TOLVEX_TRY(StagedFile::write(target, "\n"));
    return {};
  }();
  remove_directories(*created);
  if (!status) return refused(std::move(status.error()));
  return {};
}

Result<std::optional<std::string>> remove_credentials() {
  TOLVEX_TRY_ASSIGN(const std::string path, credentials_path());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Through a symbolic link the token lives in the file it leads to, where save_credentials
  // wrote it; removing only the link would leave the token on disk.
  TOLVEX_TRY_ASSIGN(std::string target, link_target(path));
  if (target != path) {
    std::error_code ec;
    if (auto real = fs::canonical(target, ec); !ec)
      target = real.string();  // without "..", for people
  }
  if (::unlink(target.c_str()) != 0) return std::unexpected(Error::last_os());
  return target;
}

}  // namespace tolvex::api
