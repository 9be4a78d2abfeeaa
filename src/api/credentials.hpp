#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace tolvex::api {

// Larger files are not credentials this program wrote; they are not read at all.
inline constexpr std::size_t max_credentials_size = 64 * 1024;

// $HOME/.config/tolvex/credentials. Reads HOME and nothing else; creates nothing.
Result<std::string> credentials_path();

// The stored credentials as one JSON value, or null when there are none that can be read: only a
// regular file of at most `max_credentials_size` bytes counts, so a FIFO or a device at the path
// can neither block nor flood the reader.
json::Value load_credentials();
// The same, from the file's content: null unless it is UTF-8 holding exactly one JSON value.
json::Value parse_credentials(std::string_view content);

// Replaces the file with {"token":…,"api_url":…} and a line feed, readable by the owner only.
// The new content is written to a fresh file beside it and renamed over it, so readers and a
// failure (or a termination signal) at any moment see either the old file or the new one whole.
// A symbolic link at the path stays one: the file it leads to is replaced.
Status save_credentials(std::string_view token, std::string_view api_url);

// Fails when save_credentials could not store a file now (the directory cannot be created or
// written, the path is a directory, the disk is full), so that no token is issued only to be lost.
// Leaves nothing behind, not even the directories it had to create to find out.
Status check_credentials_writable();

// What removing the stored token found and did.
struct Removal {
  enum class Outcome {
    absent,           // nothing at the path (a dangling link included)
    removed,          // the name `file` is gone
    not_credentials,  // the path's links lead to `file`, which is not a credentials file
  };
  Outcome outcome = Outcome::absent;
  std::string file;
  // Other names of the removed file: emptied with it, as it held a token; or left holding its
  // content, as it was no credentials file.
  unsigned long emptied_links = 0;
  unsigned long kept_links = 0;
};

// Removes the stored token: the credentials file, or the file its symbolic links lead to when
// that is one a login could have written (a regular file of at most `max_credentials_size` bytes
// owned by the effective user, with no access for anyone else, holding only what a login
// writes, behind links of the user's own); anything else there is left alone. A file with other
// hard links is emptied first when it is such a file, so that the token leaves every name. What
// is checked is what is removed: one open file, whose identity the name must still have right
// before it is unlinked. Every failure to look, other than finding nothing, fails naming the file.
Result<Removal> remove_credentials();

}  // namespace tolvex::api
