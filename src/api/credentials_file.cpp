#include "api/credentials_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/output.hpp"

namespace tolvex::api::file {
namespace {

// Flushes a file's data to the storage device, not only to the system's cache.
int sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;  // not every file system takes it; fsync then
#endif
  return ::fsync(fd);
}

// Non-blocking, so that opening a FIFO returns at once; what was opened is then checked on the
// descriptor itself, as a check of the path first could be about another file.
FileDescriptor open_to_read(const fs::path& path, int flags = 0) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
}

Facts facts_of(const struct stat& info) {
  Facts facts;
  if (S_ISREG(info.st_mode)) {
    facts.kind = Kind::regular;
  } else if (S_ISDIR(info.st_mode)) {
    facts.kind = Kind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    facts.kind = Kind::link;
  } else {
    facts.kind = Kind::other;
  }
  facts.identity = {static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
  facts.size = static_cast<std::uint64_t>(info.st_size);
  facts.links = static_cast<std::uint64_t>(info.st_nlink);
  facts.ours = info.st_uid == ::geteuid();
  facts.owner_only = (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  return facts;
}

// The whole content of `fd` if it has at most `limit` bytes; nullopt past it or on a failure.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
  // One byte more than allowed tells a file that grew past the limit since it was looked at.
  std::string content(limit + 1, '\0');
  std::size_t length = 0;
  while (length < content.size()) {
    const ssize_t n = ::read(fd, content.data() + length, content.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > limit) return std::nullopt;
  content.resize(length);
  return content;
}

// Makes a rename in `dir` survive a crash.
void sync_directory(const fs::path& dir) {
  const FileDescriptor fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) sync_to_disk(fd.get());
}

// The signals that end a process and can be held back: a Ctrl-C, a kill, a hang-up, the
// file-size limit. SIGKILL and a power cut cannot; the rename still keeps the old file whole.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

}  // namespace

Result<fs::path> credentials_path() {
  auto home = env::var("HOME");
  if (!home) return std::unexpected(std::move(home.error()).context("HOME is not set"));
  return fs::path(*home) / ".config" / "tolvex" / "credentials";
}

std::string path_text(const fs::path& path) {
  return path.native();
}

Error error_of(const std::error_code& ec) {
  return Error::os(ec.value());
}

Error is_a_directory() {
  return Error::os(EISDIR);
}

Error too_many_links() {
  return Error::os(ELOOP);
}

Result<std::optional<fs::path>> read_link(const fs::path& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EINVAL || errno == ENOENT) return std::nullopt;
    return std::unexpected(Error::last_os());
  }
  if (static_cast<std::size_t>(n) == sizeof buffer) return std::unexpected(Error::os(ENAMETOOLONG));
  const fs::path link(std::string(buffer, static_cast<std::size_t>(n)));
  return link.is_absolute() ? link : path.parent_path() / link;
}

Result<Facts> look(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A folder on the way that is a file holds no credentials either.
    if (errno == ENOENT || errno == ENOTDIR) return Facts{};
    return std::unexpected(Error::last_os());
  }
  return facts_of(info);
}

Result<Inspection> inspect(const fs::path& path, std::size_t limit) {
  const FileDescriptor fd = open_to_read(path, O_NOFOLLOW);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return std::unexpected(Error::last_os());
  Inspection seen{facts_of(info), std::nullopt};
  if (seen.facts.kind == Kind::regular && seen.facts.size <= limit) {
    seen.content = read_bounded(fd.get(), limit);
    if (!seen.content) return std::unexpected(Error::last_os());
  }
  return seen;
}

std::optional<std::string> read_followed(const fs::path& path, std::size_t limit) {
  const FileDescriptor fd = open_to_read(path);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  return read_bounded(fd.get(), limit);
}

Status empty(const fs::path& path, const Identity& expected) {
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return std::unexpected(Error::last_os());
  if (facts_of(info).identity != expected) return fail("it was replaced meanwhile");
  if (::ftruncate(fd.get(), 0) != 0 || sync_to_disk(fd.get()) != 0) {
    return std::unexpected(Error::last_os());
  }
  return {};
}

Status remove(const fs::path& path, const Identity& expected) {
  // POSIX unlinks names, not descriptors: the check right before is as close as it gets.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(Error::last_os());
  if (facts_of(info).identity != expected) return fail("it was replaced meanwhile");
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::last_os());
  return {};
}

Result<fs::path> stage(const fs::path& target, std::string_view content) {
  // Hidden and unique: created exclusively, so two writers never share one.
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).native();
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(Error::last_os());
  // mkostemp asks for 0600, but the umask may have narrowed it further.
  if (::fchmod(fd.get(), 0600) != 0 || !output::write_all(fd.get(), content) ||
      sync_to_disk(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const Error error = Error::last_os();
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  return fs::path(std::move(name));
}

Status replace(const fs::path& staged, const fs::path& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os());
  // The new file is in place already, so a failure to make that durable is not a failure to
  // store it.
  sync_directory(target.parent_path());
  return {};
}

void discard(const fs::path& staged) {
  ::unlink(staged.c_str());
}

void discard_folder(const fs::path& folder) {
  ::rmdir(folder.c_str());
}

TerminationHeld::TerminationHeld() {
  sigset_t all;
  sigset_t previous;
  sigemptyset(&all);
  for (const int signal : held_signals) sigaddset(&all, signal);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  for (unsigned i = 0; i < std::size(held_signals); ++i) {
    if (sigismember(&previous, held_signals[i]) != 1) held_ |= 1u << i;
  }
}

TerminationHeld::~TerminationHeld() {
  // Only what this one blocked: a signal held by the caller stays held.
  sigset_t released;
  sigemptyset(&released);
  for (unsigned i = 0; i < std::size(held_signals); ++i) {
    if ((held_ & (1u << i)) != 0) sigaddset(&released, held_signals[i]);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &released, nullptr);
}

}  // namespace tolvex::api::file
