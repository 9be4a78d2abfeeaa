#include "core/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/text.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tolvex::process {
namespace {

constexpr const char* null_device = "/dev/null";

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. Otherwise the next
// descriptor opened (libcurl's wake-up socket, the input relay's pipe) takes the number: the MCP
// server would read its own pipe as input for ever, or write its frames into that socket until it
// blocks. On the null device a closed input reads as ended and a closed output keeps nothing.
Status open_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, so the lowest free one is `fd`.
    const int opened = ::open(null_device, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      Error why = opened < 0 ? Error::last_os() : Error("it took another number");
      if (opened >= 0) ::close(opened);
      return std::unexpected(std::move(why).context(std::string("opening ") + null_device +
                                                    " as closed descriptor " + std::to_string(fd)));
    }
  }
  return {};
}

}  // namespace

Status harden() {
  TOLVEX_TRY(open_standard_streams());
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit: the user's own limit is left for the programs this one starts.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
#ifdef __linux__
  // A core pattern that pipes dumps to a collector ignores the size limit; this does not.
  ::prctl(PR_SET_DUMPABLE, 0);
#endif
  return {};
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(text::to_utf8_lossy(argv[i]));
  return words;
}

}  // namespace tolvex::process
