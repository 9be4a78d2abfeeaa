#pragma once
#include "json/reader.hpp"

namespace tolvex::mcp {

// Drops the members of an object whose value is null, so that an argument the agent left out and
// one it sent as null reach the service alike. Only the object's own members are looked at; any
// other value comes back unchanged.
json::Value compact(json::Value value);

}  // namespace tolvex::mcp
