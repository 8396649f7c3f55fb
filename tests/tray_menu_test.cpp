// The tray menu's items.

#include <gtest/gtest.h>

#include "src/desktop/tray_menu.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_lines.hpp"

using namespace quillferry_lib::tray_menu;
using Emitted = qf::testing::FakeApp::Emitted;

namespace {

// Sends one menu id after another to the same fake app. Its window and app records add up over the
// whole test, so each expectation covers the earlier steps too.
TEST(TrayMenu, ItemsActOnTheMainWindowAndTheProgram) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  auto main = app->add_window("main");
  qf::testing::Lines lines;

  handle_tray_menu_event(app, "open");
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app->emitted().empty());

  handle_tray_menu_event(app, "update");
  // Three calls from "open" plus the same three again for "update".
  EXPECT_EQ(main->calls().size(), 6u) << "brought forward before the event";
  EXPECT_EQ(app->emitted(), (std::vector<Emitted>{{"quill:check-update-request", nullptr}}));

  handle_tray_menu_event(app, "something else");
  // An unknown id changes nothing: the count stays at 6 and no exit is recorded.
  EXPECT_EQ(main->calls().size(), 6u);
  EXPECT_TRUE(app->exits().empty());

  handle_tray_menu_event(app, "quit");
  EXPECT_EQ(app->exits(), std::vector<int>{0});
  auto quit = lines.with("Quit requested from tray");
  ASSERT_EQ(quit.size(), 1u);
  // The log line must also name the module it came from.
  EXPECT_NE(quit[0].find("quillferry_lib::tray_menu"), std::string::npos) << quit[0];
}

// With no window added there is nothing to bring forward, yet the event must still go out.
TEST(TrayMenu, UpdateWithoutMainWindowStillAsksForTheCheck) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  handle_tray_menu_event(app, "update");
  EXPECT_EQ(app->emitted(), (std::vector<Emitted>{{"quill:check-update-request", nullptr}}));
}

// Each block builds its own app, window and log capture, so calls and lines from the first case
// cannot count in the second.
TEST(TrayMenu, ShowMainWindowWarnsAboutShowAndFocusFailures) {
  {
    auto app = std::make_shared<qf::testing::FakeApp>();
    auto main = app->add_window("main");
    main->fail("show");
    qf::testing::Lines lines;
    show_main_window(app);
    EXPECT_EQ(main->calls(), std::vector<std::string>{"show"}) << "stops after a failed show";
    EXPECT_EQ(lines.with("Failed to show window: show failed").size(), 1u) << lines.text();
  }
  {
    auto app = std::make_shared<qf::testing::FakeApp>();
    auto main = app->add_window("main");
    // A failed unminimize is passed over and focus is still tried, unlike a failed show, which
    // ends the sequence.
    main->fail("unminimize");
    main->fail("set_focus");
    qf::testing::Lines lines;
    show_main_window(app);
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_EQ(lines.with("Failed to set focus on window: set_focus failed").size(), 1u) << lines.text();
    // Two calls fail but only the focus failure is logged, hence one warning.
    EXPECT_EQ(lines.with("WARN").size(), 1u) << "no line for the unminimise";
  }
}

}  // namespace
