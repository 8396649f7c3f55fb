// The permission table of the plugin commands, checked the way the shell
// checks every plugin call from a page.

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/context.hpp"
#include "src/commands/permissions.hpp"

using qf::shell::check_permission;

namespace {

// The table is resolved on the first call and kept for the whole run, so the tests share one
// object and must only read it. Loops may hold references into it, since a function-local static
// lives until exit.
const qf::shell::PermissionTable& table() {
  static const auto t = quillferry_lib::permission_table();
  return t;
}

// Crosses 30 commands with the three window labels, 90 checks in all. A refusal prints its own
// text, so a failure names the window, the command and the reason.
TEST(Permissions, WhatTheInterfaceCallsIsGrantedToEveryWindow) {
  const char* granted[] = {
      "plugin:store|load",       "plugin:store|get",           "plugin:store|set",
      "plugin:store|get_store",  "plugin:dialog|open",         "plugin:dialog|save",
      "plugin:dialog|message",   "plugin:notification|notify", "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      "plugin:os|platform",      "plugin:os|locale",           "plugin:os|exe_extension",
      "plugin:path|resolve_directory", "plugin:updater|check", "plugin:updater|download_and_install",
      "plugin:window|set_size",  "plugin:window|set_resizable", "plugin:window|set_position",
      "plugin:window|start_dragging", "plugin:window|set_focus", "plugin:window|close",
      "plugin:window|minimize",  "plugin:window|is_visible",   "plugin:webview|set_webview_zoom",
      "plugin:event|listen",     "plugin:app|version",       "plugin:process|restart",
  };
  for (const char* window : {"main", "dropzone", "tray-popup"}) {
    for (const char* command : granted) {
      const auto check = check_permission(table(), window, command);
      EXPECT_TRUE(check.allowed) << window << " " << command << ": " << check.refusal;
    }
  }
}

TEST(Permissions, RefusedCallsGetTheRefusalText) {
  struct Case {
    const char* window;
    const char* command;
  };
  const Case refused[] = {
      {"main", "plugin:native-utils|get_safe_download_dir"},
      {"main", "plugin:native-utils|select_download_folder"},
      {"main", "plugin:native-utils|write_clipboard"},  // no such command either
      {"main", "plugin:process|exit"},
      {"main", "plugin:clipboard-manager|read_text"},
      {"main", "plugin:shell|spawn"},  // the interface starts no child processes
      {"main", "plugin:shell|open"},
      {"main", "plugin:http|fetch"},  // the interface fetches through the webview
      {"main", "plugin:os|hostname"},
      {"main", "plugin:opener|open_path"},
      {"main", "plugin:window|show"},
      {"main", "plugin:window|unminimize"},
      {"main", "plugin:window|toggle_maximize"},
      {"main", "plugin:notification|registerListener"},
      {"main", "plugin:store|no_such_command"},  // unknown in a plugin namespace: refused, not "not found"
      {"settings", "plugin:store|get"},          // a window outside the three
      {"", "plugin:store|get"},
      {"main-2", "plugin:window|set_size"},
  };
  for (const auto& c : refused) {
    const auto check = check_permission(table(), c.window, c.command);
    EXPECT_FALSE(check.allowed) << c.window << " " << c.command;
    // The text is compared whole, so for example plugin:shell|open must give "Command
    // plugin:shell|open not allowed by ACL". The window is not part of it, which is why a wrong
    // window and an unknown command read alike.
    EXPECT_EQ(check.refusal, std::string("Command ") + c.command + " not allowed by ACL");
    EXPECT_TRUE(check.scopes.empty());
  }
}

TEST(Permissions, TableShapeAndScopes) {
  // Every granted command names all three windows, sorted, and carries no command scope.
  for (const auto& [command, grants] : table().allowed) {
    // An empty grant list would let the inner loop pass without checking anything, hence the
    // separate assertion. The window vectors below compare in order, so an unsorted list fails
    // too.
    ASSERT_FALSE(grants.empty()) << command;
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.windows, (std::vector<std::string>{"dropzone", "main", "tray-popup"})) << command;
      EXPECT_FALSE(grant.scope_id.has_value()) << command;
    }
  }
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  // 153 commands less shell spawn and the five http commands, plus the restart
  // after an update.
  EXPECT_EQ(table().allowed.size(), 148u);

  ASSERT_EQ(table().global_scopes.size(), 1u);
  const auto& opener = table().global_scopes.at("opener");
  const nlohmann::json urls = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  // The expected list is the four URL patterns followed by the same four again, eight entries.
  // JSON arrays compare by order and length, so merging the duplicates in the table would fail
  // here.
  nlohmann::json twice = urls;
  for (const auto& u : urls) twice.push_back(u);
  EXPECT_EQ(opener.allow, twice);
  EXPECT_TRUE(opener.deny.empty());

  const auto check = check_permission(table(), "main", "plugin:opener|open_url");
  ASSERT_TRUE(check.allowed);
  // The one scope returned for open_url is the plugin-wide opener entry, as the command carries
  // none of its own. The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(check.scopes.size(), 1u);
  EXPECT_EQ(check.scopes[0].allow, twice);
}

// Tables are resolved by platform name, so the Android rules can be checked on another host. There
// main keeps plugin:store|get while dropzone loses it. For Linux and Windows just the number of
// commands is compared, not their contents.
TEST(Permissions, AndroidRecordAppliesOnlyOnAndroid) {
  const auto android = quillferry_lib::resolve_permission_table("android");
  EXPECT_TRUE(check_permission(android, "main", "plugin:store|get").allowed);
  EXPECT_FALSE(check_permission(android, "dropzone", "plugin:store|get").allowed);
  const auto linux_table = quillferry_lib::resolve_permission_table("linux");
  const auto windows_table = quillferry_lib::resolve_permission_table("windows");
  EXPECT_EQ(linux_table.allowed.size(), windows_table.allowed.size());
}

}  // namespace
