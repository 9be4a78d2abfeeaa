#include "api/credentials.hpp"

#include <utility>
#include <vector>

#include "api/credentials_file.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace tolvex::api {
namespace fs = std::filesystem;
namespace {

// Symbolic links followed from the credentials path to the file that is replaced; a longer chain
// is a loop as far as we are concerned.
constexpr int max_link_depth = 8;

// The only members a login writes.
constexpr std::string_view token_member = "token";
constexpr std::string_view api_url_member = "api_url";

std::string shown(const fs::path& path) {
  return text::to_utf8_lossy(file::path_text(path));
}

Error cannot_save(Error error, const fs::path& file) {
  return std::move(error).context("cannot save credentials to " + shown(file));
}

Error cannot_remove(Error error, const fs::path& file) {
  return std::move(error).context("cannot remove " + shown(file));
}

Error cannot_remove_token(Error error, const fs::path& file) {
  return std::move(error).context("cannot remove the token from " + shown(file));
}

std::string credentials_content(std::string_view token, std::string_view api_url) {
  return "{\"token\":" + json::write_compact(json::Value(token)) +
         ",\"api_url\":" + json::write_compact(json::Value(api_url)) + "}\n";
}

// Whether `content` is what a login writes: one object with a string token and, besides it, at
// most a string api_url. Another program's settings with a "token" among others are not.
bool is_credentials(std::string_view content) {
  const json::Value stored = parse_credentials(content);
  if (!stored.is_object() || json::string_member(&stored, token_member) == nullptr) return false;
  for (const auto& [key, value] : stored.items()) {
    if (key != token_member && !(key == api_url_member && value.is_string())) return false;
  }
  return true;
}

// Whether the open file is one `tolvex login` could have written, so that it may be emptied or,
// through a link, removed.
bool written_by_login(const file::Inspection& seen) {
  const file::Facts& facts = seen.facts;
  return facts.kind == file::Kind::regular && facts.ours && facts.owner_only &&
         facts.size <= max_credentials_size && seen.content && is_credentials(*seen.content);
}

// Creates the missing folders above `path`; the ones it created, deepest first.
Result<std::vector<fs::path>> make_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path dir = parent; !dir.empty() && !fs::exists(fs::symlink_status(dir, ec));
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(file::error_of(ec));
  }
  return missing;
}

// The file that writing `path` replaces: `path` itself, or where its links lead (a dangling link
// leads to the file it names).
Result<fs::path> link_target(fs::path path) {
  for (int depth = 0; depth <= max_link_depth; ++depth) {
    TOLVEX_TRY_ASSIGN(const std::optional<fs::path> next, file::read_link(path));
    if (!next) return path;
    path = *next;
  }
  return std::unexpected(file::too_many_links());
}

// A file staged beside its target, discarded unless it replaced it.
class StagedFile {
 public:
  static Result<StagedFile> write(const fs::path& target, std::string_view content) {
    TOLVEX_TRY_ASSIGN(fs::path name, file::stage(target, content));
    return StagedFile(std::move(name));
  }
  StagedFile(StagedFile&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!name_.empty()) file::discard(name_);
  }

  Status replace(const fs::path& target) {
    TOLVEX_TRY(file::replace(name_, target));
    name_.clear();
    return {};
  }

 private:
  explicit StagedFile(fs::path name) : name_(std::move(name)) {}
  fs::path name_;
};

}  // namespace

json::Value parse_credentials(std::string_view content) {
  if (!text::is_utf8(content)) return nullptr;
  auto value = json::parse(content);
  return value ? std::move(*value) : json::Value();
}

Result<std::string> credentials_path() {
  TOLVEX_TRY_ASSIGN(const fs::path path, file::credentials_path());
  return file::path_text(path);
}

json::Value load_credentials() {
  const auto path = file::credentials_path();
  if (!path) return nullptr;
  const auto content = file::read_followed(*path, max_credentials_size);
  return content ? parse_credentials(*content) : json::Value();
}

Status save_credentials(std::string_view token, std::string_view api_url) {
  TOLVEX_TRY_ASSIGN(const fs::path path, file::credentials_path());
  TOLVEX_TRY(make_parent_directories(path));
  TOLVEX_TRY_ASSIGN(const fs::path target, link_target(path));
  const file::TerminationHeld held;
  TOLVEX_TRY_ASSIGN(auto staged, StagedFile::write(target, credentials_content(token, api_url)));
  return staged.replace(target);
}

Status check_credentials_writable() {
  TOLVEX_TRY_ASSIGN(const fs::path path, file::credentials_path());
  auto created = make_parent_directories(path);
  if (!created) return std::unexpected(cannot_save(std::move(created.error()), path));
  Status status = [&]() -> Status {
    TOLVEX_TRY_ASSIGN(const fs::path target, link_target(path));
    // A file cannot be renamed over a folder.
    if (const auto facts = file::look(target); facts && facts->kind == file::Kind::directory) {
      return std::unexpected(file::is_a_directory());
    }
    // One byte, so that a full disk shows; the probe is discarded as soon as it is written.
    const file::TerminationHeld held;
    TOLVEX_TRY(StagedFile::write(target, "\n"));
    return {};
  }();
  for (const fs::path& dir : *created) file::discard_folder(dir);
  if (!status) return std::unexpected(cannot_save(std::move(status.error()), path));
  return {};
}

namespace {

// The file the credentials path leads to, and whether every link on the way is the user's own.
struct Found {
  fs::path file;
  file::Facts facts;
  bool through_link = false;
  bool links_ours = true;
};

// Follows the links at the credentials path; every failure to look, other than finding nothing,
// is one (a folder that cannot be searched may hide the token).
Result<Found> find_credentials(const fs::path& path) {
  Found found;
  found.file = path;
  for (int depth = 0;; ++depth) {
    auto facts = file::look(found.file);
    if (!facts) return std::unexpected(cannot_remove(std::move(facts.error()), found.file));
    found.facts = *facts;
    if (found.facts.kind != file::Kind::link) return found;
    if (depth == max_link_depth)
      return std::unexpected(cannot_remove(file::too_many_links(), path));
    // A link another user put in the way could point this user's logout (or root's) at a file
    // of its choice; the token is never behind one.
    found.links_ours = found.links_ours && found.facts.ours;
    found.through_link = true;
    auto next = file::read_link(found.file);
    if (!next) return std::unexpected(cannot_remove(std::move(next.error()), found.file));
    if (!*next) continue;  // gone meanwhile: look again, which finds what is there now
    found.file = std::move(**next);
  }
}

}  // namespace

Result<Removal> remove_credentials() {
  TOLVEX_TRY_ASSIGN(const fs::path path, file::credentials_path());
  TOLVEX_TRY_ASSIGN(Found found, find_credentials(path));
  if (found.facts.kind == file::Kind::missing) return Removal{};
  if (found.through_link) {
    // Without "..", for people; the same file, as no link is left at its end.
    std::error_code ec;
    if (auto real = fs::weakly_canonical(found.file, ec); !ec) found.file = std::move(real);
  }
  const fs::path& file = found.file;
  if (found.facts.kind == file::Kind::directory) {
    return std::unexpected(cannot_remove(file::is_a_directory(), file));
  }
  const Removal left{Removal::Outcome::not_credentials, shown(file)};
  // Through a link, only what login could have written goes: a link to /dev/null says "never
  // store a token", and a link to ~/.bashrc is no token at all.
  const file::Facts& facts = found.facts;
  if (found.through_link &&
      (!found.links_ours || facts.kind != file::Kind::regular || !facts.ours || !facts.owner_only ||
       facts.size > max_credentials_size)) {
    return left;
  }
  Removal removal{Removal::Outcome::removed, shown(file)};
  // One name of one file with nothing to check: its removal takes whatever it held with it.
  file::Identity removed = facts.identity;
  if (found.through_link || (facts.kind == file::Kind::regular && facts.links > 1)) {
    // What is checked is what is removed: one open file tells what it is and what it holds, and
    // is the one the name still leads to at the end.
    auto seen = file::inspect(file, max_credentials_size);
    if (!seen) return std::unexpected(cannot_remove(std::move(seen.error()), file));
    if (seen->facts.identity != facts.identity) {
      return std::unexpected(cannot_remove(Error("it was replaced meanwhile"), file));
    }
    const bool credentials = written_by_login(*seen);
    if (found.through_link && !credentials) return left;
    removed = seen->facts.identity;
    const auto others = static_cast<unsigned long>(seen->facts.links - 1);
    if (others > 0 && credentials) {
      // Unlinking one name would leave the token under the others.
      if (auto emptied = file::empty(file, removed); !emptied) {
        return std::unexpected(cannot_remove_token(std::move(emptied.error()), file));
      }
      removal.emptied_links = others;
    } else {
      removal.kept_links = others;
    }
  }
  if (auto gone = file::remove(file, removed); !gone) {
    return std::unexpected(cannot_remove(std::move(gone.error()), file));
  }
  return removal;
}

}  // namespace tolvex::api
