// What closing a window does, and bringing the main window forward.

#include <gtest/gtest.h>

#include "src/app_state/app_state.hpp"
#include "src/desktop/window_events.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/log_lines.hpp"

using namespace quillferry_lib;
using qf::shell::WindowEvent;

namespace {

// These tests pass window events to the handler, or ask for the main window, then check what a
// fake application and its windows recorded: exit codes, window calls and log lines. The
// close-to-tray setting is not held by the fake application, so it outlasts one test. This guard
// turns it on for a scope, and its destructor sets it to false, not to the earlier value, even if
// the scope is left early.
struct CloseToTray {
  explicit CloseToTray(bool on) { app_state::set_close_to_tray(on); }
  ~CloseToTray() { app_state::set_close_to_tray(false); }
};

TEST(WindowEvents, CloseEndsTheProgramUnlessCloseToTrayHidesTheWindow) {
  for (const char* label : {"main", "dropzone", "tray-popup"}) {
    auto app = std::make_shared<qf::testing::FakeApp>();
    auto window = app->add_window(label);
    qf::testing::Lines lines;
    {
      // The kind stays at its default, which the handler treats as a request to close.
      WindowEvent event;
      handle_window_event(app, *window, event);
      EXPECT_FALSE(event.close_prevented) << label;
      EXPECT_EQ(app->exits(), std::vector<int>{0}) << label;
      EXPECT_TRUE(window->calls().empty()) << label;
      EXPECT_EQ(lines.with("Close to tray disabled — quitting app").size(), 1u);
    }
    {
      CloseToTray on(true);
      window->fail("hide");  // a failure to hide changes nothing
      WindowEvent event;
      handle_window_event(app, *window, event);
      EXPECT_TRUE(event.close_prevented) << label;
      EXPECT_EQ(window->calls(), std::vector<std::string>{"hide"}) << label;
      // The application is shared with the block above, so this 0 is that block's exit; a second
      // quit would give {0, 0}.
      EXPECT_EQ(app->exits(), std::vector<int>{0}) << "no second exit for " << label;
      EXPECT_EQ(lines.with("Close to tray enabled — hiding window").size(), 1u);
    }
  }
}

TEST(WindowEvents, OtherEventsAreIgnored) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  auto window = app->add_window("main");
  for (auto kind : {WindowEvent::Kind::Destroyed, WindowEvent::Kind::Focused, WindowEvent::Kind::Unfocused}) {
    WindowEvent event;
    event.kind = kind;
    handle_window_event(app, *window, event);
  }
  // Checked once after the loop, since one application and window collect the effects of all three
  // kinds.
  EXPECT_TRUE(app->exits().empty());
  EXPECT_TRUE(window->calls().empty());
}

TEST(WindowEvents, OpenMainWindowShowsUnminimisesAndFocusesIgnoringFailures) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  open_main_window(app);  // no main window: nothing happens
  auto main = app->add_window("main");
  main->fail("show");
  main->fail("unminimize");
  qf::testing::Lines lines;
  open_main_window(app);
  // Both earlier steps fail, yet set_focus is still reached, and the order is fixed.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(lines.with("quillferry_lib").empty()) << lines.text();
}

}  // namespace
