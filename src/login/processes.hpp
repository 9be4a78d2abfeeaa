#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

// The two programs the sign-in runs: the desktop's URL opener and `hostname`.
namespace tolvex::login {

// Whether `url` is one to hand to the browser: its scheme is http or https, in any letter case.
// For anything else the desktop's opener would open a file or start a program.
inline bool is_web_address(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// Shows `url`, a web address that holds only what a URL may (percent::encode_url), in the user's
// browser: through `open` (macOS) or `xdg-open` (elsewhere), found on PATH, or the shell's
// association (Windows). Does not wait for it, leaves no zombie, and says nothing when it cannot
// be started.
void open_in_browser(const std::string& url);

// The trimmed output of `hostname`; nullopt when it cannot run, prints text that is not UTF-8, or
// prints only white space.
std::optional<std::string> host_name();

}  // namespace tolvex::login
