// The request layer's wait on the network and on standard input, where the platform's calls
// behave otherwise than Linux's: Darwin's poll, imitated through the interposer, and a wait that
// libcurl fails, through the shim libcurl.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "support/platform.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef TOLVEX_INTERPOSE_LIBRARY
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string last_line(std::string err) {
  if (err.ends_with('\n')) err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

// Darwin's poll never reports a hang-up to a wait that asks for no events, which is how the
// server waits for the end of its input while its read-ahead is full. The end is seen all the
// same: the server ends after its grace, reporting the call it left.
TEST(RequestWait, EndOfInputIsSeenWhileTheReadAheadIsFullWithDarwinsPoll) {
  if (*TOLVEX_INTERPOSE_LIBRARY == '\0') GTEST_SKIP() << "the interposer is built on Linux only";
  StandIn service;
  service.script("GET", "/v1/me", Answer::hang());
  RunOptions options = mcp_options(service.base_url(), 45s);
  options.env.emplace_back("LD_PRELOAD", TOLVEX_INTERPOSE_LIBRARY);
  if (memory_is_sanitized) options.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  options.env.emplace_back("TOLVEX_FAULT_POLL_DARWIN", "1");
  Child server(TOLVEX_BINARY, options);
  server.write(tool_call_line(1, "whoami", nlohmann::json::object()));
  ASSERT_TRUE(service.wait_for_requests(1, 10s));
  // More pings than may be held: the read-ahead and the pipe fill, and the rest is not taken.
  std::string behind;
  for (int id = 2; id < 6002; ++id) behind += ping(id);
  server.offer(behind, 3s);
  server.close_stdin();
  const auto closed = Clock::now();
  const RunResult rest = server.wait();
  EXPECT_FALSE(rest.timed_out);
  EXPECT_LT(Clock::now() - closed, 30s);
  EXPECT_EQ(rest.status, 1) << rest.err;
  EXPECT_EQ(last_line(rest.err),
            "tolvex: input ended; not answered: id 1 whoami (sent, answer not awaited)");
  EXPECT_GE(count(rest.out, R"(,"jsonrpc":"2.0","result":{}})"), 4096u);
}
#endif

// A wait that libcurl fails would fail again at once, for ever: the request fails instead, with
// libcurl's reason, and a server goes on.
TEST(RequestWait, AFailedWaitFailsTheRequest) {
  if (*TOLVEX_REFUSING_CURL_DIR == '\0') GTEST_SKIP() << "the shim libcurl is built on Linux only";
  StandIn service;
  const Env env = {{std::string(library_path_variable), TOLVEX_REFUSING_CURL_DIR},
                   {"TOLVEX_TEST_REAL_CURL", TOLVEX_REAL_CURL},
                   {"TOLVEX_TEST_MULTI_POLL_FAILS", "1"},
                   {"TOLVEX_API_URL", service.base_url()},
                   {"TOLVEX_API_TOKEN", default_workspace_token()}};
  const auto started = Clock::now();
  RunOptions options;
  options.args = {"whoami"};
  options.env = env;
  options.timeout = 20s;
  const RunResult result = run(TOLVEX_BINARY, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "tolvex: GET /v1/me failed: could not wait for the network: Internal error\n");

  options.args = {"mcp"};
  options.input = tool_call_line(1, "whoami", nlohmann::json::object()) + ping(2);
  const RunResult served = run(TOLVEX_BINARY, options);
  EXPECT_FALSE(served.timed_out);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("could not wait for the network: Internal error"), std::string::npos)
      << served.out;
  EXPECT_NE(served.out.find(R"("isError":true)"), std::string::npos) << served.out;
  EXPECT_TRUE(served.out.ends_with(pong(2) + "\n")) << served.out;
}

}  // namespace
}  // namespace tolvex::testing
