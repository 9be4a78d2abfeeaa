#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "mcp/compact.hpp"

namespace tolvex::mcp {
namespace {

TEST(McpCompact, DropsOnlyTheObjectsOwnNullMembers) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({})", R"({})"},
      {R"({"a":null,"b":null})", R"({})"},
      {R"({"title":"T","priority":null})", R"({"title":"T"})"},
      {R"({"f":false,"z":0,"s":"","a":[],"o":{}})", R"({"a":[],"f":false,"o":{},"s":"","z":0})"},
      {R"({"nested":{"x":null},"list":[null],"gone":null})",
       R"({"list":[null],"nested":{"x":null}})"},
      // Anything but an object comes back as it was.
      {R"(null)", R"(null)"},
      {R"(true)", R"(true)"},
      {R"(-1.5)", R"(-1.5)"},
      {R"("text")", R"("text")"},
      {R"([null,{"a":null}])", R"([null,{"a":null}])"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(json::write_compact(compact(std::move(*value))), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tolvex::mcp
