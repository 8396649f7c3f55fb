#pragma once
// The Linux desktop's ways of starting the program at login and of offering
// "Send with QuillFerry" on files, folders and folder backgrounds: an XDG
// autostart entry, a Nautilus script, a Dolphin service menu and two Nemo
// actions. Everything lives below the user's own folders and every file is
// replaced atomically.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::desktop::linux_desktop {

inline constexpr std::string_view APP_IDENTIFIER = "com.quillferry.desktop";
inline constexpr std::string_view MENU_TEXT = "Send with QuillFerry";
inline constexpr std::string_view INVALID_PATH = "Invalid path";
inline constexpr std::string_view EXE_UNRESOLVED = "failed to resolve current executable path";

struct DesktopPaths {
  std::filesystem::path autostart_entry;      // $XDG_CONFIG_HOME/autostart/<identifier>.desktop
  std::filesystem::path nautilus_script;      // $XDG_DATA_HOME/nautilus/scripts/Send with QuillFerry
  std::filesystem::path dolphin_menu;         // $XDG_DATA_HOME/kio/servicemenus/quillferry-send.desktop
  std::filesystem::path nemo_action;          // $XDG_DATA_HOME/nemo/actions/quillferry-send.nemo_action
  std::filesystem::path nemo_folder_action;   // ... quillferry-send-folder.nemo_action (folder background)
};

// The places above from XDG_CONFIG_HOME / XDG_DATA_HOME when they hold
// absolute paths, else from HOME (~/.config, ~/.local/share). Fails when no
// home folder is known.
qf::Result<DesktopPaths> desktop_paths();

// The running program's path; "Invalid path" when it is not UTF-8 text or
// holds control characters (no desktop file can carry those safely).
qf::Result<std::string> current_exe_path();
// The icon the entries show: the program's own in the icon theme when it runs
// installed, else none (a program in its build tree has no themed icon).
std::string current_icon_name();
qf::Result<void> check_exe_path(const std::string& exe);

// One argument of a Desktop Entry Exec line: in double quotes, with '"', '`',
// '$' and '\' escaped, then the value escaping of the file format ('\' doubled)
// and '%' doubled.
std::string desktop_exec_argument(std::string_view arg);
// One word for the POSIX shell, in single quotes.
std::string shell_word(std::string_view arg);

// The files' contents for `exe`, showing the theme icon `icon` when one is
// given.
std::string autostart_entry(const std::string& exe, std::string_view icon = {});
std::string nautilus_script(const std::string& exe);
std::string dolphin_service_menu(const std::string& exe, std::string_view icon = {});
std::string nemo_action(const std::string& exe, bool folder_background, std::string_view icon = {});

// Writes `content` to `path` through a temporary file in the same folder and a
// rename, creating missing folders; an unchanged file is left alone.
qf::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                       unsigned mode);
// Removes `path`; a missing file is no failure.
qf::Result<void> remove_file(const std::filesystem::path& path);

qf::Result<void> set_start_on_boot_at(bool enabled, const std::string& exe, const DesktopPaths& paths,
                                      std::string_view icon = {});
qf::Result<void> toggle_context_menu_at(bool enable, const std::string& exe, const DesktopPaths& paths,
                                        std::string_view icon = {});

}  // namespace quillferry_lib::desktop::linux_desktop
