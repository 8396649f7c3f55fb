// The plugins "os", "path" and "process".

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/runtime/installation.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/services.hpp"
#include "tests/support/plugin_call.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/scoped_env.hpp"

using nlohmann::json;
using qf::testing::call_plugin;

namespace {

// A restarted copy of this test program only proves that it started again
// with the same arguments, then leaves at once.
const bool kIsRestartedCopy = [] {
  // This initializer runs before main, so a restarted copy leaves before any test can start.
  const char* marker = std::getenv("QF_RESTART_MARKER");
  if (marker == nullptr) return false;
  // The kernel keeps the arguments separated by zero bytes. Binary mode copies them unchanged for
  // a byte-by-byte comparison.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ofstream(marker, std::ios::binary) << in.rdbuf();
  // The output stream is a temporary that ended with its statement, so the marker is complete
  // although _Exit skips all destructors.
  std::_Exit(0);
}();

// A copy of this test program that an update replaces while it runs: the
// file QF_REPLACE_AND_RESTART takes the copy's place, and the copy restarts.
const bool kIsReplacedCopy = [] {
  const char* update = std::getenv("QF_REPLACE_AND_RESTART");
  if (update == nullptr) return false;
  // The path is read before the rename, because afterwards the kernel marks the running file as
  // deleted.
  auto self = qf::running_program();
  std::error_code ec;
  if (!self) std::_Exit(43);
  std::filesystem::rename(update, *self, ec);
  // The variable survives the restart. If the old program starts again, it comes back here, finds
  // no update to rename and leaves with 44.
  if (ec) std::_Exit(44);  // the update was used up: this is the old program again
  auto process = qf::shell::make_process_plugin();
  call_plugin(*process, "restart");
  std::_Exit(42);
}();

// An unknown command records a failure and yields null instead of reading an empty optional.
json ok(qf::shell::Plugin& plugin, const std::string& command, json args = json::object()) {
  const auto answer = call_plugin(plugin, command, std::move(args));
  EXPECT_TRUE(answer && answer->ok) << command << ": " << (answer ? answer->error : "unknown");
  return answer ? answer->value : json();
}

TEST(OsPlugin, ReportsTheRunningSystem) {
  auto os = qf::shell::make_os_plugin();
  EXPECT_EQ(os->name(), "os");
  EXPECT_EQ(ok(*os, "platform"), "linux");
  EXPECT_EQ(ok(*os, "os_type"), "linux");
  EXPECT_EQ(ok(*os, "family"), "unix");
  EXPECT_EQ(ok(*os, "exe_extension"), "");
  // The machine name is read from the kernel, so the test holds on each architecture.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(ok(*os, "arch"), std::string(u.machine));
  EXPECT_FALSE(ok(*os, "version").get<std::string>().empty());
  {
    // LC_ALL and LC_MESSAGES rank above LANG, so they must be out of the way for LANG to decide.
    // "de_AT.UTF-8" loses its encoding and gets a hyphen: "de-AT".
    ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "de_AT.UTF-8");
    EXPECT_EQ(ok(*os, "locale"), "de-AT");
  }
  {
    // LC_ALL wins over LANG, and "C" names no language, so the answer is null and not "de-AT".
    ScopedEnv all("LC_ALL", "C"), lang("LANG", "de_AT.UTF-8");
    EXPECT_EQ(ok(*os, "locale"), nullptr);
  }
  EXPECT_FALSE(call_plugin(*os, "hostname").has_value());
}

TEST(PathPlugin, ResolvesTheWellKnownFolders) {
  qf::testing::TempFolder dir;
  std::filesystem::create_directories(dir / "tmp");
  auto path = qf::shell::make_path_plugin("com.quillferry.desktop");
  const auto resolve = [&](const char* d) { return ok(*path, "resolve_directory", {{"directory", d}}); };
  // The plugin exists before these variables are set, so it has to read the environment on each
  // call and not once when it is made.
  ScopedEnv home("HOME", dir.path().c_str()), config("XDG_CONFIG_HOME", nullptr),
      data("XDG_DATA_HOME", nullptr), tmp("TMPDIR", (dir / "tmp").c_str());

  EXPECT_EQ(resolve("home"), dir.path().string());
  EXPECT_EQ(resolve("appData"), (dir / ".local/share/com.quillferry.desktop").string());
  EXPECT_EQ(resolve("temp"), (dir / "tmp").string());
  EXPECT_EQ(resolve("download"), (dir / "Downloads").string());  // no user-dirs file

  // The comment and the desktop entry must be skipped, and $HOME in the value must be replaced by
  // the home folder.
  qf::testing::write_file(dir / ".config/user-dirs.dirs",
                          "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  EXPECT_EQ(resolve("download"), (dir / "Herunterladen").string());
  // An absolute path is taken as it stands. The changed file takes effect at once, so an earlier
  // result must not be kept.
  qf::testing::write_file(dir / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
  EXPECT_EQ(resolve("download"), "/srv/incoming");
  {
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").c_str());
    EXPECT_EQ(resolve("appData"), (dir / "data/com.quillferry.desktop").string());
    // The free function must agree with the command, or two parts of the program would use
    // different data folders.
    EXPECT_EQ(qf::shell::app_data_dir("com.quillferry.desktop"), dir / "data/com.quillferry.desktop");
  }

  // A folder name the plugin does not know is a failed answer with a text, while an unknown
  // command would give no answer.
  const auto unknown = call_plugin(*path, "resolve_directory", {{"directory", "desktop"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "Unknown directory \"desktop\"");
  const auto missing = call_plugin(*path, "resolve_directory", json::object());
  EXPECT_EQ(missing->error, qf::shell::missing_argument_text("resolve_directory", "directory"));
}

// Collects exit codes in call order, so that the "exit" command can be tested without ending the
// test program.
class ExitRecorder : public qf::shell::ApplicationHandle {
 public:
  qf::Result<void> emit(std::string_view, const json&) override { return {}; }
  void exit(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

TEST(ProcessPlugin, ExitEndsTheLoopWithTheCode) {
  auto process = qf::shell::make_process_plugin();
  auto app = std::make_shared<ExitRecorder>();
  EXPECT_TRUE(call_plugin(*process, "exit", {{"code", 3}}, app)->ok);
  // Without a code the program ends with 0, the second entry in the list below.
  EXPECT_TRUE(call_plugin(*process, "exit", json::object(), app)->ok);
  EXPECT_EQ(app->codes, (std::vector<int>{3, 0}));
  EXPECT_FALSE(call_plugin(*process, "exit", {{"code", "x"}}, app)->ok);
}

TEST(ProcessPlugin, RestartStartsTheSameProgramWithTheSameArguments) {
  qf::testing::TempFolder dir;
  const auto marker = dir / "restarted";
  std::ifstream own("/proc/self/cmdline", std::ios::binary);
  // A forked child has the same command line as its parent, so these bytes are what the restarted
  // copy should write.
  const std::string own_args(std::istreambuf_iterator<char>(own), {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The restart happens in a child, so the test runner lives on and its own environment stays free
  // of the marker variable.
  if (child == 0) {
    ::setenv("QF_RESTART_MARKER", marker.c_str(), 1);
    auto process = qf::shell::make_process_plugin();
    call_plugin(*process, "restart");
    std::_Exit(42);  // only reached when the restart failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 comes from the restarted copy's early exit; 42 would mean that the restart call returned.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qf::testing::read_file(marker), own_args);
}

TEST(ProcessPlugin, RestartAfterAnUpdateStartsTheNewProgram) {
  qf::testing::TempFolder dir;
  const auto program = dir / "program";
  const auto update = dir / "update";
  const auto marker = dir / "restarted";
  // The program is going to be replaced, so it has to be a copy and not the test program itself.
  std::filesystem::copy_file("/proc/self/exe", program);
  // The update is a shell script. Only the new file can write "new", so the marker shows which
  // program was started.
  qf::testing::write_file(update, "#!/bin/sh\necho new > '" + marker.string() + "'\n");
  std::filesystem::permissions(update, std::filesystem::perms::owner_all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must run the copy through exec. After fork alone it would still be the test program,
  // and the rename would replace that file.
  if (child == 0) {
    ::setenv("QF_REPLACE_AND_RESTART", update.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 is the script's own end. The other codes name the step that failed: 127 exec, 43 finding the
  // program, 44 the rename, 42 the restart.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qf::testing::read_file(marker), "new\n");
}

}  // namespace
