#pragma once
#include <optional>
#include <string>

// The two programs the sign-in runs: the desktop's URL opener and `hostname`.
namespace tolvex::login {

// Shows `url` in the user's browser through `open` (macOS) or `xdg-open` (elsewhere), found on
// PATH. Does not wait for it, leaves no zombie, and says nothing when it cannot be started.
void open_in_browser(const std::string& url);

// The trimmed output of `hostname`; nullopt when it cannot run, prints text that is not UTF-8, or
// prints only white space.
std::optional<std::string> host_name();

}  // namespace tolvex::login
