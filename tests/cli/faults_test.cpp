// The request layer under the faults of real networks and peers: a request is sent at most once,
// an answer has a bounded size, and a server stays usable after either.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cli.hpp"
#include "support/fake_peer.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view whoami_call =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})";
constexpr std::string_view usage_call =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"report_usage",)"
    R"("arguments":{"model":"m","input_tokens":5}}})";
constexpr std::string_view ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";

std::string call(Child& server, std::string_view line) {
  server.write(std::string(line) + "\n");
  return server.read_line(30s).value_or("<no frame>");
}

std::size_t count(const std::vector<RecordedRequest>& journal, std::string_view method,
                  std::string_view path) {
  std::size_t n = 0;
  for (const auto& request : journal) n += request.method == method && request.path() == path;
  return n;
}

TEST(Faults, ToolCallWhoseConnectionDiesIsSentOnceAndFails) {
  StandIn service;
  // The stand-in reads the request, then closes the kept-alive connection without a word: the
  // service may have acted on it, so sending it again could count the usage twice.
  service.script("POST", "/v1/agents/usage", Answer::close_without_answer());
  Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 60s));
  EXPECT_NE(call(server, whoami_call).find(R"("isError":false)"), std::string::npos);
  const std::string failed = call(server, usage_call);
  EXPECT_NE(failed.find(R"("text":"error: POST /v1/agents/usage failed: )"), std::string::npos)
      << failed;
  EXPECT_NE(failed.find(R"("isError":true)"), std::string::npos) << failed;
  EXPECT_EQ(count(service.journal(), "POST", "/v1/agents/usage"), 1u);
  // The next call goes out on a new connection and works.
  EXPECT_NE(call(server, usage_call).find(R"("isError":false)"), std::string::npos);
  EXPECT_EQ(count(service.journal(), "POST", "/v1/agents/usage"), 2u);
  EXPECT_EQ(service.state()->usage_records.size(), 1u);
}

TEST(Faults, StopWhoseConnectionDiesIsNotSentAgain) {
  StandIn service;
  const std::string id = service.state()->add_session("Write the report").id;
  const std::string close_path = "/v1/sessions/" + id + "/close";
  service.script("POST", close_path, Answer::close_without_answer());
  const auto result = run_tolvex({"stop"}, {{"TOLVEX_API_URL", service.base_url()},
                                            {"TOLVEX_API_TOKEN", default_workspace_token()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("tolvex: POST " + close_path + " failed: ")) << result.err;
  EXPECT_EQ(count(service.journal(), "POST", close_path), 1u);
}

TEST(Faults, EndlessOrHugeAnswerFailsTheCallAndTheServerGoesOn) {
  const struct {
    const char* name;
    std::string head;
    bool endless;
  } cases[] = {
      {"endless chunked body",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n",
       true},
      {"announced 1 GiB", "HTTP/1.1 200 OK\r\ncontent-length: 1073741824\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    FakePeer peer([&](int fd) {
      if (!FakePeer::read_request(fd) || !FakePeer::write_all(fd, c.head)) return;
      const std::string chunk(1 << 16, ' ');
      const std::string framed =
          c.head.find("chunked") != std::string::npos ? "10000\r\n" + chunk + "\r\n" : chunk;
      while (FakePeer::write_all(fd, framed)) {
      }
    });
    Child server(TOLVEX_BINARY, mcp_options(peer.base_url(), 60s));
    const std::string failed = call(server, whoami_call);
    EXPECT_EQ(failed,
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"error: GET /v1/me )"
              R"(failed: the answer is larger than 64 MiB","type":"text"}],"isError":true}})")
        << c.name;
    EXPECT_EQ(call(server, ping), R"({"id":3,"jsonrpc":"2.0","result":{}})") << c.name;
    // The limit bounds memory too: a few times 64 MiB, not what the peer would send.
    const std::optional<long> peak = peak_memory_kib(server.pid());
    ASSERT_TRUE(peak) << c.name;
    EXPECT_LT(*peak, 320 << 10) << c.name;
  }
}

TEST(Faults, AnswerAtTheLimitIsRead) {
  // 64 MiB less a little, one JSON string: read whole and handed to the caller.
  FakePeer peer([](int fd) {
    const std::size_t size = (64u << 20) - 16;
    if (!FakePeer::read_request(fd)) return;
    FakePeer::write_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(size) +
                                "\r\n\r\n\"" + std::string(size - 2, 'a') + "\"");
  });
  const auto result = run_tolvex({"whoami"}, {{"TOLVEX_API_URL", peer.base_url()},
                                              {"TOLVEX_API_TOKEN", default_workspace_token()}});
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
  EXPECT_EQ(result.out.size(), (64u << 20) - 16 + 1);
}

TEST(Faults, NonBlockingStandardStreamsLoseNothing) {
  // A host may hand over non-blocking pipes; 300 catalogues (1.5 MB) overflow the pipe many
  // times while the test reads slowly.
  StandIn service;
  RunOptions options = mcp_options(service.base_url(), 60s);
  options.nonblocking_stdio = true;
  Child server(TOLVEX_BINARY, options);
  constexpr int count = 300;
  std::string lines;
  for (int id = 0; id < count; ++id) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/list"})"
             "\n";
  }
  server.write(lines);
  std::this_thread::sleep_for(200ms);
  std::string first;
  for (int id = 0; id < count; ++id) {
    const auto frame = server.read_line(10s);
    ASSERT_TRUE(frame) << "frame " << id;
    ASSERT_TRUE(frame->starts_with(R"({"id":)" + std::to_string(id) + ",")) << id;
    if (id == 0) first = frame->substr(frame->find(','));
    EXPECT_EQ(frame->substr(frame->find(',')), first) << "frame " << id << " was cut";
  }
  const RunResult rest = server.wait();
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(rest.out, "");
}

TEST(Faults, UserInfoInTheApiUrlIsNeverShown) {
  const auto result = run_tolvex({"mcp"}, {{"TOLVEX_API_URL", "http://user:s3cret@127.0.0.1:9/api"},
                                           {"TOLVEX_API_TOKEN", default_workspace_token()}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "tolvex mcp: serving Tolvex tools over stdio (api: http://***@127.0.0.1:9/api)\n");
}

}  // namespace
}  // namespace tolvex::testing
