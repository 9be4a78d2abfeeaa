#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace tolvex::api {

// $HOME/.config/tolvex/credentials. Reads HOME and nothing else; creates nothing.
Result<std::string> credentials_path();

// The stored credentials as one JSON value, or null when there are none that can be read.
json::Value load_credentials();
// The same, from the file's content: null unless it is UTF-8 holding exactly one JSON value.
json::Value parse_credentials(std::string_view content);

// Writes {"token":…,"api_url":…} and a line feed, readable by the owner only.
Status save_credentials(std::string_view token, std::string_view api_url);

// `tolvex logout`: removes the credentials file.
Status run_logout();

}  // namespace tolvex::api
