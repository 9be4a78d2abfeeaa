#include "mcp/compact.hpp"

#include <map>

namespace tolvex::mcp {

json::Value compact(json::Value value) {
  if (!value.is_object()) return value;
  std::erase_if(value.get_ref<json::Value::object_t&>(),
                [](const auto& member) { return member.second.is_null(); });
  return value;
}

}  // namespace tolvex::mcp
