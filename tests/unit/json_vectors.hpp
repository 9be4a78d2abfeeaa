#pragma once
// Reading the JSON reference vectors in tests/data (the cell notation is in their README).
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tolvex::json::vectors {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Cell notation of the vector files: \\ \t \n and \xHH; everything else stands for itself.
inline std::string decode_cell(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\\' || i + 1 == cell.size()) {
      out += cell[i];
      continue;
    }
    const char next = cell[++i];
    if (next == 't') {
      out += '\t';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 'x' && i + 2 < cell.size()) {
      out += static_cast<char>(std::stoi(std::string(cell.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += next;  // "\\"
    }
  }
  return out;
}

}  // namespace tolvex::json::vectors
