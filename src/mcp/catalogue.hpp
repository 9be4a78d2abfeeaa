#pragma once
#include "json/reader.hpp"

namespace tolvex::mcp {

// The nine tools announced to agents, in catalogue order: name, description and input schema of
// each. The same value on every call; built once.
const json::Value& tool_definitions();

}  // namespace tolvex::mcp
