// Start at login through the current user's Run key.
#include <windows.h>

#include "src/desktop/desktop_integration.hpp"
#include "src/desktop/win/win_text.hpp"

namespace quillferry_lib::desktop {

qf::Result<void> set_start_on_boot(bool enabled) {
  HKEY run = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                       KEY_SET_VALUE, &run);
  if (opened != ERROR_SUCCESS) return qf::Error(win::os_error_text(static_cast<DWORD>(opened)));
  qf::Result<void> outcome;
  if (enabled) {
    DWORD error = 0;
    const auto exe = win::module_path(error);
    if (!exe) {
      outcome = qf::Error(win::os_error_text(error));
    } else {
      // Quoted and without arguments: a start at login carries no launch intent.
      const std::wstring data = win::to_utf16(start_at_login_command(win::to_utf8(*exe, false).value_or("")));
      const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
      const LSTATUS set = RegSetValueExW(run, L"QuillFerry", 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(data.c_str()), bytes);
      if (set != ERROR_SUCCESS) outcome = qf::Error(win::os_error_text(static_cast<DWORD>(set)));
    }
  } else {
    (void)RegDeleteValueW(run, L"QuillFerry");  // a value that is not there is no failure
  }
  RegCloseKey(run);
  return outcome;
}

}  // namespace quillferry_lib::desktop
