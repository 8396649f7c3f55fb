#pragma once
// Text conversions and system error texts shared by the Windows-only code.

#include <windows.h>

#include <optional>
#include <string>

namespace quillferry_lib::desktop::win {

// UTF-16 to UTF-8. Strict: none when the text holds an unpaired surrogate.
// Lossy: such a surrogate becomes U+FFFD.
inline std::optional<std::string> to_utf8(const std::wstring& text, bool strict) {
  if (text.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int n = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring to_utf16(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The system's message for `code`, then " (os error <code>)".
inline std::string os_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = to_utf8(std::wstring(buffer, n), false).value_or("");
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(code) + ")";
}

// The running program's path as the system reports it; none with the error
// code on failure.
inline std::optional<std::wstring> module_path(DWORD& error) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      error = GetLastError();
      return std::nullopt;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    if (buffer.size() >= 32768) {
      error = ERROR_INSUFFICIENT_BUFFER;
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quillferry_lib::desktop::win
