// Windows: standard handles that are missing opened on NUL; no crash dialog, no error report and
// no dump that could hold the token; DLLs from System32 only unless named by full path; binary
// standard streams; arguments in UTF-16.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>
// after windows.h
#include <shellapi.h>

#include <csignal>
#include <string>
#include <utility>

#include "core/process.hpp"
#include "core/windows.hpp"

namespace tolvex::process {
namespace {

// An exception nothing caught ends the process at once, with no report written anywhere.
LONG WINAPI end_quietly(EXCEPTION_POINTERS*) noexcept {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Gives each standard handle that is missing (a parent that passed none, or an invalid one) the
// NUL device, and the C runtime's descriptor too: otherwise whatever is opened next may be taken
// for it. On NUL a missing input reads as ended and a missing output keeps nothing.
Status open_standard_handles() {
  struct Stream {
    DWORD which;
    DWORD access;
    int fd;
  };
  constexpr Stream streams[] = {{STD_INPUT_HANDLE, GENERIC_READ, 0},
                                {STD_OUTPUT_HANDLE, GENERIC_WRITE, 1},
                                {STD_ERROR_HANDLE, GENERIC_WRITE, 2}};
  for (const Stream& stream : streams) {
    const HANDLE handle = ::GetStdHandle(stream.which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    const HANDLE null_device =
        ::CreateFileW(L"NUL", stream.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE || !::SetStdHandle(stream.which, null_device)) {
      return std::unexpected(windows::last_error().context(
          "opening NUL as missing standard handle " + std::to_string(stream.fd)));
    }
    const int opened = ::_open("NUL", stream.fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != stream.fd) {
      ::_dup2(opened, stream.fd);
      ::_close(opened);
    }
  }
  return {};
}

}  // namespace

Status harden() {
  TOLVEX_TRY(open_standard_handles());
  // The working folder and PATH are never searched for a DLL (libcurl is opened by full path).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(&end_quietly);
  // abort() (a failed assertion, std::terminate) shows no message and calls no reporter. The C
  // runtime mingw links, msvcrt, has no _set_abort_behavior (that is the UCRT's): abort raises
  // SIGABRT first, and this ends the process there.
  std::signal(SIGABRT, [](int) { ::TerminateProcess(::GetCurrentProcess(), 3); });
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // Winsock for the sign-in's listener; libcurl starts its own.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  return {};
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> words;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return words;
  for (int i = 0; i < count; ++i) words.push_back(windows::to_utf8(wide[i]));
  ::LocalFree(wide);
  return words;
}

}  // namespace tolvex::process
