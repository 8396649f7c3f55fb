// Start at login and the file managers' "Send with QuillFerry" entries in a
// temporary home: each entry is added and removed cleanly, the command lines
// survive awkward program paths, and the chosen path reaches the program as
// its first non-option argument (its launch intent).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "src/desktop/desktop_integration.hpp"
#include "src/desktop/linux/desktop_entries.hpp"
#include "support/temp_folder.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quillferry_lib::desktop::linux_desktop;
using qf::testing::read_file;
using qf::testing::TempFolder;
using qf::testing::write_file;

// The value of `key` in a desktop-style file, with the format's escapes undone.
std::string value_of(const std::string& file, const std::string& key) {
  std::smatch m;
  const std::string text = read_file(file);
  if (!std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return "";
  std::string raw = m[2].str(), out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char n = raw[++i];
      out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// What a shell makes of text inside double quotes.
std::string double_quoted_content(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct DesktopEntries : ::testing::Test {
  TempFolder root;
  DesktopPaths paths;
  // A program path with everything a command line can trip over.
  const fs::path bin = root / "bin dir" / "Quill \"Ferry\" $HOME `id` 50% it's \\odd";
  const fs::path argv_file = root / "argv.out";
  // A chosen item with the same troubles, and a leading dash.
  const fs::path item = root / "files" / "-my \"file\" $x `y` 'z'\\w.txt";

  void SetUp() override {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto p = desktop_paths();
    ASSERT_TRUE(p.ok());
    paths = *p;
    // The stand-in program writes its arguments, one per line.
    write_file(bin, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + shell_word(argv_file.string()) +
                        "\n");
    fs::permissions(bin, fs::perms::owner_all);
    write_file(item, "x");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

  // Runs `command` with sh in `cwd` and answers the program's arguments.
  std::vector<std::string> run(const std::string& command, const fs::path& cwd = fs::path("/")) {
    fs::remove(argv_file);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::vector<std::string> args;
    if (!fs::exists(argv_file)) return {{"<program did not run>"}};
    std::string text = read_file(argv_file), line;
    for (char c : text) {
      if (c == '\n') {
        args.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return args;
  }

  // The launch intent of a start with `args`: the first one not beginning with "-".
  static std::optional<std::string> intent(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      if (!a.starts_with("-")) return a;
    }
    return std::nullopt;
  }

  std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(DesktopEntries, PlacesFollowTheXdgVariablesOrTheHome) {
  EXPECT_EQ(paths.autostart_entry, root / "config" / "autostart" / "com.quillferry.desktop.desktop");
  EXPECT_EQ(paths.nautilus_script, root / "data" / "nautilus" / "scripts" / "Send with QuillFerry");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::unsetenv("XDG_DATA_HOME");
  auto fallback = desktop_paths();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->autostart_entry.parent_path(), root / "home" / ".config" / "autostart");
  EXPECT_EQ(fallback->dolphin_menu.parent_path(), root / "home" / ".local" / "share" / "kio" / "servicemenus");
}

TEST_F(DesktopEntries, StartAtLoginStartsTheProgramBare) {
  ASSERT_TRUE(set_start_on_boot_at(true, bin.string(), paths).ok());
  ASSERT_TRUE(set_start_on_boot_at(true, bin.string(), paths).ok());  // twice: one entry
  EXPECT_EQ(files_below(root / "config"), std::vector<fs::path>{paths.autostart_entry});
  EXPECT_EQ(value_of(paths.autostart_entry, "Type"), "Application");
  const std::string exec = value_of(paths.autostart_entry, "Exec");
  EXPECT_EQ(run(replace_all(exec, "%%", "%")), std::vector<std::string>{});  // ran, without a launch intent

  ASSERT_TRUE(set_start_on_boot_at(false, bin.string(), paths).ok());
  EXPECT_FALSE(fs::exists(paths.autostart_entry));
  EXPECT_TRUE(set_start_on_boot_at(false, bin.string(), paths).ok());
}

TEST_F(DesktopEntries, AnInstalledProgramsEntriesShowItsThemeIcon) {
  const std::string icon = "com.quillferry.desktop";
  ASSERT_TRUE(set_start_on_boot_at(true, bin.string(), paths, icon).ok());
  ASSERT_TRUE(toggle_context_menu_at(true, bin.string(), paths, icon).ok());
  EXPECT_EQ(value_of(paths.autostart_entry, "Icon"), icon);
  EXPECT_EQ(value_of(paths.dolphin_menu, "Icon"), icon);
  EXPECT_EQ(value_of(paths.nemo_action, "Icon-Name"), icon);
  EXPECT_EQ(value_of(paths.nemo_folder_action, "Icon-Name"), icon);
  EXPECT_EQ(run(replace_all(value_of(paths.autostart_entry, "Exec"), "%%", "%")), std::vector<std::string>{});

  // The build tree's program has no themed icon: the entries name none.
  ASSERT_TRUE(set_start_on_boot_at(true, bin.string(), paths).ok());
  ASSERT_TRUE(toggle_context_menu_at(true, bin.string(), paths).ok());
  EXPECT_EQ(read_file(paths.autostart_entry).find("Icon"), std::string::npos);
  EXPECT_EQ(read_file(paths.dolphin_menu).find("Icon"), std::string::npos);
  EXPECT_EQ(read_file(paths.nemo_action).find("Icon"), std::string::npos);
}

// On Windows the Run value is a command line: unquoted, a path with a space
// could start "C:\Program.exe" in its place.
TEST(StartAtLoginCommand, TheWindowsRunValueIsTheQuotedPathAlone) {
  using quillferry_lib::desktop::start_at_login_command;
  EXPECT_EQ(start_at_login_command("C:\\Program Files\\QuillFerry\\quillferry.exe"),
            "\"C:\\Program Files\\QuillFerry\\quillferry.exe\"");
  EXPECT_EQ(start_at_login_command("C:\\q.exe"), "\"C:\\q.exe\"");
}

TEST_F(DesktopEntries, EachFileManagerHandsTheChosenPathOver) {
  ASSERT_TRUE(toggle_context_menu_at(true, bin.string(), paths).ok());
  const fs::path folder = item.parent_path();

  // Nautilus: chosen items come as names relative to the open folder, the
  // background gives none.
  const std::string script = shell_word(paths.nautilus_script.string());
  EXPECT_EQ(intent(run(script + " " + shell_word(item.filename().string()), folder)), item.string());
  EXPECT_EQ(intent(run(script + " " + shell_word(item.string()))), item.string());
  EXPECT_EQ(intent(run(script, folder)), folder.string());

  // Dolphin: %f is the chosen file or folder.
  const std::string dolphin = value_of(paths.dolphin_menu, "Exec");
  EXPECT_EQ(intent(run(replace_all(replace_all(dolphin, "%f", shell_word(item.string())), "%%", "%"))), item.string());

  // Nemo with Quote=double: %F and %P arrive escaped for the quotes around them.
  EXPECT_EQ(value_of(paths.nemo_action, "Quote"), "double");
  const std::string nemo = value_of(paths.nemo_action, "Exec");
  EXPECT_EQ(intent(run(replace_all(replace_all(nemo, "%F", double_quoted_content(item.string())), "%%", "%"))),
            item.string());
  EXPECT_EQ(value_of(paths.nemo_folder_action, "Selection"), "none");
  const std::string background = value_of(paths.nemo_folder_action, "Exec");
  EXPECT_EQ(intent(run(replace_all(replace_all(background, "%P", double_quoted_content(folder.string())), "%%", "%"))),
            folder.string());

  EXPECT_EQ(files_below(root / "data").size(), 4u);  // no temporary file stays behind
  struct stat st {};
  ASSERT_EQ(::stat(paths.nautilus_script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(toggle_context_menu_at(false, bin.string(), paths).ok());
  EXPECT_TRUE(files_below(root / "data").empty());
  EXPECT_TRUE(toggle_context_menu_at(false, bin.string(), paths).ok());
}

TEST_F(DesktopEntries, BadProgramPathsAndUnwritableFoldersWriteNothing) {
  for (const std::string& exe : {std::string("/opt/q\xff"), std::string("/opt/two\nlines"), std::string("bin/q"),
                                std::string()}) {
    EXPECT_EQ(set_start_on_boot_at(true, exe, paths).error().message(), "Invalid path");
    EXPECT_EQ(toggle_context_menu_at(true, exe, paths).error().message(), "Invalid path");
  }
  EXPECT_TRUE(files_below(root / "config").empty());
  EXPECT_TRUE(files_below(root / "data").empty());

  // A file where a folder should be: refused even for root.
  write_file(root / "blocked", "");
  DesktopPaths blocked = paths;
  blocked.autostart_entry = root / "blocked" / "autostart" / "q.desktop";
  blocked.nautilus_script = root / "blocked" / "scripts" / "Send";
  auto on = set_start_on_boot_at(true, bin.string(), blocked);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message(),
            "failed to write " + blocked.autostart_entry.string() + ": Not a directory (os error 20)");
  auto menu = toggle_context_menu_at(true, bin.string(), blocked);
  ASSERT_FALSE(menu.ok());
  EXPECT_TRUE(menu.error().message().starts_with("failed to write " + blocked.nautilus_script.string()));
  EXPECT_TRUE(files_below(root / "data").empty());
}

TEST_F(DesktopEntries, AnEntryIsReplacedWholeNeverInPlace) {
  write_file(paths.autostart_entry, "old");
  const fs::path other = root / "old-exec";
  fs::create_hard_link(paths.autostart_entry, other);
  ASSERT_TRUE(set_start_on_boot_at(true, bin.string(), paths).ok());
  EXPECT_EQ(read_file(other), "old");  // the old file was not written into
  EXPECT_NE(read_file(paths.autostart_entry), "old");
}

}  // namespace
