#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "mcp/line_reader.hpp"

namespace tolvex::mcp {
namespace {

// Every line the reader yields from what the writer sends in `chunks`, joined by '|'.
std::string read_all(const std::vector<std::string>& chunks) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  FileDescriptor read_end(fds[0]);
  std::thread writer([chunks, fd = FileDescriptor(fds[1])] {
    for (const auto& chunk : chunks) {
      if (::write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        return;
    }
  });
  LineReader reader(read_end.get());
  std::string out;
  while (true) {
    auto line = reader.next();
    if (!line) {
      out += "failed: " + line.error().to_string();
      break;
    }
    if (!*line) break;
    out += std::string(**line) + "|";
  }
  writer.join();
  return out;
}

TEST(McpLineReader, SplitsOnNewlinesOnly) {
  const struct {
    std::vector<std::string> chunks;
    std::string lines;
  } cases[] = {
      {{}, ""},
      {{"a\n"}, "a|"},
      {{"a\nb"}, "a|b|"},  // the bytes after the last newline are a line too
      {{"\n\n"}, "||"},
      {{"a\r\n", "b\r"}, "a\r|b\r|"},
      {{"ab", "c", "\nd", "e\n"}, "abc|de|"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.chunks), c.lines);
  EXPECT_EQ(read_all({std::string("x\0y\n", 4)}), std::string("x\0y|", 4));
}

TEST(McpLineReader, LinesOfAnyLength) {
  // Longer than the first buffer, arriving in pieces that straddle the line ends.
  const std::string big(1'000'000, 'a');
  const std::string input = "s\n" + big + "\n" + big + "b\nt";
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < input.size(); i += 70'001) chunks.push_back(input.substr(i, 70'001));
  EXPECT_EQ(read_all(chunks), "s|" + big + "|" + big + "b|t|");
}

TEST(McpLineReader, ReadFailure) {
  LineReader reader(-1);
  const auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().to_string(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace tolvex::mcp
