// The credentials file's content, read as ApiClient::from_env reads it when no environment
// variable overrides it: which token is sent and which base URL requests go to.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "build_config.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvex;
  using fuzz::require;
  const std::string_view content = fuzz::as_text(data, size);
  const json::Value stored = api::parse_credentials(content);

  if (!text::is_utf8(content)) {
    require(stored.is_null(), "content that is not UTF-8 holds no credentials");
  } else if (const auto parsed = json::parse(content)) {
    require(fuzz::same(stored, *parsed), "content that is one JSON value is read as that value");
  } else {
    require(stored.is_null(), "content that is not one JSON value holds no credentials");
  }
  require(fuzz::all_utf8(stored), "stored strings are UTF-8");

  // from_env's choice: the stored token when it is a string (else "not signed in"), the stored
  // api_url when it is a string (else the default), without trailing slashes.
  const std::string* token = json::string_member(&stored, "token");
  require(token == nullptr || text::is_utf8(*token), "a stored token is text for a header");
  const std::string* stored_url = json::string_member(&stored, "api_url");
  const std::string chosen = stored_url != nullptr ? *stored_url : config::default_api_url;
  const std::string base_url = api::without_trailing_slashes(chosen);
  require(base_url.empty() || base_url.back() != '/', "the base URL has no trailing slash");
  require(chosen.starts_with(base_url) &&
              chosen.find_first_not_of('/', base_url.size()) == std::string::npos,
          "only trailing slashes are removed from the base URL");
  return 0;
}
