#pragma once
// The few file-system calls that the credentials policy (credentials.cpp) stands on, one file per
// platform: credentials_file.cpp (POSIX) and credentials_file_win32.cpp. Each does one call's
// worth of work and decides nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tolvex::api::file {

namespace fs = std::filesystem;

// $HOME/.config/tolvex/credentials (on Windows %USERPROFILE% when HOME is unset).
Result<fs::path> credentials_path();
// The path as the public interface hands it out: its bytes on POSIX, UTF-8 on Windows.
std::string path_text(const fs::path& path);
// A std::filesystem failure, described by the category that gave its number.
Error error_of(const std::error_code& ec);
// The failures "is a directory", for a folder where a file should be, and "too many links".
Error is_a_directory();
Error too_many_links();

// Where the symbolic link (or junction) at `path` leads, relative targets joined to its folder;
// nullopt when `path` is not one or does not exist.
Result<std::optional<fs::path>> read_link(const fs::path& path);

enum class Kind { missing, regular, directory, link, other };

// Which file a name leads to: equal for two names of one file.
struct Identity {
  std::uint64_t device = 0;  // the volume's serial number on Windows
  std::uint64_t inode = 0;   // the file index on Windows
  bool operator==(const Identity&) const = default;
};

struct Facts {
  Kind kind = Kind::missing;
  Identity identity;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  bool ours = false;        // owned by the effective user
  bool owner_only = false;  // no access for anyone but the owner
};

// What is at `path` itself, a link at its end not followed; `missing` when nothing is.
Result<Facts> look(const fs::path& path);

// The facts of one open file and, for a regular file of at most `limit` bytes, its content.
struct Inspection {
  Facts facts;
  std::optional<std::string> content;
};
// Opens `path` for reading without following a link at its end and without waiting (a FIFO put
// there meanwhile does not block), and tells what that one open file is.
Result<Inspection> inspect(const fs::path& path, std::size_t limit);

// The content of the regular file `path` leads to (links followed), if it has at most `limit`
// bytes; nullopt for anything else or when it cannot be read.
std::optional<std::string> read_followed(const fs::path& path, std::size_t limit);

// Empties the file at `path`, and flushes that to disk, if it is still `expected`.
Status empty(const fs::path& path, const Identity& expected);
// Removes the name `path` if it still leads to `expected`, checked right before.
Status remove(const fs::path& path, const Identity& expected);

// A fresh hidden file beside `target`, readable by its owner only, holding `content` flushed to
// disk; its name. Nothing is left behind when it fails.
Result<fs::path> stage(const fs::path& target, std::string_view content);
// Puts the staged file in the place of `target` in one step, and makes that step durable.
Status replace(const fs::path& staged, const fs::path& target);
// Removes a staged file that was not put in place; removes an empty folder likewise.
void discard(const fs::path& staged);
void discard_folder(const fs::path& folder);

// Holds back whatever would end the process (signals, console events) from construction until
// destruction, and lets it act then: a file being replaced is whole, old or new, when it does.
class TerminationHeld {
 public:
  TerminationHeld();
  ~TerminationHeld();
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  unsigned held_ = 0;  // which signals this one blocked (POSIX)
};

}  // namespace tolvex::api::file
