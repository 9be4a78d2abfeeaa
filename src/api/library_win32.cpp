// Opening libcurl on Windows: libcurl-4.dll from beside tolvex.exe, by its full path and nowhere
// else, and what it needs from System32 alone. The ordinary search includes the working folder,
// PATH and the program's own folder, where a planted DLL would be handed the token.
#include <windows.h>
#include <winsock2.h>

#include <string>

#include "api/library.hpp"
#include "core/windows.hpp"

namespace tolvex::api {

namespace {

// The folder of the running executable, links and junctions resolved, so that a link to
// tolvex.exe elsewhere still finds the DLL shipped beside the real file.
Result<std::wstring> executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(windows::error(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return std::unexpected(windows::error(ERROR_FILENAME_EXCED_RANGE));
    path.resize(path.size() * 2);
  }
  const HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    std::wstring final_path(32768, L'\0');
    const DWORD n =
        ::GetFinalPathNameByHandleW(file, final_path.data(), static_cast<DWORD>(final_path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    ::CloseHandle(file);
    if (n > 0 && n < final_path.size()) {
      final_path.resize(n);
      // The long-path prefix it adds is of no use to LoadLibraryExW or to a person.
      if (final_path.starts_with(L"\\\\?\\UNC\\")) {
        final_path.replace(0, 8, L"\\\\");
      } else if (final_path.starts_with(L"\\\\?\\")) {
        final_path.erase(0, 4);
      }
      path = std::move(final_path);
    }
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

Result<OpenedLibrary> open_curl_library() {
  TOLVEX_TRY_ASSIGN(const std::wstring folder, executable_folder());
  const std::wstring path = folder + L"libcurl-4.dll";
  OpenedLibrary opened{nullptr, windows::to_utf8(path)};
  // The DLL's own dependencies (bcrypt.dll, CRYPT32.dll, ...) come from System32 only: all are
  // there, and its folder, which the DLL itself comes from, would take a planted copy first.
  opened.handle = reinterpret_cast<void*>(
      ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (opened.handle == nullptr) {
    return std::unexpected(windows::last_error().context("could not load " + opened.name));
  }
  return opened;
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace tolvex::api
