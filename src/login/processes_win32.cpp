// Windows: the browser through the shell's URL association, never through cmd (whose quoting a
// URL could break out of), and the machine name from the system.
#include <windows.h>
#include <winsock2.h>
// after windows.h
#include <shellapi.h>

#include "core/text.hpp"
#include "core/windows.hpp"
#include "login/processes.hpp"

namespace tolvex::login {

void open_in_browser(const std::string& url) {
  // Only web addresses: the shell would run a program or open a file for anything else. (The
  // handler's command line holds the URL in quotes: the caller has encoded any '"' in it.)
  if (!is_web_address(url)) return;
  const std::wstring wide = windows::to_wide(url);
  ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<std::string> host_name() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return std::nullopt;
  const std::string utf8 = windows::to_utf8(std::wstring_view(name, size));
  const std::string_view trimmed = text::trim(utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tolvex::login
