#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "login/callback.hpp"

namespace tolvex::login {
namespace {

TEST(CallbackCode, TakesTheFirstCodePieceOfACallbackTarget) {
  const struct {
    std::string line;
    std::optional<std::string> code;
  } cases[] = {
      {"GET /callback?code=abc_DEF-123 HTTP/1.1\r\n", "abc_DEF-123"},
      {"POST /callback?code=x HTTP/1.1\r\n", "x"},
      {"GET /callback?state=1&code=abc&code=zzz HTTP/1.1\r\n", "abc"},
      {"GET /callback?code=abc", "abc"},  // the peer closed before the line feed
      {"  \t GET   /callback?code=abc\r\n", "abc"},
      // Any Unicode white space separates: U+3000 and U+00A0.
      {"GET\u3000/callback?code=abc\u00a0HTTP/1.1\n", "abc"},
      {"GET /callback?code=abc&x=%zz HTTP/1.1\n", "abc"},  // other pieces are not looked at
      {"GET /callback?code=" + std::string(20000, 'a') + " HTTP/1.1\n", std::string(20000, 'a')},

      {"GET /callback?code=bad!&code=good HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?codex=1 HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?Code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?code= HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?code=&code=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?code=a%62c HTTP/1.1\r\n", std::nullopt},  // no percent-decoding
      {"GET /callback?code=a.b HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?code=a+b HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?code=abc#x HTTP/1.1\r\n", std::nullopt},
      {"GET /callback?state=1 HTTP/1.1\r\n", std::nullopt},
      {"GET /callback? HTTP/1.1\r\n", std::nullopt},
      {"GET /callback HTTP/1.1\r\n", std::nullopt},
      {"GET /callbackcode=abc HTTP/1.1\r\n", std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
      {"GET http://127.0.0.1/callback?code=abc HTTP/1.1\r\n", std::nullopt},
      {"/callback?code=abc\r\n", std::nullopt},         // the target is the second piece
      {"GET\u200b/callback?code=abc\n", std::nullopt},  // U+200B is not white space
      {"", std::nullopt},
      {"\r\n", std::nullopt},
      // Bytes that are not UTF-8 never separate pieces.
      {"GET\xa0/callback?code=abc\n", std::nullopt},
      {"GET /callback?code=ab\xc3 HTTP/1.1\n", std::nullopt},
      // Nor do they hide the white space after them.
      {"GET\xe8 /callback?code=abc HTTP/1.1\r\n", "abc"},
      {"X\xe2\x80 Y /callback?code=abc\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callback_code(c.line), c.code) << c.line;
  }
}

TEST(CallbackAnswer, IsTheSignedInPageOrNotFound) {
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>Tolvex</title><body "
      "style=\"font-family:system-ui;display:grid;place-items:center;height:100vh;margin:0\"><div "
      "style=\"text-align:center\"><h1>You're signed in</h1><p>Return to your terminal — you can "
      "close this tab.</p></div>";
  ASSERT_EQ(page.size(), 268u);
  EXPECT_EQ(callback_answer(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "268\r\nConnection: close\r\n\r\n" +
                page);
  EXPECT_EQ(callback_answer(false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "9\r\nConnection: close\r\n\r\nnot found");
}

}  // namespace
}  // namespace tolvex::login
