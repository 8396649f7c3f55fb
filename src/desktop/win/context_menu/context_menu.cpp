// The Explorer entry "Send with QuillFerry" for files, folders and folder
// backgrounds, in the current user's classes (no elevation needed).
#include <windows.h>

#include <array>
#include <cwctype>
#include <string>
#include <vector>

#include "src/desktop/desktop_integration.hpp"
#include "src/desktop/win/win_text.hpp"

namespace quillferry_lib::desktop {
namespace {

constexpr const wchar_t* kVerb = L"Send with QuillFerry";
// The place where add_context_menu stores the command of the "*" class. It repeats the text of
// kVerb, so the two must change together, or toggle_context_menu would look for an existing entry
// in the wrong key.
constexpr const wchar_t* kFileCommandKey = L"Software\\Classes\\*\\shell\\Send with QuillFerry\\command";

// A class key below Software\Classes and the placeholder that Explorer replaces with the path: %1
// for a chosen item, %V for the folder whose background was clicked.
struct ClassEntry {
  const wchar_t* name;
  const wchar_t* placeholder;
};
constexpr std::array<ClassEntry, 3> kClasses = {{{L"*", L"%1"}, {L"Directory", L"%1"},
                                                  {L"Directory\\Background", L"%V"}}};

// Case does not matter: "com5" is reserved, while "com0" is not, as the digit must be 1 to 9.
bool is_reserved_name(const std::wstring& component) {
  std::wstring upper;
  for (wchar_t c : component) upper += static_cast<wchar_t>(std::towupper(c));
  for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (upper == name) return true;
  }
  return upper.size() == 4 && (upper.rfind(L"COM", 0) == 0 || upper.rfind(L"LPT", 0) == 0) && upper[3] >= L'1' &&
         upper[3] <= L'9';
}

// Whether "C:\..." can stand without the extended-length prefix.
bool plain_form_is_safe(const std::wstring& path) {
  // Requires a drive path, so what remains of a network path, "UNC\server\...", fails here and
  // keeps its prefix.
  if (path.size() >= 261 || path.size() < 3 || path[1] != L':' || path[2] != L'\\') return false;
  std::size_t start = 3;
  while (start < path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(start, end - start);
    // Ordinary path parsing drops trailing dots and spaces and treats device names specially, so
    // such a component would name something else without the prefix. An empty part comes from a
    // doubled backslash.
    if (part.empty() || part.size() > 255 || part.back() == L' ' || part.back() == L'.' || is_reserved_name(part)) {
      return false;
    }
    for (wchar_t c : part) {
      if (c < 0x20 || std::wstring_view(L"\"\\*/:<>?|").find(c) != std::wstring_view::npos) return false;
    }
    start = end + 1;
  }
  return true;
}

// Prefers the final path with links resolved, and falls back to the reported module path when the
// file cannot be opened or the query fails.
qf::Result<std::wstring> current_exe_path() {
  DWORD error = 0;
  const auto reported = win::module_path(error);
  if (!reported) return qf::Error("failed to resolve current executable path");
  std::wstring path = *reported;
  // Access 0 is enough to ask for the name, and the wide sharing flags avoid a conflict with
  // others that have the file open.
  HANDLE file = CreateFileW(reported->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    std::wstring canonical(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(file, canonical.data(), static_cast<DWORD>(canonical.size()),
                                              FILE_NAME_NORMALIZED);
    CloseHandle(file);
    // Zero means failure, and a value at or above the buffer size is the length that would have
    // been needed. Only a smaller value is the length of a path actually written.
    if (n > 0 && n < canonical.size()) {
      canonical.resize(n);
      // The answer comes as \\?\C:\Apps\q.exe. The four prefix characters are removed when the
      // rest means the same without them, giving C:\Apps\q.exe.
      if (canonical.rfind(L"\\\\?\\", 0) == 0 && plain_form_is_safe(canonical.substr(4))) canonical.erase(0, 4);
      path = canonical;
    }
  }
  if (!win::to_utf8(path, true)) return qf::Error("Invalid path");
  return path;
}

// Answers nullopt when the key or its default value cannot be read or the value is not text.
std::optional<std::wstring> read_default_value(HKEY root, const wchar_t* subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> buffer(2048);
  DWORD type = 0;
  LSTATUS st = ERROR_MORE_DATA;
  DWORD size = 0;
  while (st == ERROR_MORE_DATA) {
    size = static_cast<DWORD>(buffer.size());
    st = RegQueryValueExW(key, nullptr, nullptr, &type, buffer.data(), &size);
    // The value may grow between two queries, so this repeats until it fits. If the reported size
    // is no larger than the 2048 byte buffer, the buffer doubles to 4096, so each round makes
    // progress.
    if (st == ERROR_MORE_DATA) buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
  }
  RegCloseKey(key);
  if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return std::nullopt;
  // `size` counts bytes, and stored text may or may not include its terminator, so trailing NULs
  // are stripped afterwards.
  std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (type == REG_MULTI_SZ) {
    // After the trimming, the NULs left are separators between strings; they become line breaks.
    for (wchar_t& c : text) {
      if (c == L'\0') c = L'\n';
    }
  }
  return text;
}

// The size is in bytes and includes the terminator: the 20 characters of kVerb take 21 * 2 = 42
// bytes. A null `name` sets the key's default value.
LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

qf::Result<void> add_context_menu(const ClassEntry& entry, const std::wstring& exe, const std::wstring& icon) {
  const std::wstring class_path = std::wstring(L"Software\\Classes\\") + entry.name;
  HKEY class_key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, class_path.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                    &class_key) != ERROR_SUCCESS) {
    return qf::Error("failed to open HKCU\\" + win::to_utf8(class_path, false).value_or(""));
  }
  const std::wstring verb_path = std::wstring(L"shell\\") + kVerb;
  HKEY verb = nullptr;
  if (RegCreateKeyExW(class_key, verb_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &verb, nullptr) != ERROR_SUCCESS) {
    RegCloseKey(class_key);
    return qf::Error("failed to create context menu key " + win::to_utf8(verb_path, false).value_or(""));
  }
  (void)set_text(verb, L"MUIVerb", kVerb);
  (void)set_text(verb, L"Icon", icon);
  qf::Result<void> outcome;
  HKEY command = nullptr;
  if (RegCreateKeyExW(verb, L"command", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &command,
                      nullptr) != ERROR_SUCCESS) {
    outcome = qf::Error("failed to create command subkey");
  } else {
    // Both parts are quoted so that paths with spaces stay single arguments, as in "C:\My
    // Apps\q.exe" "%1". toggle_context_menu relies on the line starting with the quoted program
    // path.
    const std::wstring line = L"\"" + exe + L"\" \"" + entry.placeholder + L"\"";
    // Explorer reads the command from the key's default value, hence the null name.
    if (set_text(command, nullptr, line) != ERROR_SUCCESS) outcome = qf::Error("failed to set command for context menu");
    RegCloseKey(command);
  }
  RegCloseKey(verb);
  RegCloseKey(class_key);
  return outcome;
}

void remove_context_menu(const ClassEntry& entry) {
  const std::wstring shell_path = std::wstring(L"Software\\Classes\\") + entry.name + L"\\shell";
  HKEY shell = nullptr;
  // A shell key that cannot be opened ends the removal quietly, which covers a class that never
  // had an entry. Otherwise the verb goes together with its command subkey.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, shell_path.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                    &shell) != ERROR_SUCCESS) {
    return;
  }
  (void)RegDeleteTreeW(shell, kVerb);
  RegCloseKey(shell);
}

// Explorer picks up the changed verbs; nobody waits for it.
void refresh_shell_icons() {
  // A writable array, because CreateProcessW may modify the command line it is given.
  wchar_t command_line[] = L"ie4uinit.exe -show";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    // Closing the handles does not stop the process; it only gives up this program's references to
    // it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

qf::Result<void> toggle_context_menu(bool enable) {
  if (!enable) {
    for (const auto& entry : kClasses) remove_context_menu(entry);
    refresh_shell_icons();
    return {};
  }
  if (auto exe = current_exe_path()) {
    const auto stored = read_default_value(HKEY_CURRENT_USER, kFileCommandKey);
    // The closing quote is part of the comparison, so a stored "C:\Apps\q.exe" "%1" matches
    // C:\Apps\q.exe, but a stored "C:\Apps\q.exe.old" does not. A command for another location
    // fails the match and is written anew below.
    if (stored && stored->rfind(L"\"" + *exe + L"\"", 0) == 0) return {};
  }
  auto exe = current_exe_path();
  if (!exe) return std::move(exe).error();
  // Index 0 picks the first icon in the executable.
  const std::wstring icon = *exe + L",0";
  for (const auto& entry : kClasses) {
    auto added = add_context_menu(entry, *exe, icon);
    if (!added) return added;
  }
  refresh_shell_icons();
  return {};
}

}  // namespace quillferry_lib::desktop
