#pragma once
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "core/text.hpp"
#include "json/reader.hpp"

// Helpers shared by the fuzz targets.
namespace tolvex::fuzz {

// A broken property: abort, so that libFuzzer keeps the input as a crash.
inline void require(bool holds, std::string_view what,
                    std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property broken: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Equal in type as well as value (nlohmann's == lets 1 equal 1.0 and 0.0 equal -0.0), so that a
// number that changes kind or sign on the way through the writer is caught.
inline bool same(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::value_t::array: {
      const auto& x = *a.get_ptr<const json::Value::array_t*>();
      const auto& y = *b.get_ptr<const json::Value::array_t*>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Value::value_t::object: {
      const auto& x = *a.get_ptr<const json::Value::object_t*>();
      const auto& y = *b.get_ptr<const json::Value::object_t*>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) return false;
      }
      return true;
    }
    case json::Value::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

// Every string and key in the value is valid UTF-8.
inline bool all_utf8(const json::Value& value) {
  if (value.is_string()) return text::is_utf8(*value.get_ptr<const std::string*>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!all_utf8(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : *value.get_ptr<const json::Value::object_t*>()) {
      if (!text::is_utf8(key) || !all_utf8(member)) return false;
    }
  }
  return true;
}

}  // namespace tolvex::fuzz
