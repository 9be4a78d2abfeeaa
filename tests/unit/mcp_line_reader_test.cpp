#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "mcp/line_reader.hpp"

namespace tolvex::mcp {
namespace {

// Every line the reader yields from what the writer sends in `chunks`, joined by '|'; a dropped
// line shows as "<too long>".
std::string read_all(const std::vector<std::string>& chunks, std::size_t max_line = max_line_bytes,
                     bool nonblocking = false) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  FileDescriptor read_end(fds[0]);
  if (nonblocking) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::thread writer([chunks, nonblocking, fd = FileDescriptor(fds[1])] {
    for (const auto& chunk : chunks) {
      // Pauses make the non-blocking reader find the pipe empty.
      if (nonblocking) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        return;
    }
  });
  LineReader reader(read_end.get(), max_line);
  std::string out;
  while (true) {
    auto line = reader.next();
    if (!line) {
      out += "failed: " + line.error().to_string();
      break;
    }
    if (!*line) break;
    out += ((*line)->too_long ? std::string("<too long>") : std::string((*line)->text)) + "|";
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

TEST(McpLineReader, LinesPastTheLimitAreDroppedWhole) {
  const struct {
    std::vector<std::string> chunks;
    std::string lines;
  } cases[] = {
      {{"12345\n"}, "12345|"},  // exactly the limit
      {{"123456\nok\n"}, "<too long>|ok|"},
      {{"1234", "5678", "9abc", "\nok"}, "<too long>|ok|"},
      {{"a\n1234567"}, "a|<too long>|"},  // cut off by the end of input
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.chunks, 5), c.lines);
  // Memory stays at the limit, not at the line: 64 MiB arrive for a 1 KiB limit.
  std::vector<std::string> flood(1024, std::string(64 * 1024, 'x'));
  flood.push_back("\nafter\n");
  EXPECT_EQ(read_all(flood, 1024), "<too long>|after|");
}

TEST(McpLineReader, NonBlockingInputIsWaitedFor) {
  // A host may hand over a non-blocking pipe; an empty read then is no failure.
  EXPECT_EQ(read_all({"a", "b\nc", "\n"}, max_line_bytes, true), "ab|c|");
}

TEST(McpLineReader, ReadFailure) {
  LineReader reader(-1);
  const auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().to_string(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace tolvex::mcp
