// The file-system calls under the credentials policy on Windows: the same path under HOME (or
// the profile folder) and the same guarantees as on POSIX, through the calls that give them.
// Readable by its owner only through a protected access list for the user alone (a mode of 0600
// means nothing here); replaced atomically with MoveFileExW, which another program's open handle
// can refuse for a moment, so the replace is retried briefly; links and junctions at the path are
// followed as symbolic links are on POSIX. A file is identified by its volume's serial number and
// its file index, and removed through a handle: what was checked is what goes.
#include <windows.h>
#include <winsock2.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/credentials_file.hpp"
#include "core/env.hpp"
#include "core/windows.hpp"

namespace tolvex::api::file {
namespace {

// A replace refused because another program has the file open is tried again for this long.
constexpr auto replace_retry_for = std::chrono::milliseconds(500);
constexpr auto replace_retry_every = std::chrono::milliseconds(20);
// The status a process ends with on Ctrl-C or Ctrl-Break when nothing handles it.
constexpr UINT control_c_exit = 0xC000013A;
// How long a console that is closing waits for a save in flight; Windows ends the process
// after some 5 s whatever the handler does.
constexpr DWORD close_wait_ms = 4000;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (*this) ::CloseHandle(h_);
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

// The layout of a symbolic link's or a junction's reparse data (ntifs.h, which mingw lacks).
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

// The process's user, as TOKEN_USER.
Result<std::vector<unsigned char>> token_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::unexpected(windows::last_error());
  }
  const Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return std::unexpected(windows::last_error());
  }
  return user;
}

PSID user_sid(const std::vector<unsigned char>& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// A security descriptor granting the current user, and no one else, full access, with nothing
// inherited from the folder.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make() {
    TOLVEX_TRY_ASSIGN(const std::vector<unsigned char> user, token_user());
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(user_sid(user), &sid)) {
      return std::unexpected(windows::last_error());
    }
    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return std::unexpected(windows::last_error());
    }
    return OwnerOnly(descriptor);
  }
  OwnerOnly(OwnerOnly&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  ~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }

 private:
  explicit OwnerOnly(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_;
};

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Whether the file open at `file` is owned by the process's user, and whether its access list
// allows anyone else anything. Unknown counts as no.
void set_ownership(HANDLE file, Facts& facts) {
  const auto user = token_user();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!user || ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  const PSID me = user_sid(*user);
  facts.ours = owner != nullptr && ::EqualSid(owner, me);
  // No access list at all grants everyone everything.
  facts.owner_only = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) {
      facts.owner_only = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials take nothing away from us
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (!::EqualSid(const_cast<DWORD*>(&allowed->SidStart), me)) facts.owner_only = false;
  }
  ::LocalFree(descriptor);
}

// What the file open at `file` is.
Result<Facts> facts_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::unexpected(windows::last_error());
  Facts facts;
  facts.identity = {info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.links = info.nNumberOfLinks;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag);
  if (reparse &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    facts.kind = Kind::link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts.kind = Kind::directory;
  } else if (::GetFileType(file) == FILE_TYPE_DISK) {
    facts.kind = Kind::regular;
  } else {
    facts.kind = Kind::other;
  }
  set_ownership(file, facts);
  return facts;
}

// Opens the name `path` itself: a link or junction at its end is not followed.
Handle open_name(const fs::path& path, DWORD access, DWORD flags = 0) {
  return Handle(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
}

// The whole content of `file` if it has at most `limit` bytes; nullopt past it or on a failure.
std::optional<std::string> read_bounded(HANDLE file, std::size_t limit) {
  // One byte more than allowed tells a file that grew past the limit since it was looked at.
  std::string content(limit + 1, '\0');
  std::size_t length = 0;
  while (length < content.size()) {
    DWORD n = 0;
    if (!::ReadFile(file, content.data() + length, static_cast<DWORD>(content.size() - length), &n,
                    nullptr)) {
      return std::nullopt;
    }
    if (n == 0) break;
    length += n;
  }
  if (length > limit) return std::nullopt;
  content.resize(length);
  return content;
}

Status same_file(HANDLE file, const Identity& expected) {
  TOLVEX_TRY_ASSIGN(const Facts facts, facts_of(file));
  if (facts.identity != expected) return fail("it was replaced meanwhile");
  return {};
}

// Records the console's control events while a file is replaced (the system calls this on a
// thread of its own, with nothing to hand it but these): a Ctrl-C or Ctrl-Break is acted on
// once the file is in place; a console closing, logging off or shutting down, which ends the
// process as soon as this returns, is kept waiting until then.
std::atomic<DWORD> recorded_event{~DWORD{0}};

HANDLE saved_event() {
  // Made once and kept for the life of the process: a handler may still be waiting on it.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI record_event(DWORD event) {
  DWORD none = ~DWORD{0};
  recorded_event.compare_exchange_strong(none, event);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && saved_event() != nullptr) {
    ::WaitForSingleObject(saved_event(), close_wait_ms);
  }
  return TRUE;
}

}  // namespace

Result<fs::path> credentials_path() {
  // HOME first, as Git Bash and MSYS2 set it; else the profile folder.
  auto home = env::var("HOME");
  if (!home) home = env::var("USERPROFILE");
  if (!home) {
    return std::unexpected(std::move(home.error()).context("neither HOME nor USERPROFILE is set"));
  }
  return fs::path(windows::to_wide(*home)) / L".config" / L"tolvex" / L"credentials";
}

std::string path_text(const fs::path& path) {
  return windows::to_utf8(path.native());
}

Error error_of(const std::error_code& ec) {
  // std::filesystem reports some failures as errno values ("Not a directory", 20), others as
  // Windows error codes: each number means something only in its own category.
  if (ec.category() == std::system_category()) {
    return windows::error(static_cast<unsigned long>(ec.value()));
  }
  return Error::os(ec.value());
}

Error is_a_directory() {
  return Error::os(EISDIR);
}

Error too_many_links() {
  return windows::error(ERROR_CANT_RESOLVE_FILENAME);
}

Result<std::optional<fs::path>> read_link(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (is_not_found(::GetLastError())) return std::nullopt;
    return std::unexpected(windows::last_error());
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  const Handle file = open_name(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return std::unexpected(windows::last_error());
  alignas(ULONG) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer,
                         &got, nullptr)) {
    return std::unexpected(windows::last_error());
  }
  const auto invalid = [] { return std::unexpected(windows::error(ERROR_INVALID_REPARSE_DATA)); };
  ReparseData header;
  if (got < sizeof header) return invalid();
  std::memcpy(&header, buffer, sizeof header);
  // A symbolic link carries a flags word before its names; a junction does not.
  std::size_t names = sizeof header;
  bool relative = false;
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    ULONG flags = 0;
    if (got < names + sizeof flags) return invalid();
    std::memcpy(&flags, buffer + names, sizeof flags);
    relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    names += sizeof flags;
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return std::nullopt;  // another kind of reparse point (a cloud file, say) is the file itself
  }
  // Names are UTF-16: an odd length is no name.
  if (header.substitute_length % sizeof(wchar_t) != 0 ||
      names + header.substitute_offset + header.substitute_length > got) {
    return invalid();
  }
  std::wstring target(header.substitute_length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buffer + names + header.substitute_offset, header.substitute_length);
  if (target.starts_with(L"\\??\\")) target.erase(0, 4);  // the NT form of an absolute path
  const fs::path link(target);
  if (relative || !link.is_absolute()) return path.parent_path() / link;
  return link;
}

Result<Facts> look(const fs::path& path) {
  const Handle file =
      open_name(path, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) {
    if (is_not_found(::GetLastError())) return Facts{};
    return std::unexpected(windows::last_error());
  }
  return facts_of(file.get());
}

Result<Inspection> inspect(const fs::path& path, std::size_t limit) {
  const Handle file = open_name(path, GENERIC_READ | READ_CONTROL);
  if (!file) return std::unexpected(windows::last_error());
  TOLVEX_TRY_ASSIGN(Facts facts, facts_of(file.get()));
  Inspection seen{facts, std::nullopt};
  if (facts.kind == Kind::regular && facts.size <= limit) {
    seen.content = read_bounded(file.get(), limit);
    if (!seen.content) return std::unexpected(windows::last_error());
  }
  return seen;
}

std::optional<std::string> read_followed(const fs::path& path, std::size_t limit) {
  // Shared for deletion, so that a replace by another tolvex is never refused because of us.
  const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nFileSizeHigh != 0 ||
      info.nFileSizeLow > limit) {
    return std::nullopt;
  }
  return read_bounded(file.get(), limit);
}

Status empty(const fs::path& path, const Identity& expected) {
  const Handle file = open_name(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL);
  if (!file) return std::unexpected(windows::last_error());
  TOLVEX_TRY(same_file(file.get(), expected));
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get()) ||
      !::FlushFileBuffers(file.get())) {
    return std::unexpected(windows::last_error());
  }
  return {};
}

Status remove(const fs::path& path, const Identity& expected) {
  // Deleted through the handle that was checked: the name cannot lead elsewhere in between.
  const Handle file =
      open_name(path, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return std::unexpected(windows::last_error());
  TOLVEX_TRY(same_file(file.get(), expected));
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
    return std::unexpected(windows::last_error());
  }
  return {};
}

Result<fs::path> stage(const fs::path& target, std::string_view content) {
  TOLVEX_TRY_ASSIGN(const OwnerOnly owner_only, OwnerOnly::make());
  SECURITY_ATTRIBUTES attributes = owner_only.attributes();
  // Hidden and unique: created only where no file is, so two writers never share one.
  const std::wstring stem = L"." + target.filename().native() + L".";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const unsigned long long tag =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
        static_cast<unsigned long long>(::GetTickCount64() * 2654435761ULL + attempt);
    fs::path name = target.parent_path() / (stem + std::to_wstring(tag % 1000000007ULL));
    Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::unexpected(windows::last_error());
    }
    const Status written = [&]() -> Status {
      // Set again on the handle, protected: the folder's inheritable entries must not join it.
      PACL dacl = nullptr;
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      ::GetSecurityDescriptorDacl(attributes.lpSecurityDescriptor, &present, &dacl, &defaulted);
      const DWORD set =
          ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
      if (set != ERROR_SUCCESS) return std::unexpected(windows::error(set));
      std::string_view rest = content;
      while (!rest.empty()) {
        DWORD n = 0;
        if (!::WriteFile(file.get(), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) {
          return std::unexpected(windows::last_error());
        }
        if (n == 0) return std::unexpected(windows::error(ERROR_WRITE_FAULT));
        rest.remove_prefix(n);
      }
      if (!::FlushFileBuffers(file.get()) || !file.close()) {
        return std::unexpected(windows::last_error());
      }
      return {};
    }();
    if (!written) {
      // Closed first: an open handle that does not share deletion would keep the file.
      if (file) file.close();
      ::DeleteFileW(name.c_str());
      return std::unexpected(written.error());
    }
    return name;
  }
  return std::unexpected(windows::error(ERROR_FILE_EXISTS));
}

Status replace(const fs::path& staged, const fs::path& target) {
  const auto until = std::chrono::steady_clock::now() + replace_retry_for;
  while (!::MoveFileExW(staged.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    // Another program's handle on the target without FILE_SHARE_DELETE: it goes away soon.
    const bool shared = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                        error == ERROR_LOCK_VIOLATION;
    if (!shared || std::chrono::steady_clock::now() >= until) {
      return std::unexpected(windows::error(error));
    }
    std::this_thread::sleep_for(replace_retry_every);
  }
  return {};
}

void discard(const fs::path& staged) {
  ::DeleteFileW(staged.c_str());
}

void discard_folder(const fs::path& folder) {
  ::RemoveDirectoryW(folder.c_str());
}

TerminationHeld::TerminationHeld() {
  if (saved_event() != nullptr) ::ResetEvent(saved_event());
  ::SetConsoleCtrlHandler(record_event, TRUE);
}

TerminationHeld::~TerminationHeld() {
  ::SetConsoleCtrlHandler(record_event, FALSE);
  if (saved_event() != nullptr) ::SetEvent(saved_event());
  // What the event would have done, now that the file is whole.
  if (recorded_event.load() != ~DWORD{0}) ::ExitProcess(control_c_exit);
}

}  // namespace tolvex::api::file
