#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/server.hpp"

namespace tolvex::mcp {
namespace {

// Answers every request with `answer` and remembers the paths asked for.
struct CannedApi {
  Result<api::Outcome> get(std::string_view path) const { return note(path); }
  Result<api::Outcome> post(std::string_view path, json::Value) const { return note(path); }
  Result<api::Outcome> patch(std::string_view path, json::Value) const { return note(path); }

  Result<api::Outcome> answer = api::Outcome{true, json::Value::object()};
  mutable std::vector<std::string> paths;

 private:
  Result<api::Outcome> note(std::string_view path) const {
    paths.emplace_back(path);
    return answer;
  }
};

// The frame written for a line ("" when none), or "failed: <message>".
std::string frame_for(std::string_view line, const CannedApi& api = {}) {
  const auto frame = handle_line(api, line);
  if (!frame) return "failed: " + frame.error().to_string();
  return *frame ? json::write_compact(**frame) : "";
}

TEST(McpServer, AnswersEachLine) {
  const struct {
    std::string line;
    std::string frame;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2024-11-05","serverInfo":{"name":"tolvex","version":"0.2.0"}}})"},
      {R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2025-06-18","serverInfo":{"name":"tolvex","version":"0.2.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20241105}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2025-06-18","serverInfo":{"name":"tolvex","version":"0.2.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("","serverInfo":{"name":"tolvex","version":"0.2.0"}}})"},
      {R"({"id":1,"method":"initialize","params":["2024-11-05"]})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2025-06-18","serverInfo":{"name":"tolvex","version":"0.2.0"}}})"},

      // Ids of every type come back as they were; "jsonrpc" is never looked at.
      {R"({"id":"a\nb","method":"ping","jsonrpc":"1.0"})",
       R"({"id":"a\nb","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"k":[1,2.5]},"method":"ping"})",
       R"({"id":{"k":[1,2.5]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[],"method":"ping"})", R"({"id":[],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-1.5,"method":"ping"})", R"({"id":-1.5,"jsonrpc":"2.0","result":{}})"},

      // Methods not handled, compared exactly.
      {R"({"id":4})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":7})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":4,)"
       R"("jsonrpc":"2.0"})"},

      // Nothing is written for notifications, null ids, non-objects and blank lines.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"([{"id":1,"method":"ping"}])", ""},
      {R"(42)", ""},
      {"", ""},
      {" \t\r", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},  // U+3000 and U+00A0

      // Surrounding white space and a final CR do not matter.
      {" \t{\"id\":2,\"method\":\"ping\"}\xE2\x80\xA8 \r",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},

      // Parse errors carry the reader's description and position in the trimmed line.
      {"x",
       R"({"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"},)"
       R"("id":null,"jsonrpc":"2.0"})"},
      {R"(  {"id":1} {"id":2})",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 10"},)"
       R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping")",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 )"
       R"(column 23"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(128, '[') + std::string(128, ']'),
       R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 )"
       R"(column 128"},"id":null,"jsonrpc":"2.0"})"},

      {"\xFF", "failed: stream did not contain valid UTF-8"},
      {"{\"id\":1,\"method\":\"ping\",\"x\":\"\xC3\"}",
       "failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_for(c.line), c.frame) << c.line;
}

TEST(McpServer, ListsTheCatalogueWhateverTheParams) {
  const std::string expected = json::write_compact(rpc_result(9, {{"tools", tool_definitions()}}));
  EXPECT_EQ(frame_for(R"({"id":9,"method":"tools/list"})"), expected);
  EXPECT_EQ(frame_for(R"({"id":9,"method":"tools/list","params":{"cursor":"abc"}})"), expected);
}

TEST(McpServer, ToolResults) {
  const struct {
    const char* line;
    Result<api::Outcome> answer;
    const char* frame;
    std::vector<std::string> paths;
  } cases[] = {
      {R"({"id":1,"method":"tools/call","params":{"name":"whoami"}})",
       api::Outcome{true, json::Value{{"b", {1, json::Value::object()}}, {"a", "x"}}},
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\": \"x\",\n  \"b\": [\n    )"
       R"(1,\n    {}\n  ]\n}","type":"text"}],"isError":false}})",
       {"/v1/me"}},
      {R"({"id":2,"method":"tools/call","params":{"name":"get_task","arguments":{"task_id":"t"}}})",
       api::Outcome{false, "gone"},
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"gone\"","type":"text"}],)"
       R"("isError":true}})",
       {"/v1/tasks/t"}},
      {R"({"id":3,"method":"tools/call","params":{"name":"whoami"}})",
       api::Outcome{true, nullptr},
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}],"isError":false}})",
       {"/v1/me"}},
      {R"({"id":4,"method":"tools/call","params":{"name":"whoami"}})",
       std::unexpected(Error("Couldn't connect").context("GET /v1/me failed")),
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"error: GET /v1/me failed: )"
       R"(Couldn't connect","type":"text"}],"isError":true}})",
       {"/v1/me"}},
      // A tool's own failure is a tool result too, and sends nothing.
      {R"({"id":5,"method":"tools/call","params":{"name":"nope"}})",
       api::Outcome{},
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"error: unknown tool: nope",)"
       R"("type":"text"}],"isError":true}})",
       {}},
      {R"({"id":6,"method":"tools/call"})",
       api::Outcome{},
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"error: unknown tool: ",)"
       R"("type":"text"}],"isError":true}})",
       {}},
      // Arguments given as null stay null, so every argument reads as missing.
      {R"({"id":7,"method":"tools/call","params":{"name":"get_task","arguments":null}})",
       api::Outcome{},
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"error: task_id is required",)"
       R"("type":"text"}],"isError":true}})",
       {}},
      // Without an id a call is never made.
      {R"({"method":"tools/call","params":{"name":"whoami"}})", api::Outcome{}, "", {}},
      {R"({"id":null,"method":"tools/call","params":{"name":"whoami"}})", api::Outcome{}, "", {}},
  };
  for (const auto& c : cases) {
    CannedApi api;
    api.answer = c.answer;
    EXPECT_EQ(frame_for(c.line, api), c.frame) << c.line;
    EXPECT_EQ(api.paths, c.paths) << c.line;
  }
}

}  // namespace
}  // namespace tolvex::mcp
