// Every command started with standard input, output or error closed, and commands whose output
// cannot be written. A closed stream must not lend its number to whatever the command opens next
// (libcurl's wake-up socket, the input relay's pipe): the command then reads or writes that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "core/fd.hpp"
#include "support/fake_opener.hpp"
#include "support/http_client.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ended {
  int status = -1;
  bool timed_out = false;
  std::string out, err;  // empty for a stream that was not on a file
};

// Where a run's standard streams lead: `closed` (0, 1 or 2; -1 for none) is closed, standard
// output is `out_fd` when there is one, and the rest are files: input from `input`, output and
// errors collected.
struct Streams {
  int closed = -1;
  std::string input;
  int out_fd = -1;
};

// Runs tolvex to its end, killed past the limit given to wait().
class ClosedRun {
 public:
  ClosedRun(std::vector<std::string> args, const Env& env, const Streams& streams)
      : closed_(streams.out_fd >= 0 ? 1 : streams.closed) {
    const std::string& input = streams.input;
    const int closed = streams.closed;
    write_file(dir_.path() + "/in", input);
    std::vector<std::string> strings;
    for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), TOLVEX_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string files[] = {dir_.path() + "/in", dir_.path() + "/out", dir_.path() + "/err"};
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd == closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
      } else if (fd == 1 && streams.out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.out_fd, 1);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, files[fd].c_str(),
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
    }
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("posix_spawn");
  }
  ~ClosedRun() {
    if (pid_ > 0) (void)wait(0ms);
  }

  Ended wait(std::chrono::milliseconds limit) {
    Ended ended;
    int wait_status = 0;
    const auto give_up = Clock::now() + limit;
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        ended.timed_out = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    ended.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (closed_ != 1) ended.out = read_file(dir_.path() + "/out");
    if (closed_ != 2) ended.err = read_file(dir_.path() + "/err");
    return ended;
  }

 private:
  TempDir dir_;
  int closed_;
  pid_t pid_ = -1;
};

// What the browser does for a sign-in once the opener has run: asks the web app, which approves
// at once, and calls the CLI back. False when the opener never ran.
bool approve_sign_in(const std::string& opener_log) {
  for (const auto until = Clock::now() + 20s; !fs::exists(opener_log);) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  const std::string url = read_file(opener_log);
  const auto page = http_get(url);
  if (!page || page->status != 302) return false;
  const std::string location = page->header("location").value_or("");
  const auto at = location.find("/callback?");
  const auto port = url.find("?port=");
  if (at == std::string::npos || port == std::string::npos) return false;
  RawClient client(static_cast<std::uint16_t>(std::stoi(url.substr(port + 6))));
  client.send("GET " + location.substr(at) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.read_until_close().starts_with("HTTP/1.1 200");
}

// Processes whose environment holds `marker`: what a command left running (Linux).
std::vector<std::string> processes_marked(const std::string& marker) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      if (read_file(entry.path() / "environ").find(marker) != std::string::npos) {
        found.push_back(name);
      }
    } catch (const std::exception&) {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

struct CommandCase {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out_starts;      // what standard output starts with, when it is open
  std::string err_has;         // what standard error holds, when it is open
  bool input_matters = false;  // with standard input closed, output and errors differ
};

// An MCP tool call, then pings whose answers are more than a socket's buffer holds, and the start
// of the frame that answers the call.
std::string mcp_input() {
  std::string input = tool_call_line(1, "whoami", nlohmann::json::object());
  for (int i = 0; i < 64; ++i) {
    input += nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", std::string(8192, 'p') + std::to_string(i)},
                            {"method", "ping"}}
                 .dump() +
             "\n";
  }
  return input;
}
const std::string mcp_call_frame = R"({"id":1,"jsonrpc":"2.0","result":{"content")";

TEST(Streams, EveryCommandRunsWithAStandardStreamClosed) {
  const std::string usage_start = "USAGE:";
  const std::vector<CommandCase> cases = {
      {{}, "", 0, "", usage_start},
      {{"nonsense"}, "", 2, "", usage_start},
      {{"version"}, "", 0, "tolvex ", ""},
      {{"whoami"}, "", 0, "{", ""},
      {{"status"}, "", 0, "no active session", ""},
      {{"start", "writing", "tests"}, "", 0, "▶  session started: writing tests (", ""},
      {{"stop"}, "", 0, "no active session", ""},
      {{"pause"}, "", 0, "no active session", ""},
      {{"resume"}, "", 0, "no active session", ""},
      {{"logout"}, "", 0, "not signed in (no ", ""},
      {{"login"}, "", 0, "✓  signed in (", "Opening your browser"},
      {{"mcp"}, mcp_input(), 0, mcp_call_frame, "tolvex mcp: serving", true},
  };
  const bool proc = fs::exists("/proc/self/environ");
  int serial = 0;
  for (const CommandCase& command : cases) {
    for (const int closed : {0, 1, 2}) {
      std::string name = "tolvex";
      for (const auto& arg : command.args) name += " " + arg;
      SCOPED_TRACE(name + " with descriptor " + std::to_string(closed) + " closed");
      StandIn service;
      TempDir home, bin;
      write_fake_opener(bin.path());
      const std::string marker =
          "TOLVEX_STREAMS_RUN=" + std::to_string(::getpid()) + "." + std::to_string(++serial);
      const std::string opener_log = bin.path() + "/opened";
      const Env env = {{"HOME", home.path()},
                       {"PATH", bin.path() + ":" + std::getenv("PATH")},
                       {"FAKE_OPENER_LOG", opener_log},
                       {"TOLVEX_API_URL", service.base_url()},
                       {"TOLVEX_APP_URL", service.base_url()},
                       {"TOLVEX_API_TOKEN", default_workspace_token()},
                       {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}};
      ClosedRun run(command.args, env, {closed, command.input});
      if (command.args == std::vector<std::string>{"login"}) {
        EXPECT_TRUE(approve_sign_in(opener_log));
      }
      const Ended ended = run.wait(20s);
      EXPECT_FALSE(ended.timed_out);
      if (ended.timed_out) continue;
      EXPECT_EQ(ended.status, command.status) << ended.err;
      // A closed input is an ended one: the MCP server answers nothing and ends.
      const bool no_input = closed == 0 && command.input_matters;
      if (closed != 1) {
        if (no_input) {
          EXPECT_EQ(ended.out, "");
        } else {
          EXPECT_TRUE(ended.out.starts_with(command.out_starts)) << ended.out;
        }
      }
      if (closed != 2) {
        EXPECT_NE(ended.err.find(command.err_has), std::string::npos) << ended.err;
        EXPECT_EQ(ended.err.find("tolvex: "), std::string::npos) << ended.err;
      }
      if (command.args == std::vector<std::string>{"login"}) {
        EXPECT_TRUE(fs::exists(home.path() + "/.config/tolvex/credentials"));
      }
      if (proc) {
        std::vector<std::string> left = processes_marked(marker);
        for (const auto until = Clock::now() + 10s; !left.empty() && Clock::now() < until;) {
          std::this_thread::sleep_for(20ms);
          left = processes_marked(marker);
        }
        EXPECT_TRUE(left.empty()) << "left running: " << left.front();
      }
    }
  }
}

// Output that cannot be written fails the command, with one line that says why; a reader that has
// gone away (a closed pipe) asked for no more, and the command ends as it would have.
TEST(Streams, ACommandWhoseOutputCannotBeWrittenFails) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"whoami"}, {"status"}, {"start", "writing", "tests"}, {"stop"}};
  const bool full_device = fs::exists("/dev/full");
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    StandIn service;
    TempDir home;
    const Env env = {{"HOME", home.path()},
                     {"TOLVEX_API_URL", service.base_url()},
                     {"TOLVEX_API_TOKEN", default_workspace_token()}};
    if (full_device) {
      const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(full);
      ClosedRun run(args, env, {-1, "", full.get()});
      const Ended ended = run.wait(20s);
      EXPECT_EQ(ended.status, 1);
      EXPECT_EQ(ended.err,
                "tolvex: writing standard output: No space left on device (os error 28)\n");
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const FileDescriptor gone(ends[1]);
    ::close(ends[0]);
    ClosedRun run(args, env, {-1, "", gone.get()});
    const Ended ended = run.wait(20s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "");
  }
}

}  // namespace
}  // namespace tolvex::testing
