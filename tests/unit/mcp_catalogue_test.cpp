#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/writer.hpp"
#include "mcp/catalogue.hpp"

namespace tolvex::mcp {
namespace {

const json::Value* find_tool(std::string_view name) {
  for (const auto& tool : tool_definitions()) {
    if (tool.at("name") == name) return &tool;
  }
  return nullptr;
}

TEST(McpCatalogue, NamesDescriptionsAndArgumentsInCatalogueOrder) {
  const struct {
    const char* name;
    std::size_t description_bytes;
    const char* required;    // compact, or "" when the key must be absent
    const char* properties;  // argument names in wire (sorted) order
  } expected[] = {
      {"whoami", 122, "", ""},
      {"start_session", 189, R"(["intent"])",
       "external_id goal_id intent plate project_id task_id"},
      {"close_session", 90, R"(["session_id"])", "session_id summary"},
      {"report_usage", 230, R"(["model"])",
       "cache_read_tokens cache_write_tokens external_id input_tokens model output_tokens "
       "provider session_id"},
      {"list_my_plate", 214, "", "local_date"},
      {"get_task", 126, R"(["task_id"])", "task_id"},
      {"update_task_status", 114, R"(["task_id","status"])", "status task_id"},
      {"create_task", 159, R"(["title"])",
       "description goal_id idempotency_key priority project_id title"},
      {"log_activity", 172, R"(["event_type"])", "event_type external_id payload"},
  };
  const json::Value& tools = tool_definitions();
  ASSERT_TRUE(tools.is_array());
  ASSERT_EQ(tools.size(), std::size(expected));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& tool = tools[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(tool.at("name"), want.name);
    EXPECT_EQ(tool.at("description").get_ref<const std::string&>().size(), want.description_bytes);
    const auto& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.contains("required") ? json::write_compact(schema.at("required")) : "",
              want.required);
    std::string names;
    for (const auto& [name, property] : schema.at("properties").items()) {
      names += (names.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(names, want.properties);
  }
}

TEST(McpCatalogue, SchemasUseOnlyTheAgreedKeys) {
  const std::set<std::string> entry_keys{"description", "inputSchema", "name"};
  const std::set<std::string> types{"string", "integer", "boolean", "object"};
  for (const auto& tool : tool_definitions()) {
    SCOPED_TRACE(tool.at("name").get<std::string>());
    std::set<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.insert(key);
    EXPECT_EQ(keys, entry_keys);

    const auto& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_TRUE(schema.at("properties").is_object());
    EXPECT_EQ(schema.size(), schema.contains("required") ? 4u : 3u);

    for (const auto& [name, property] : schema.at("properties").items()) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(property.at("type").is_string());
      EXPECT_TRUE(types.contains(property.at("type").get<std::string>()));
      if (property.at("type") == "integer") {
        // The token counts: a minimum written as the integer 0, and no description.
        EXPECT_TRUE(property.at("minimum").is_number_unsigned());
        EXPECT_EQ(json::write_compact(property), R"({"minimum":0,"type":"integer"})");
      } else {
        EXPECT_TRUE(property.at("description").is_string());
        EXPECT_EQ(property.size(), 2u);
      }
    }
  }
}

TEST(McpCatalogue, TrickyEntriesOnTheWire) {
  // Sorted keys put the description first and the name last.
  const std::string whoami = json::write_compact(*find_tool("whoami"));
  EXPECT_EQ(whoami,
            R"({"description":"Identify the Tolvex actor and workspace this agent's token belongs )"
            R"(to. Call once at session start to confirm connectivity.","inputSchema":)"
            R"({"additionalProperties":false,"properties":{},"type":"object"},"name":"whoami"})");

  const auto& create = find_tool("create_task")->at("inputSchema").at("properties");
  EXPECT_EQ(create.at("description").at("description"), "Optional details/context");
  EXPECT_EQ(create.at("priority").at("description"), "urgent | high | medium | low | none");

  EXPECT_EQ(
      json::write_compact(
          find_tool("log_activity")->at("inputSchema").at("properties").at("payload")),
      R"j({"description":"Small metadata object (no document bodies, no secrets)","type":"object"})j");
  EXPECT_EQ(find_tool("start_session")->at("inputSchema").at("properties").at("plate").at("type"),
            "boolean");

  // The em dashes are U+2014, not hyphens.
  EXPECT_NE(find_tool("start_session")
                ->at("description")
                .get<std::string>()
                .find("session_id \xE2\x80\x94 keep it"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvex::mcp
