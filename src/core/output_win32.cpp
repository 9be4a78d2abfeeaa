// Output on Windows. A console is written in UTF-16 with WriteConsoleW, so that UTF-8 text shows
// whatever the console's code page (which is left alone); anything else (a pipe, a file) gets the
// bytes unchanged, never a "\r\n" for a "\n".
#include <io.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>

#include "core/output.hpp"
#include "core/windows.hpp"

namespace tolvex::output {
namespace {

HANDLE handle_of(int fd) {
  if (fd == 1) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (fd == 2) return ::GetStdHandle(STD_ERROR_HANDLE);
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

// What a console takes in one write, in UTF-8 bytes: it converts to at most as many UTF-16
// units, and a piece never ends inside a character, so no character is split in two.
constexpr std::size_t console_piece_bytes = 8192;
// What a pipe or a file is handed at once.
constexpr DWORD file_piece_bytes = 1 << 20;

bool write_console(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = piece_length(bytes, console_piece_bytes);
    const std::wstring wide = windows::to_wide(bytes.substr(0, length));
    bytes.remove_prefix(length);
    for (std::wstring_view rest = wide; !rest.empty();) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written,
                           nullptr)) {
        return false;
      }
      if (written == 0) {
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      rest.remove_prefix(written);
    }
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (is_console(handle)) return write_console(handle, bytes);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), file_piece_bytes));
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    // A handle that takes nothing (a pipe left without waiting, say) would be tried for ever.
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_all(int fd, std::string_view first, std::string_view second) {
  // No writev for a handle: two writes, which nothing else interleaves, since only the caller
  // writes to `fd` meanwhile.
  return write_all(fd, first) && write_all(fd, second);
}

Status out(std::string_view bytes) {
  if (write_all(1, bytes)) return {};
  const DWORD code = ::GetLastError();
  // The reader has gone: it asked for no more.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return {};
  return std::unexpected(windows::error(code).context("writing standard output"));
}
void err(std::string_view bytes) {
  write_all(2, bytes);
}

StderrColour::StderrColour() {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!is_console(handle) || !::GetConsoleMode(handle, &mode)) return;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    on_ = true;
    return;
  }
  // Consoles before Windows 10 refuse the mode: no colour there rather than escape codes.
  if (::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    on_ = true;
    restore_ = mode | 0x80000000UL;
  }
}

StderrColour::~StderrColour() {
  if (restore_ & 0x80000000UL) {
    ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), restore_ & ~0x80000000UL);
  }
}

}  // namespace tolvex::output
