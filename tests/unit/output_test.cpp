#include "core/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

namespace tolvex {
namespace {

// Two pieces go out as one run of bytes, whole and in order, also where the stream takes them a
// little at a time.
TEST(Output, TwoPiecesArriveWholeThroughANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string first(300'000, 'f'), second(200'001, 's');
  first[0] = '<';
  second.back() = '>';
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(output::write_all(fds[1], first, second));
  EXPECT_TRUE(output::write_all(fds[1], "", "\n"));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == first + second + "\n");
}

// A console is written in pieces that each convert to UTF-16 whole: no piece ends inside a
// character, whatever the limit, and none is held back far short of it.
TEST(Output, PiecesEndAtCharacterBoundaries) {
  const std::string text = "a\u00e9\u20ac\U0001F600b\U0001F600\u20ac\u00e9cd";
  for (std::size_t limit = 1; limit <= text.size() + 1; ++limit) {
    const std::size_t length = output::piece_length(text, limit);
    SCOPED_TRACE(limit);
    EXPECT_LE(length, limit);
    EXPECT_GE(length + 3, std::min(limit, text.size()));
    EXPECT_GT(length, 0u);
    if (length < text.size()) {
      EXPECT_NE(static_cast<unsigned char>(text[length]) & 0xC0, 0x80) << length;
    }
  }
  struct Case {
    std::string_view bytes;
    std::size_t limit, length;
  };
  const Case cases[] = {
      {"abc", 5, 3},
      {"a\xF0\x9F\x98\x80", 4, 1},  // a four-byte character (a surrogate pair) kept whole
      {"a\xF0\x9F\x98\x80", 5, 5},
      // Bytes that are no character are cut where the limit falls, never held back for ever.
      {"\x80\x80\x80\x80\x80", 3, 3},
      {"a\x80\x80\x80\x80"
       "b",
       4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output::piece_length(c.bytes, c.limit), c.length) << c.bytes.size() << " " << c.limit;
  }
}

}  // namespace
}  // namespace tolvex
