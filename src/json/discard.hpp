#pragma once
// Letting go of a value without allocating. nlohmann's own destruction first moves the children
// of a container into a vector it allocates, and a destructor that runs out of memory ends the
// process (it cannot throw): so where running out of memory must end one request only, a value
// is emptied from its leaves up before it is destroyed.
#include "json/reader.hpp"

namespace tolvex::json {

// Leaves `value` null. Recurses as deep as the value nests: 127 levels for anything read.
inline void discard(Value& value) noexcept {
  if (auto* elements = value.get_ptr<Value::array_t*>()) {
    for (Value& element : *elements) discard(element);
    elements->clear();
  } else if (auto* members = value.get_ptr<Value::object_t*>()) {
    for (auto& member : *members) discard(member.second);
    members->clear();
  }
  value = nullptr;
}

// Discards a value when the scope it was made in ends, however it ends.
class Discarding {
 public:
  explicit Discarding(Value& value) : value_(value) {}
  Discarding(const Discarding&) = delete;
  Discarding& operator=(const Discarding&) = delete;
  ~Discarding() { discard(value_); }

 private:
  Value& value_;
};

}  // namespace tolvex::json
