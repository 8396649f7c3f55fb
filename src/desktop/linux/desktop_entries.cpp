/*
 * Installs and removes the files that start the program at login and put its send entry into
 * Nautilus, Dolphin and Nemo. The two public functions work out the target paths, the executable
 * and the icon, then pass them to the `_at` variants, which take these as parameters. Those build
 * each file's text, quoting the executable path for the format at hand, and write it through a
 * temporary file and a rename. The executable path has to pass the check before it is put into a
 * file; removal needs no executable path.
 */
#include "src/desktop/linux/desktop_entries.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/file_names.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/installation.hpp"
#include "core/text.hpp"
#include "src/desktop/desktop_integration.hpp"

namespace quillferry_lib::desktop::linux_desktop {
namespace fs = std::filesystem;
using quillferry_core::core::errno_text;

namespace {

// A relative or empty value counts as unset, since a path built from it would depend on the
// working directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// HOME wins; the user database is asked when HOME is unset or not absolute.
std::optional<fs::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 with `found` still null means that the user has no entry, so both are tested.
  // The strings in `pw` point into `buffer`, so the path is copied out before the buffer goes.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

qf::Error write_error(const fs::path& path, int err) {
  return qf::Error("failed to write " + path.string() + ": " + errno_text(err));
}

bool has_content(const fs::path& path, std::string_view content, unsigned mode) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link never counts as unchanged and is replaced by
  // a regular file. A differing mode also forces a rewrite, because a script that lost its
  // executable bit would not run.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.good() || in.eof() ? existing == content : false;
}

// The file format's escaping of a value ('\' itself; control characters were
// refused before).
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Without an icon the whole line is left out, so the result can be joined into the entry as it is.
std::string icon_line(std::string_view icon) {
  return icon.empty() ? std::string() : "Icon=" + escape_value(icon) + "\n";
}

}  // namespace

qf::Result<DesktopPaths> desktop_paths() {
  const auto home = home_folder();
  auto config = absolute_env("XDG_CONFIG_HOME");
  auto data = absolute_env("XDG_DATA_HOME");
  // Home is required only when one of the two variables has to be replaced by a default. This
  // check is what makes the `*home` uses below valid.
  if (!home && (!config || !data)) return qf::Error("the home folder is not known");
  if (!config) config = *home / ".config";
  if (!data) data = *home / ".local" / "share";
  DesktopPaths paths;
  paths.autostart_entry = *config / "autostart" / (std::string(APP_IDENTIFIER) + ".desktop");
  paths.nautilus_script = *data / "nautilus" / "scripts" / std::string(MENU_TEXT);
  paths.dolphin_menu = *data / "kio" / "servicemenus" / "quillferry-send.desktop";
  paths.nemo_action = *data / "nemo" / "actions" / "quillferry-send.nemo_action";
  paths.nemo_folder_action = *data / "nemo" / "actions" / "quillferry-send-folder.nemo_action";
  return paths;
}

qf::Result<void> check_exe_path(const std::string& exe) {
  if (!quillferry_core::core::is_valid_utf8(exe) || exe.empty() || exe.front() != '/') {
    return qf::Error(std::string(INVALID_PATH));
  }
  // Read as unsigned so that the bytes of non-ASCII UTF-8 characters, 0x80 and up, do not turn
  // negative and fall below 0x20. A line break in the path would otherwise start a new line in a
  // desktop file.
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) return qf::Error(std::string(INVALID_PATH));
  }
  return {};
}

qf::Result<std::string> current_exe_path() {
  // The program's path even after an update replaced it while it runs.
  auto exe = qf::running_program();
  if (!exe || exe->empty()) return qf::Error(std::string(EXE_UNRESOLVED));
  std::string text = exe->string();
  QF_TRY(check_exe_path(text));
  return text;
}

std::string current_icon_name() {
  return qf::current_installation(APP_IDENTIFIER) ? std::string(APP_IDENTIFIER) : std::string();
}

// The order of the three layers matters, because the reader undoes them in reverse. The path
// /a$b%c becomes "/a\$b%c" by quoting, "/a\\$b%c" by value escaping and "/a\\$b%%c" at the end. A
// single backslash in the path ends up as four.
std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : escape_value(quoted)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Nothing is special between single quotes except the quote itself, which is written by closing
// the word, adding an escaped quote and opening it again: it's becomes 'it'\''s'.
std::string shell_word(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string autostart_entry(const std::string& exe, std::string_view icon) {
  // Started bare: a start at login carries no path to send.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=QuillFerry\n"
         "Exec=" + desktop_exec_argument(exe) + "\n" +
         icon_line(icon) +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// For a chosen a.txt in /home/u the item is /home/u/a.txt. With several chosen items the first one
// is passed on. `exec` replaces the shell with the program, and the double quotes around $item
// keep a path with spaces in one argument.
std::string nautilus_script(const std::string& exe) {
  // Nautilus passes the chosen items as arguments (names relative to the open
  // folder, which is the working directory) and none on the folder's
  // background. The path always reaches the program absolute, so it can never
  // be taken for an option.
  return "#!/bin/sh\n"
         "# " + std::string(MENU_TEXT) + "\n"
         "if [ \"$#\" -gt 0 ]; then\n"
         "  case \"$1\" in\n"
         "    /*) item=\"$1\" ;;\n"
         "    *) item=\"$PWD/$1\" ;;\n"
         "  esac\n"
         "else\n"
         "  item=\"$PWD\"\n"
         "fi\n"
         "exec " + shell_word(exe) + " \"$item\"\n";
}

std::string dolphin_service_menu(const std::string& exe, std::string_view icon) {
  // all/all covers files and folders; on a folder's background Dolphin offers
  // the entry for the open folder itself.
  return "[Desktop Entry]\n"
         "Type=Service\n"
         "MimeType=all/all;\n"
         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "Actions=sendWithQuillFerry;\n"
         "\n"
         "[Desktop Action sendWithQuillFerry]\n"
         "Name=" + std::string(MENU_TEXT) + "\n" +
         icon_line(icon) +
         "Exec=" + desktop_exec_argument(exe) + " %f\n";
}

// One action covers either a single chosen item or the empty background, selected by the Selection
// key, so the caller writes two files from this function.
std::string nemo_action(const std::string& exe, bool folder_background, std::string_view icon) {
  // Quote=double makes Nemo escape the path for the double quotes around it.
  return "[Nemo Action]\n"
         "Name=" + std::string(MENU_TEXT) + "\n"
         "Comment=" + std::string(MENU_TEXT) + "\n" +
         (icon.empty() ? std::string() : "Icon-Name=" + escape_value(icon) + "\n") +
         "Exec=" + desktop_exec_argument(exe) + (folder_background ? " \"%P\"" : " \"%F\"") + "\n"
         "Quote=double\n"
         "Selection=" + (folder_background ? "none" : "s") + "\n"
         "Extensions=any;\n";
}

// Readers see either the old file or the complete new one. On failure the temporary file is
// unlinked and `path` keeps its former content, though folders created on the way stay.
qf::Result<void> write_file_atomically(const fs::path& path, std::string_view content, unsigned mode) {
  if (has_content(path, content, mode)) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return write_error(path, ec.value());
  // The temporary file sits beside its target because a rename cannot cross file systems. For
  // nemo/actions/quillferry-send.nemo_action the pattern is .quillferry-send.nemo_action.XXXXXX,
  // whose ending keeps it from looking like a finished action.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return write_error(path, errno);
  // Takes the error number by value, since close and unlink may overwrite errno before the message
  // is made.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return write_error(path, err);
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
  // umask taking bits away.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (const int err = qf::write_all(fd, content.data(), content.size())) return fail(err);
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Handled apart from `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return write_error(path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return write_error(path, err);
  }
  return {};
}

qf::Result<void> remove_file(const fs::path& path) {
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return qf::Error("failed to remove " + path.string() + ": " + errno_text(errno));
}

qf::Result<void> set_start_on_boot_at(bool enabled, const std::string& exe, const DesktopPaths& paths,
                                      std::string_view icon) {
  // Comes before the path check because the caller passes an empty `exe` when disabling.
  if (!enabled) return remove_file(paths.autostart_entry);
  QF_TRY(check_exe_path(exe));
  return write_file_atomically(paths.autostart_entry, autostart_entry(exe, icon), 0644);
}

qf::Result<void> toggle_context_menu_at(bool enable, const std::string& exe, const DesktopPaths& paths,
                                        std::string_view icon) {
  if (!enable) {
    // Every entry is tried; the first failure is the answer.
    qf::Result<void> first;
    for (const fs::path* p : {&paths.nautilus_script, &paths.dolphin_menu, &paths.nemo_action,
                              &paths.nemo_folder_action}) {
      auto removed = remove_file(*p);
      if (!removed && first.ok()) first = std::move(removed);
    }
    return first;
  }
  QF_TRY(check_exe_path(exe));
  // Scripts and (on newer Plasma) service menus run only when executable.
  QF_TRY(write_file_atomically(paths.nautilus_script, nautilus_script(exe), 0755));
  QF_TRY(write_file_atomically(paths.dolphin_menu, dolphin_service_menu(exe, icon), 0755));
  QF_TRY(write_file_atomically(paths.nemo_action, nemo_action(exe, false, icon), 0644));
  return write_file_atomically(paths.nemo_folder_action, nemo_action(exe, true, icon), 0644);
}

}  // namespace quillferry_lib::desktop::linux_desktop

namespace quillferry_lib::desktop {

qf::Result<void> set_start_on_boot(bool enabled) {
  auto paths = linux_desktop::desktop_paths();
  if (!paths) return std::move(paths).error();
  std::string exe;
  // The executable is looked up only for enabling, so the entry can still be removed when the
  // program's path cannot be resolved.
  if (enabled) {
    auto found = linux_desktop::current_exe_path();
    if (!found) return std::move(found).error();
    exe = std::move(*found);
  }
  return linux_desktop::set_start_on_boot_at(enabled, exe, *paths, linux_desktop::current_icon_name());
}

qf::Result<void> toggle_context_menu(bool enable) {
  auto paths = linux_desktop::desktop_paths();
  if (!paths) return std::move(paths).error();
  std::string exe;
  if (enable) {
    auto found = linux_desktop::current_exe_path();
    if (!found) return std::move(found).error();
    exe = std::move(*found);
  }
  return linux_desktop::toggle_context_menu_at(enable, exe, *paths, linux_desktop::current_icon_name());
}

}  // namespace quillferry_lib::desktop
