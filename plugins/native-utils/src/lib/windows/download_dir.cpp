/*
 * Finds the Downloads folder through the Windows shell, or the current directory if that lookup
 * fails, and returns it as UTF-8. Failure of both gives an empty string.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "plugins/native-utils/src/lib/plugin.hpp"

namespace quillferry_native_utils {
namespace {

// UTF-8, an unpaired surrogate becoming U+FFFD.
std::string lossy_utf8(const std::wstring& text) {
  // WideCharToMultiByte rejects a zero length, so empty text is answered here.
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string safe_download_dir() {
  PWSTR known = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known);
  std::wstring path;
  if (SUCCEEDED(hr) && known != nullptr) path = known;
  // The buffer is freed on failure too, and only after its text has been copied.
  CoTaskMemFree(known);
  if (!SUCCEEDED(hr)) {
    path.clear();
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n > 0) {
      std::wstring cwd(n, L'\0');
      const DWORD written = GetCurrentDirectoryW(n, cwd.data());
      // The first call counts the terminator, the second does not: "C:\a" gives n = 5 and written
      // = 4. A larger result means the directory changed in between and no longer fits.
      if (written > 0 && written < n) path.assign(cwd.data(), written);
    }
  }
  return lossy_utf8(path);
}

}  // namespace quillferry_native_utils
