// The native-utils plugin: refused to every window by the permission table,
// and, answered directly, its 18 commands, their arguments, the Downloads
// lookup and the permission manifest.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "platform/shell/command_args.hpp"
#include "plugins/native-utils/src/lib/plugin.hpp"
#include "src/commands/permissions.hpp"
#include "support/fake_app.hpp"
#include "support/temp_folder.hpp"

namespace {
using nlohmann::json;
using qf::testing::FakeApp;
using Answer = qf::testing::RecordingResponder::Answer;
namespace nu = quillferry_native_utils;

// Drives the native-utils plugin straight through its handle(), past the permission layer, and
// checks that layer apart from it. Each fixture test starts with a new FakeApp and plugin, joined
// by setup() before the first command. Commands go in through call(), which hands back the
// recorded answer as a success flag and a JSON value. The last two tests need no plugin object:
// one asks the app's permission table, the other reads the manifest.
struct NativeUtilsPlugin : ::testing::Test {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  qf::shell::PluginPtr plugin = nu::make_plugin();

  void SetUp() override { plugin->setup(app); }

  // Expects handle() to claim the command, then waits for its responder. If no answer comes, the
  // result is a failed Answer with the text "no answer", so the caller's comparison reports it
  // instead of reading an empty optional.
  Answer call(const std::string& name, json args = json::object()) {
    auto c = qf::testing::make_call(app, name, std::move(args));
    EXPECT_TRUE(plugin->handle(c)) << name;
    return qf::testing::responder_of(c)->wait().value_or(Answer{false, "no answer"});
  }
};

TEST_F(NativeUtilsPlugin, EveryCommandAnswersAsOnTheDesktop) {
  EXPECT_EQ(plugin->name(), "native-utils");
  const json null = nullptr;
  const json granted = {{"granted", true}};
  const std::vector<std::tuple<std::string, json, bool, json>> cases = {
      {"select_download_folder", json::object(), false, nu::NOT_SUPPORTED},
      {"select_send_document", json::object(), false, nu::NOT_SUPPORTED},
      {"select_send_folder", json::object(), false, nu::NOT_SUPPORTED},
      {"start_foreground_service", json::object(), true, null},
      {"start_foreground_service", {{"title", "t"}}, true, null},
      {"start_foreground_service", {{"title", "t"}, {"text", "x"}}, true, null},
      {"stop_foreground_service", json::object(), true, null},
      {"get_fcm_token", json::object(), true, null},
      {"set_firebase_user_id", {{"userId", "u-1"}}, true, null},
      {"open_notification_settings", json::object(), true, null},
      {"share_image_bytes", {{"base64Png", "iVBOR"}}, false, nu::NOT_SUPPORTED},
      {"share_text", {{"text", "hello"}}, false, nu::NOT_SUPPORTED},
      {"read_clipboard", json::object(), false, nu::NOT_SUPPORTED},
      {"check_pending_intent", json::object(), true, null},
      {"check_storage_permission", json::object(), true, granted},
      {"request_storage_permission", json::object(), true, null},
      {"request_audio_permission", json::object(), true, granted},
      {"start_shake_detection", json::object(), true, null},
      {"stop_shake_detection", json::object(), true, null},
  };
  // Flag and value are compared separately, since a command that does nothing succeeds with null
  // while an unsupported one fails with NOT_SUPPORTED as its value.
  for (const auto& [name, args, ok, value] : cases) {
    const Answer a = call(name, args);
    EXPECT_EQ(a.ok, ok) << name;
    EXPECT_EQ(a.value, value) << name;
  }
  // The path depends on the environment of the test run, so just its shape is checked here;
  // DownloadsFolderElseWorkingDirectory sets the environment and checks the exact value.
  const Answer dir = call("get_safe_download_dir");
  ASSERT_TRUE(dir.ok);
  EXPECT_TRUE(dir.value.at("path").is_string());
  EXPECT_TRUE(app->state<nu::NativeUtils>() != nullptr);
}

// A bad argument must win over the command's own result: share_text would answer NOT_SUPPORTED,
// yet without its text it reports the missing argument instead.
TEST_F(NativeUtilsPlugin, ArgumentsAreReadFirst) {
  EXPECT_EQ(call("share_text").value, qf::shell::missing_argument_text("share_text", "text"));
  EXPECT_EQ(call("share_image_bytes", {{"text", "t"}}).value,
            qf::shell::missing_argument_text("share_image_bytes", "base64Png"));
  EXPECT_EQ(call("set_firebase_user_id", {{"userId", 42}}).value,
            qf::shell::invalid_argument_text("set_firebase_user_id", "userId",
                                             qf::shell::args::type_text(json(42), "a string")));
  // The title may be left out, as the table above shows, but one that is present must still be a
  // string: false is an error and is not treated as absent.
  EXPECT_EQ(call("start_foreground_service", {{"title", false}}).value,
            qf::shell::invalid_argument_text("start_foreground_service", "title",
                                             qf::shell::args::type_text(json(false), "a string")));

  // Names match exactly, so a trailing space, a capital or an empty name is not claimed. handle()
  // then returns false, which is why call(), which expects true, is not used here.
  for (const char* unknown : {"write_clipboard", "open_url", "share_text ", "Share_text", ""}) {
    auto c = qf::testing::make_call(app, unknown);
    EXPECT_FALSE(plugin->handle(c)) << unknown;
  }
}

TEST_F(NativeUtilsPlugin, DownloadsFolderElseWorkingDirectory) {
  qf::testing::TempFolder root;
  const std::string home = (root / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  qf::testing::write_file(root / "config" / "user-dirs.dirs",
                          "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/T\\\"el\\\\chargements \xf0\x9f\x93\xa5\"\n");
  EXPECT_EQ(call("get_safe_download_dir").value,
            json({{"path", home + "/T\"el\\chargements \xf0\x9f\x93\xa5"}}));

  // XDG_CONFIG_HOME still points at the folder, now without its file. The answer must then be the
  // working directory, not a guessed folder under HOME.
  std::filesystem::remove(root / "config" / "user-dirs.dirs");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(call("get_safe_download_dir").value, json({{"path", cwd}}));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(NativeUtilsPermissions, EveryCommandIsRefusedToEveryWindow) {
  const auto table = quillferry_lib::permission_table();
  for (const char* window : {"main", "dropzone", "tray-popup"}) {
    for (const char* command :
         {"select_download_folder", "select_send_document", "select_send_folder", "start_foreground_service",
          "stop_foreground_service", "get_fcm_token", "set_firebase_user_id", "open_notification_settings",
          "share_image_bytes", "share_text", "read_clipboard", "check_pending_intent", "check_storage_permission",
          "request_storage_permission", "get_safe_download_dir", "request_audio_permission",
          "start_shake_detection", "stop_shake_detection"}) {
      const std::string full = std::string("plugin:native-utils|") + command;
      // The table is asked for the full name, prefix included, as in
      // plugin:native-utils|share_text, and the refusal text quotes that same full name.
      const auto check = qf::shell::check_permission(table, window, full);
      EXPECT_FALSE(check.allowed) << window << " " << full;
      EXPECT_EQ(check.refusal, qf::shell::not_allowed_text(full));
    }
  }
}

TEST(NativeUtilsManifest, SevenGrantableCommandsAllowedByDefault) {
  const auto manifest = nu::permission_manifest();
  const auto& permissions = manifest.at("permissions");
  // Seven commands with an allow and a deny entry each make 14. The pairs follow one another, so
  // index 0 allows the first command, 1 denies it, and 13 denies the seventh. Identifiers use
  // hyphens where the command names have underscores.
  ASSERT_EQ(permissions.size(), 14u);
  EXPECT_EQ(permissions[0].at("identifier"), "allow-select-download-folder");
  EXPECT_EQ(permissions[0].at("commands").at("allow"), json::array({"select_download_folder"}));
  EXPECT_EQ(permissions[1].at("identifier"), "deny-select-download-folder");
  EXPECT_EQ(permissions[1].at("commands").at("deny"), json::array({"select_download_folder"}));
  EXPECT_EQ(permissions[13].at("identifier"), "deny-get-safe-download-dir");
  const auto& defaults = manifest.at("default");
  EXPECT_EQ(defaults.at("identifier"), "default");
  EXPECT_EQ(defaults.at("description"), "");
  EXPECT_EQ(defaults.at("permissions"),
            json::array({"allow-select-download-folder", "allow-select-send-document", "allow-select-send-folder",
                         "allow-request-audio-permission", "allow-start-shake-detection",
                         "allow-stop-shake-detection", "allow-get-safe-download-dir"}));
}

}  // namespace
