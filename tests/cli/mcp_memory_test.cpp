// Every command's memory stays within one ceiling whatever arrives, on standard input or from the
// service, and running out of memory ends one request, never the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_peer.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// The one ceiling every command keeps: 32 MiB, plus 4 times the longest request line, 6 times the
// largest answer body and 200 bytes for each JSON value held, and never above 320 MiB.
std::size_t ceiling(std::size_t longest_line, std::size_t largest_answer, std::size_t values) {
  // No more are ever held than one answer and one request line may hold.
  values = std::min<std::size_t>(values, json::default_max_values + 65'536);
  return std::min(32 * mib + 4 * longest_line + 6 * largest_answer + 200 * values, 320 * mib);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A log_activity call whose payload is an array of `count` empty objects: 3 bytes of text each,
// some 100 bytes each once parsed.
std::string tiny_values_call(int id, std::size_t count) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"log_activity","arguments":)"
                     R"({"event_type":"e","payload":[)";
  line += repeated("{},", count);
  line.back() = ']';
  return line + "}}}\n";
}

std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0, begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    longest = std::max(longest, end - begin);
  }
  return longest;
}

TEST(McpMemory, PeakStaysWithinTheBudgetWhateverArrives) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  const struct {
    const char* name;
    std::string input;  // sent while a tool call waits for a slow service
  } cases[] = {
      {"a million one-byte lines", repeated("x\n", 1'000'000)},
      {"many small valid requests", repeated(ping(5), 200'000)},
      {"a line of tiny values past the value budget", tiny_values_call(6, 400'000)},
      {"a line of tiny values just within it", tiny_values_call(6, 65'000)},
      {"a line near 64 MiB full of tiny values", tiny_values_call(6, 21'000'000)},
  };
  for (const auto& c : cases) {
    StandIn service;
    // About 3 s for the first call, so that all of the input arrives while it waits.
    service.script(
        "GET", "/v1/me",
        Answer::slow(Answer::json(200, {{"actor", "slow"}}), std::chrono::milliseconds(30)));
    Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 120s));
    server.write(tool_call_line(1, "whoami", nlohmann::json::object()));
    ASSERT_TRUE(service.wait_for_requests(1, 10s)) << c.name;
    server.write(c.input + ping(2));
    const auto out = server.read_through(pong(2), 120s);
    ASSERT_TRUE(out) << c.name;
    const std::size_t peak_kib =
        static_cast<std::size_t>(peak_memory_kib(server.pid()).value_or(0));
    EXPECT_TRUE(out->starts_with(R"({"id":1,)")) << c.name;
    const RunResult rest = server.wait();
    EXPECT_EQ(rest.status, 0) << c.name << ": " << rest.err;

    if (peak_kib == 0) GTEST_SKIP() << "no peak memory to be read here";
    const std::size_t longest = std::max(longest_line(c.input), kib);
    // Its answer is tiny, and the values held are left out: this holds within less.
    const std::size_t budget = ceiling(longest, 0, 0);
    EXPECT_LE(peak_kib * kib, budget) << c.name << ": peak " << peak_kib / kib
                                      << " MiB, longest line " << longest / kib << " KiB";
  }
}

constexpr std::string_view stateless_meta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// 126 levels of arrays around 250,000 empty ones, within the values an answer may hold: 750 kB
// of text, some 64 MB once indented.
std::string nested_answer() {
  constexpr std::size_t levels = 126;
  std::string body(levels, '[');
  body += repeated("[],", 250'000);
  body.pop_back();
  body.append(levels, ']');
  return body;
}
constexpr std::size_t nested_answer_values = 250'000 + 126;

// 123 levels of arrays around 65,000 empty ones: a request within the value budget whose echo is
// just under 16 MiB once indented.
nlohmann::json nested_payload() {
  nlohmann::json payload = nlohmann::json::array();
  for (int i = 0; i < 65'000; ++i) payload.push_back(nlohmann::json::array());
  for (int level = 0; level < 122; ++level) payload = nlohmann::json::array({std::move(payload)});
  return payload;
}

// An array of `count` strings of 64 letters: 67 MB, just within the most an answer may be.
std::string strings_answer(std::size_t count) {
  std::string body = "[";
  body += repeated("\"" + std::string(64, 'v') + "\",", count);
  body.back() = ']';
  return body;
}

// `count` one-key objects, nested 125 deep in runs inside one array: 5 bytes of text each, and
// the costliest value there is once parsed (a tree node and a map of their own).
std::string nested_objects_answer(std::size_t count) {
  constexpr std::size_t depth = 125;
  const std::string run = repeated(R"({"a":)", depth) + "0" + std::string(depth, '}');
  std::string body = "[";
  body += repeated(run + ",", count / depth);
  body.back() = ']';
  return body;
}

// One JSON object of exactly 64 MiB, the most an answer may be.
std::string flat_answer() {
  const std::string_view head = R"({"actor":")", tail = R"("})";
  return std::string(head) + std::string(64 * mib - head.size() - tail.size(), 'a') +
         std::string(tail);
}

Answer json_answer(std::string body) {
  Answer answer;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

TEST(McpMemory, EveryShapeOfLineOrAnswerStaysWithinTheCeiling) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  constexpr std::size_t long_text = 60 * mib;
  const std::string slashes(long_text, '/');
  const std::string letters(long_text, 'x');
  const struct {
    const char* name;
    std::string line;
    std::string answer;        // served for GET /v1/me, when not empty
    std::size_t answer_bytes;  // the largest answer body the service gives
    std::size_t values;        // JSON values in the request and the answer
    const char* reply_starts;  // how the reply to the line begins
  } cases[] = {
      {"get_task of a long task_id of '/'", tool_call_line(1, "get_task", {{"task_id", slashes}}),
       "", 0, 8, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"error: )"},
      {"an unknown long method", R"({"jsonrpc":"2.0","id":1,"method":")" + letters + R"("})" + "\n",
       "", 0, 4, R"({"error":{"code":-32601,"message":"method not found: xxx)"},
      {"an unknown long tool", tool_call_line(1, letters, nlohmann::json::object()), "", 0, 8,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"error: unknown tool: xxx)"},
      {"an unknown long tool (2026-07-28)",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + letters + R"(",)" +
           std::string(stateless_meta) + "}}\n",
       "", 0, 10, R"({"error":{"code":-32602,"message":"unknown tool: xxx)"},
      {"initialize echoing a long protocolVersion",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + letters +
           R"("}})" + "\n",
       "", 0, 8, R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":)"},
      {"a long protocolVersion refused and echoed (2026-07-28)",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)"
       R"({"io.modelcontextprotocol/protocolVersion":")" +
           letters + R"("}}})" + "\n",
       "", 0, 8, R"({"error":{"code":-32022,"data":{"requested":"xxx)"},
      {"a ping with a long id",
       R"({"jsonrpc":"2.0","id":")" + letters + R"(","method":"ping"})" + "\n", "", 0, 4,
       R"({"id":"xxx)"},
      {"log_activity of '\\\"' escapes echoed back",
       tool_call_line(1, "log_activity",
                      {{"event_type", "e"}, {"payload", std::string(long_text / 2, '"')}}),
       "", long_text + 256, 16,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"data\":{\"event_id\":)"},
      {"log_activity of 65,000 arrays 123 deep echoed back, 16 MB indented",
       tool_call_line(1, "log_activity", {{"event_type", "e"}, {"payload", nested_payload()}}), "",
       200 * kib, 2 * (65'000 + 123) + 16,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"data\": {\n)"},
      {"an answer nesting 250,000 arrays", tool_call_line(1, "whoami", nlohmann::json::object()),
       nested_answer(), mib, nested_answer_values + 8,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[[[[)"},
      {"a flat answer of 64 MiB", tool_call_line(1, "whoami", nlohmann::json::object()),
       flat_answer(), 64 * mib, 8,
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"actor\":\"aaa)"},
      {"an answer of a million strings, 67 MB",
       tool_call_line(1, "whoami", nlohmann::json::object()), strings_answer(1'000'000), 67'000'001,
       1'000'009, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")"},
      {"an answer of a million nested one-key objects",
       tool_call_line(1, "whoami", nlohmann::json::object()), nested_objects_answer(1'000'000),
       6 * mib, 1'000'009, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")"},
  };
  for (const auto& c : cases) {
    StandIn service;
    if (!c.answer.empty()) service.script("GET", "/v1/me", json_answer(c.answer));
    Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 120s));
    server.write(c.line + ping(2));
    const auto out = server.read_through(pong(2), 120s);
    ASSERT_TRUE(out) << c.name;
    const std::optional<long> peak_kib = peak_memory_kib(server.pid());
    EXPECT_TRUE(out->starts_with(c.reply_starts)) << c.name << ": " << out->substr(0, 300);
    const RunResult rest = server.wait();
    EXPECT_EQ(rest.status, 0) << c.name << ": " << rest.err;

    if (!peak_kib) GTEST_SKIP() << "no peak memory to be read here";
    const std::size_t peak = static_cast<std::size_t>(*peak_kib) * kib;
    const std::size_t limit = ceiling(c.line.size(), c.answer_bytes, c.values);
    std::cout << c.name << ": peak " << peak / mib << " MiB, ceiling " << limit / mib << " MiB\n";
    EXPECT_LE(peak, limit) << c.name;
  }
}

// `tolvex whoami` writes the indented answer as it goes: byte for byte what it always printed,
// without ever holding the whole text. Its peak is read once it has begun to write and waits for
// the pipe: a program that made the whole text first has held it by then.
TEST(McpMemory, WhoamiOfAnAnswerTooLargeToHoldIndentedStaysWithinTheCeiling) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  const std::string body = nested_answer();
  StandIn service;
  service.script("GET", "/v1/me", json_answer(body));
  RunOptions options;
  options.args = {"whoami"};
  options.env = {{"TOLVEX_API_URL", service.base_url()},
                 {"TOLVEX_API_TOKEN", default_workspace_token()}};
  options.timeout = 120s;
  Child whoami(TOLVEX_BINARY, options);
  const std::optional<std::string> first = whoami.read_line(60s);
  ASSERT_EQ(first, "[");
  const std::optional<long> peak_kib = peak_memory_kib(whoami.pid());
  const RunResult result = whoami.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto parsed = json::parse(body, nested_answer_values);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE("[\n" + result.out == json::write_indented(*parsed) + "\n");

  if (!peak_kib) GTEST_SKIP() << "no peak memory to be read here";
  const std::size_t peak = static_cast<std::size_t>(*peak_kib) * kib;
  const std::size_t limit = ceiling(kib, body.size(), nested_answer_values);
  std::cout << "whoami of the nested answer: peak " << peak / mib << " MiB, ceiling " << limit / mib
            << " MiB\n";
  EXPECT_LE(peak, limit);
}

// What is held while a call waits and the answer it waits for share one budget: a ping with an id
// of 60 MiB written while the call waits, then an answer of a million values.
TEST(McpMemory, ALongLineWrittenWhileACallWaitsSharesTheBudgetWithItsAnswer) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  const std::string body = nested_objects_answer(1'000'000);
  const std::string response =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<bool> written{false};
  FakePeer service([&](int fd) {
    if (!FakePeer::read_request(fd)) return;
    // The answer waits for the long line, or for 3 s: a server that leaves the line unread
    // while the call waits cannot have taken it in by then.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!written && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    FakePeer::write_all(fd, response);
  });
  const std::string long_ping =
      R"({"jsonrpc":"2.0","id":")" + std::string(60 * mib, 'x') + R"(","method":"ping"})" + "\n";
  Child server(TOLVEX_BINARY, mcp_options(service.base_url(), 120s));
  server.write(tool_call_line(1, "whoami", nlohmann::json::object()));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (service.connections() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  server.write(long_ping + ping(2));
  written = true;
  const auto out = server.read_through(pong(2), 120s);
  ASSERT_TRUE(out);
  const std::optional<long> peak_kib = peak_memory_kib(server.pid());
  const auto lines = lines_of(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1,)")) << lines[0].substr(0, 300);
  EXPECT_TRUE(lines[1].starts_with(R"({"id":"xxx)")) << lines[1].substr(0, 300);
  const RunResult rest = server.wait();
  EXPECT_EQ(rest.status, 0) << rest.err;

  if (!peak_kib) GTEST_SKIP() << "no peak memory to be read here";
  const std::size_t peak = static_cast<std::size_t>(*peak_kib) * kib;
  const std::size_t limit = ceiling(long_ping.size(), body.size(), 1'000'009);
  std::cout << "a 60 MiB ping held while a call waits for a million values: peak " << peak / mib
            << " MiB, ceiling " << limit / mib << " MiB\n";
  EXPECT_LE(peak, limit);
}

#ifdef TOLVEX_INTERPOSE_LIBRARY
// The terminal commands keep the same ceiling: text from the service that is only shown is cut
// before it is copied or made terminal-safe, and an answer of costly values is bounded too. Their
// peak is noted by the interposer (Linux only), since they end before it could be read.
TEST(McpMemory, TerminalCommandsStayWithinTheCeiling) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  constexpr std::string_view envelope = R"({"error":{"code":"bad_request","message":""}})";
  const std::string dels(64 * mib - envelope.size(), '\x7f');
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* method;
    const char* path;
    Answer answer;
    std::size_t values;
  } cases[] = {
      {"status on a 400 of 64 MiB of DEL",
       {"status"},
       "GET",
       "/v1/sessions",
       Answer::error(400, "bad_request", dels),
       3},
      {"start on a 400 of 64 MiB of DEL",
       {"start", "work"},
       "POST",
       "/v1/sessions",
       Answer::error(400, "bad_request", dels),
       3},
      {"whoami of a million nested one-key objects",
       {"whoami"},
       "GET",
       "/v1/me",
       json_answer(nested_objects_answer(1'000'000)),
       1'000'001},
  };
  for (const auto& c : cases) {
    StandIn service;
    service.script(c.method, c.path, c.answer);
    const TempDir dir;
    const std::string peak_file = dir.path() + "/peak";
    RunOptions options;
    options.args = c.args;
    options.env = {{"TOLVEX_API_URL", service.base_url()},
                   {"TOLVEX_API_TOKEN", default_workspace_token()},
                   {"LD_PRELOAD", TOLVEX_INTERPOSE_LIBRARY},
                   {"TOLVEX_PEAK_FILE", peak_file}};
    options.timeout = 120s;
    const RunResult result = run(TOLVEX_BINARY, options);
    // One line on standard error, never the whole text.
    EXPECT_LE(result.err.size(), 8 * kib) << c.name;
    if (c.answer.status == 400) {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_TRUE(result.err.starts_with("tolvex: ^?^?^?"))
          << c.name << ": " << result.err.substr(0, 200);
    }

    // Its peak when it last wrote, once all its work was done.
    const std::string noted = read_file(peak_file);
    ASSERT_TRUE(noted.starts_with("VmHWM:")) << c.name << ": " << noted;
    const std::size_t peak = std::stoul(noted.substr(6)) * kib;
    const std::size_t limit = ceiling(kib, c.answer.body.size(), c.values);
    std::cout << c.name << ": peak " << peak / mib << " MiB, ceiling " << limit / mib << " MiB\n";
    EXPECT_LE(peak, limit) << c.name;
  }
}
#endif  // TOLVEX_INTERPOSE_LIBRARY

TEST(McpMemory, ARequestPastTheValueBudgetIsRefusedAndTheServerGoesOn) {
  StandIn service;
  const RunResult result = run(TOLVEX_BINARY, mcp_options(service.base_url(), 60s, {},
                                                          tiny_values_call(1, 65'536) + ping(2)));
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      R"({"error":{"code":-32700,"message":"parse error: more than 65536 values at line 1 column )"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << lines[0];
  EXPECT_EQ(lines[1], pong(2));
  EXPECT_TRUE(service.journal().empty());
}

// Under an address-space limit, requests that need more than is left end with an error of their
// own, and the server answers the next one.
TEST(McpMemory, RunningOutOfMemoryEndsTheRequestNotTheServer) {
  if (memory_is_sanitized) GTEST_SKIP() << "memory limits mean nothing under AddressSanitizer";
  StandIn service;
  const std::string description(40 * mib, 'd');
  RunOptions options = mcp_options(service.base_url(), 60s);
  // Too little address space for the buffer the first line needs (the reader gives back what it
  // grew for a long line, so no buffer is left over from before), plenty for starting.
  options.args = {"-c", "ulimit -v 147456 && exec \"$0\" mcp", TOLVEX_BINARY};
  options.input = tool_call_line(1, "create_task", {{"title", "t"}, {"description", description}}) +
                  tool_call_line(2, "create_task", {{"title", description + description}}) +
                  ping(3);
  const RunResult result = run("/bin/sh", options);
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty()) << result.err;
  EXPECT_EQ(lines.back(), pong(3));
  bool out_of_memory = false;
  for (const auto& line : lines) {
    out_of_memory = out_of_memory || line.find("out of memory") != std::string::npos;
  }
  EXPECT_TRUE(out_of_memory) << result.out.substr(0, 2000);
}

#ifdef TOLVEX_INTERPOSE_LIBRARY
// One allocation made to fail at a chosen point of the loop's path (the interposer counts those of
// the thread that reads standard input, from its first read): whichever it is, it ends at most
// the one request it belongs to, and every other request is answered once. First every block of
// the held-request queue (480 bytes: libstdc++'s deque of 96-byte entries, as it was), then each
// allocation in turn, until the count runs past the last one made.
TEST(McpMemory, AnAllocationThatFailsAnywhereOnTheLoopsPathEndsOneRequestAtMost) {
  if (memory_is_sanitized) GTEST_SKIP() << "the sanitizer's allocator is not the interposer's";
  StandIn service;
  std::string input = tool_call_line(1, "whoami", nlohmann::json::object());
  constexpr int last_id = 13;
  for (int id = 2; id <= last_id; ++id) input += ping(id);
  const auto run_with = [&](const char* name, long value) {
    RunOptions options = mcp_options(service.base_url(), 60s, {}, input);
    options.env.emplace_back("LD_PRELOAD", TOLVEX_INTERPOSE_MALLOC_LIBRARY);
    options.env.emplace_back(name, std::to_string(value));
    return run(TOLVEX_BINARY, options);
  };
  // Every request answered once, but for at most one, which may instead be answered without its
  // id (its line could not be read).
  const auto check = [&](const RunResult& result, const std::string& point) {
    EXPECT_EQ(result.status, 0) << point << ": " << result.err;
    std::vector<int> answers(last_id + 1, 0);
    int without_id = 0;
    for (const auto& line : lines_of(result.out)) {
      const auto frame = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(frame.is_object()) << point << ": " << line;
      if (frame["id"].is_null()) {
        ++without_id;
      } else if (frame["id"].is_number_integer() && frame["id"] >= 1 && frame["id"] <= last_id) {
        ++answers[frame["id"].get<int>()];
      } else {
        ADD_FAILURE() << point << ": " << line;
      }
      if (frame.contains("error")) {
        EXPECT_EQ(frame["error"]["code"], -32603) << point << ": " << line;
      }
    }
    int unanswered = 0;
    for (int id = 1; id <= last_id; ++id) {
      EXPECT_LE(answers[id], 1) << point << ": id " << id;
      unanswered += answers[id] == 0 ? 1 : 0;
    }
    EXPECT_LE(unanswered, 1) << point << ": " << result.out;
    EXPECT_LE(without_id, unanswered) << point << ": " << result.out;
  };
  const RunResult queue = run_with("TOLVEX_FAULT_MALLOC_SIZE", 480);
  check(queue, "every allocation of 480 bytes");
  constexpr std::string_view injected = "tolvex-fault: malloc failed";
  for (long nth = 1;; ++nth) {
    const RunResult result = run_with("TOLVEX_FAULT_MALLOC_FAILS", nth);
    if (result.err.find(injected) == std::string::npos) {
      EXPECT_GT(nth, 10) << "the fault never struck";
      break;
    }
    check(result, "allocation " + std::to_string(nth));
    if (HasFailure()) break;
  }
}
#endif  // TOLVEX_INTERPOSE_LIBRARY

}  // namespace
}  // namespace tolvex::testing
