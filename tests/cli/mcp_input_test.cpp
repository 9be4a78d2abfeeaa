// What `tolvex mcp` makes of its standard input at the edges: an end that comes while it holds all
// it may, a write examined whole before a call starts, requests left unanswered when it ends, a
// file or a gone host, and inputs that poll cannot watch. Faults of the C library come from an
// LD_PRELOAD interposer (tests/faults/interpose.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string usage(const nlohmann::json& id) {
  return tool_call_line(id, "report_usage", {{"model", "m"}});
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#ifdef TOLVEX_INTERPOSE_LIBRARY
Env with_fault(Env env, std::string name, std::string value = "1") {
  env.emplace_back("LD_PRELOAD", TOLVEX_INTERPOSE_LIBRARY);
  // AddressSanitizer wants its runtime first; the interposer's calls reach its interceptors all
  // the same.
  if (memory_is_sanitized) env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  env.emplace_back(std::move(name), std::move(value));
  return env;
}

// CPU time a live process has used, user and system (Linux).
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

#endif

// `tolvex mcp` with standard input and output of kinds the test runner does not make: a regular
// file or a socket as input, a file or a pipe that nobody reads (the host has gone) as output.
// stderr goes to a file.
struct FileRun {
  int status = -1;
  std::string out, err;
};

class Spawned {
 public:
  // `input_fd` becomes standard input; -1: the file `input`.
  Spawned(const std::string& api_url, int input_fd, const std::string& input, bool output_gone)
      : output_gone_(output_gone) {
    write_file(dir_.path() + "/in", input);
    const std::vector<std::string> env_strings = {"TOLVEX_API_URL=" + api_url,
                                                  "TOLVEX_API_TOKEN=" + default_workspace_token(),
                                                  "HOME=" + dir_.path()};
    std::vector<char*> envp;
    for (const auto& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string binary = TOLVEX_BINARY, word = "mcp";
    char* argv[] = {binary.data(), word.data(), nullptr};

    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    ::close(ends[0]);  // nobody reads the output
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, (dir_.path() + "/in").c_str(), O_RDONLY, 0);
    }
    if (output_gone) {
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, (dir_.path() + "/out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) throw std::runtime_error("posix_spawn");
  }
  ~Spawned() {
    if (pid_ > 0) (void)wait(0ms);
  }

  // Waits up to `limit` for the end (then kills it).
  FileRun wait(std::chrono::milliseconds limit = 60s) {
    int wait_status = 0;
    const auto give_up = Clock::now() + limit;
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
      if (Clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    FileRun result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (!output_gone_) result.out = read_file(dir_.path() + "/out");
    result.err = read_file(dir_.path() + "/err");
    return result;
  }

 private:
  TempDir dir_;
  bool output_gone_;
  pid_t pid_ = -1;
};

FileRun run_with_file_input(const std::string& api_url, const std::string& input,
                            bool output_gone) {
  return Spawned(api_url, -1, input, output_gone).wait();
}

// The last line of stderr, the one report.
std::string last_line(const std::string& err) {
  const std::vector<std::string> lines = lines_of(err);
  return lines.empty() ? std::string() : lines.back();
}

TEST(McpInput, EndOfInputIsSeenWhileTheReadAheadIsFull) {
  StandIn service;
  service.script("GET", "/v1/me", Answer::hang());
  Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 60s));
  server.write(tool_call_line(1, "whoami", nlohmann::json::object()));
  ASSERT_TRUE(service.wait_for_requests(1, 10s));
  // More pings than may be held fill the read-ahead and the pipe; a call and its cancellation
  // come behind them.
  std::string behind;
  for (int id = 2; id < 6002; ++id) behind += ping(id);
  behind += usage(7000) + cancel(7000) + ping(7001);
  const std::size_t taken = server.offer(behind, 3s);
  server.close_stdin();
  const auto closed = Clock::now();
  const RunResult rest = server.wait();
  EXPECT_FALSE(rest.timed_out);
  EXPECT_LT(Clock::now() - closed, 40s);
  EXPECT_EQ(rest.status, 1) << rest.err;
  EXPECT_EQ(last_line(rest.err),
            "tolvex: input ended; not answered: id 1 whoami (sent, answer not awaited)");
  // Everything written is served: the pings answered, the cancelled call never sent.
  EXPECT_GE(count(rest.out, R"(,"jsonrpc":"2.0","result":{}})"), 4096u);
  if (taken == behind.size()) {
    EXPECT_NE(rest.out.find(pong(7001)), std::string::npos);
  }
  for (const auto& request : service.journal()) EXPECT_EQ(request.path(), "/v1/me");
}

TEST(McpInput, EndOfASocketClosedBothWaysIsSeenWhileTheReadAheadIsFull) {
  StandIn service;
  service.script("GET", "/v1/me", Answer::hang());
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  FileDescriptor host(ends[0]), theirs(ends[1]);
  ::fcntl(host.get(), F_SETFD, FD_CLOEXEC);
  Spawned server(service.base_url(), theirs.get(), "", false);
  theirs.reset();
  const std::string first = tool_call_line(1, "whoami", nlohmann::json::object());
  ASSERT_EQ(::write(host.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(service.wait_for_requests(1, 10s));
  // Pings until the read-ahead and the socket's buffers are full, then the host closes its end.
  ::fcntl(host.get(), F_SETFL, ::fcntl(host.get(), F_GETFL) | O_NONBLOCK);
  std::size_t pings = 0;
  const ScopedSigpipeBlock no_sigpipe;
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 2s;) {
    const std::string line = ping(static_cast<int>(pings) + 2);
    if (::write(host.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      ++pings;
      quiet_since = Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_GT(pings, 4096u);
  host.reset();
  const FileRun result = server.wait(40s);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(last_line(result.err),
            "tolvex: input ended; not answered: id 1 whoami (sent, answer not awaited)");
  EXPECT_GE(count(result.out, R"(,"jsonrpc":"2.0","result":{}})"), 4096u);
}

TEST(McpInput, TheWholeWriteIsExaminedBeforeACallStarts) {
  // A ping with a long id between a call and its cancellation, in one write that the pipe holds
  // whole: the call is never sent.
  StandIn service;
  service.script("POST", "/v1/agents/usage", Answer::json(201, {{"id", "u1"}}), 0);
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "needs a pipe that holds the whole write (Linux)";
#endif
  RunOptions options = mcp_options(service.base_url(), 30s);
  options.stdin_pipe_bytes = 1024 * 1024;
  Child server(TOLVEX_BINARY, options);
  const std::string long_id(900 * 1024, 'p');
  const std::string long_ping =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", long_id}, {"method", "ping"}}.dump() + "\n";
  server.write(usage(2) + long_ping + cancel(2) + ping(3));
  const auto first = server.read_line(10s);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(long_id), std::string::npos);
  EXPECT_EQ(server.read_line(10s), pong(3));
  const RunResult rest = server.wait();
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_TRUE(service.journal().empty());
}

TEST(McpInput, UnansweredRequestsAreReportedWhenTheGraceEnds) {
  StandIn service;
  service.script("POST", "/v1/agents/usage", Answer::hang(), 0);
  // A long string id, cut to 64 bytes of JSON at a character boundary; ten listed, then a count;
  // the answers that need no service still written; cancelled calls and notifications not listed.
  std::string ids_long;
  for (int i = 0; i < 40; ++i) ids_long += "é";
  std::string input = usage(ids_long);
  for (int id = 2; id <= 12; ++id) input += usage(id);
  input += ping(13) +
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n" +
           usage(14) + cancel(14) + tool_call_line(15, "no_such_tool", nlohmann::json::object());
  const auto start = Clock::now();
  const RunResult result = run(TOLVEX_BINARY, mcp_options(service.base_url(), 60s, {}, input));
  EXPECT_LT(Clock::now() - start, 40s);
  EXPECT_EQ(result.status, 1) << result.err;
  std::string listed = "\"";
  for (int i = 0; i < 31; ++i) listed += "é";  // 63 bytes: a 32nd would not fit
  std::string expected = "tolvex: input ended; not answered: id " + listed +
                         "… report_usage (sent, answer not awaited)";
  for (int id = 2; id <= 10; ++id)
    expected += ", id " + std::to_string(id) + " report_usage (not sent)";
  expected += ", and 2 more";
  EXPECT_EQ(last_line(result.err), expected);
  EXPECT_NE(result.out.find(pong(13) + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"({"id":15,)"), std::string::npos) << result.out;
  EXPECT_EQ(service.journal().size(), 1u);
}

TEST(McpInput, ALateCancellationWithdrawsOnlyTheCallItNames) {
  // Two calls whose ids share their first 100 bytes: one sent, one never started, both listed
  // once the grace has ended while the read-ahead was full. The cancellation of the second, read
  // only then, leaves the first listed.
  StandIn service;
  service.script("POST", "/v1/agents/usage", Answer::hang(), 0);
  Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 60s));
  const std::string shared(100, 'x');
  server.write(usage(shared + "-sent"));
  ASSERT_TRUE(service.wait_for_requests(1, 10s));
  std::string behind = usage(shared + "-held");
  for (int id = 1; id <= 5000; ++id) behind += ping(id);
  behind += nlohmann::json{{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", {{"requestId", shared + "-held"}}}}
                .dump() +
            "\n";
  ASSERT_EQ(server.offer(behind, 3s), behind.size());
  server.close_stdin();
  const RunResult rest = server.wait();
  EXPECT_EQ(rest.status, 1) << rest.err;
  EXPECT_EQ(last_line(rest.err), "tolvex: input ended; not answered: id \"" + std::string(63, 'x') +
                                     "… report_usage (sent, answer not awaited)");
  EXPECT_EQ(service.journal().size(), 1u);
}

TEST(McpInput, ABatchFromAFileIsServedWholeAgainstASlowService) {
  // Each answer takes some 1.5 s, the batch longer than the grace: every frame written gives the
  // rest more time, so nothing is dropped.
  StandIn service;
  service.script("POST", "/v1/agents/usage", Answer::slow(Answer::json(201, {{"id", "u1"}}), 15ms),
                 0);
  std::string input;
  for (int id = 1; id <= 8; ++id) input += usage(id);
  input += ping(9);
  const auto start = Clock::now();
  const FileRun result = run_with_file_input(service.base_url(), input, false);
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.status, 0) << result.err;
  for (int id = 1; id <= 8; ++id) {
    EXPECT_NE(result.out.find(R"({"id":)" + std::to_string(id) +
                              R"(,"jsonrpc":"2.0","result":{"content")"),
              std::string::npos)
        << id << " after " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
        << " s";
  }
  EXPECT_TRUE(result.out.ends_with(pong(9) + "\n"));
  EXPECT_EQ(service.journal().size(), 8u);
}

TEST(McpInput, NothingStartsOnceTheHostHasGone) {
  // The input has ended (a file) and the first answer cannot be written: the calls behind it are
  // never sent, and said to be unanswered.
  StandIn service;
  service.script("POST", "/v1/agents/usage", Answer::json(201, {{"id", "u1"}}), 0);
  const FileRun result =
      run_with_file_input(service.base_url(), ping(1) + usage(2) + usage(3), true);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(last_line(result.err),
            "tolvex: input ended; not answered: id 2 report_usage (not sent), id 3 report_usage "
            "(not sent)");
  EXPECT_TRUE(service.journal().empty());
}

// The interposer, and /proc for the CPU time: Linux only.
#ifdef TOLVEX_INTERPOSE_LIBRARY

TEST(McpInput, AReadFailureComesAfterTheLinesReadBeforeIt) {
  StandIn service;
  const std::string first =
      tool_call_line(1, "whoami", nlohmann::json::object()) + ping(2) + ping(3);
  // The first read takes exactly the first three lines; the next one fails.
  Env env = with_fault({}, "TOLVEX_FAULT_STDIN_FAILS_AFTER", "1");
  env.emplace_back("TOLVEX_FAULT_STDIN_READ_BYTES", std::to_string(first.size()));
  RunOptions options = mcp_options(service.base_url(), 30s, {}, first + ping(4));
  options.env.insert(options.env.end(), env.begin(), env.end());
  const RunResult result = run(TOLVEX_BINARY, options);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(last_line(result.err),
            "tolvex: reading standard input: Input/output error (os error 5)");
  EXPECT_TRUE(result.out.starts_with(R"({"id":1,)")) << result.out;
  EXPECT_TRUE(result.out.ends_with(pong(2) + "\n" + pong(3) + "\n")) << result.out;
}

TEST(McpInput, NoAbortWhenTheLoadingThreadCannotStart) {
  StandIn service;
  RunOptions options = mcp_options(
      service.base_url(), 30s, {},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" +
          ping(2) + tool_call_line(3, "whoami", nlohmann::json::object()));
  const Env env = with_fault({}, "TOLVEX_FAULT_NO_THREADS");
  options.env.insert(options.env.end(), env.begin(), env.end());
  const RunResult result = run(TOLVEX_BINARY, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(pong(2)), std::string::npos) << result.out;
  // libcurl loaded on first use instead.
  EXPECT_NE(result.out.find(R"({"id":3,"jsonrpc":"2.0","result":{"content")"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(R"("isError":false)"), std::string::npos) << result.out;
}

TEST(McpInput, ExitDoesNotWaitForTheLoadingThread) {
  // libcurl takes 30 s to load; an initialize and the end of input are over long before.
  RunOptions options = mcp_options(
      "http://127.0.0.1:9", 60s, {},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n");
  const Env env = with_fault({}, "TOLVEX_FAULT_SLOW_CURL_LOAD", "30");
  options.env.insert(options.env.end(), env.begin(), env.end());
  const auto start = Clock::now();
  const RunResult result = run(TOLVEX_BINARY, options);
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":)")) << result.out;
}

TEST(McpInput, InputThatPollCannotWatchNeverSpins) {
  const struct {
    const char* name;
    bool poll_invalid;
    bool nonblocking;
  } cases[] = {
      {"poll reports POLLNVAL", true, false},
      {"POLLNVAL and non-blocking", true, true},
      {"non-blocking", false, true},
  };
  for (const auto& c : cases) {
    StandIn service;
    service.script("GET", "/v1/me", Answer::hang());
    RunOptions options = mcp_options(service.base_url(), 30s);
    options.nonblocking_stdio = c.nonblocking;
    if (c.poll_invalid) {
      const Env env = with_fault({}, "TOLVEX_FAULT_POLL_INVALID_STDIN");
      options.env.insert(options.env.end(), env.begin(), env.end());
    }
    Child server(TOLVEX_BINARY, options);
    // Idle, then waiting on a silent service: neither burns the processor.
    std::this_thread::sleep_for(500ms);
    const auto idle_before = cpu_time(server.pid());
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto idle = cpu_time(server.pid()) - idle_before;
    EXPECT_LT(idle * 4, Clock::now() - idle_from) << c.name << ": " << idle.count() << " ms idle";
    server.write(ping(1));
    EXPECT_EQ(server.read_line(5s), pong(1)) << c.name;
    server.write(tool_call_line(2, "whoami", nlohmann::json::object()));
    ASSERT_TRUE(service.wait_for_requests(1, 10s)) << c.name;
    const auto before = cpu_time(server.pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto used = cpu_time(server.pid()) - before;
    EXPECT_LT(used * 4, Clock::now() - from) << c.name << ": " << used.count() << " ms of CPU";
    // A cancellation is still read.
    server.write(cancel(2) + ping(3));
    EXPECT_EQ(server.read_line(5s), pong(3)) << c.name;
    const RunResult rest = server.wait();
    EXPECT_EQ(rest.status, 0) << c.name << rest.err;
    EXPECT_EQ(rest.out, "") << c.name;
  }
}

#endif  // TOLVEX_INTERPOSE_LIBRARY

}  // namespace
}  // namespace tolvex::testing
