// Launch intents from the program's arguments and from a second start.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/app_state/app_state.hpp"
#include "src/desktop/launch_intent.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_shell.hpp"

using namespace quillferry_lib;
using Emitted = qf::testing::FakeApp::Emitted;
using Args = std::vector<std::string>;

namespace {

// The intent is the first argument after position 0 that does not start with a dash. Position 0 is
// skipped whatever it holds, so "-not-the-program" is passed over and "/x" found. A lone "--" is
// skipped like any option, and options take no value: after "--automation" the answer is "/a". An
// empty argument still counts as an intent, unlike no argument at all.
TEST(LaunchIntent, FirstArgumentAfterTheProgramThatIsNoOption) {
  struct Case {
    Args args;
    std::optional<std::string> intent;
  } cases[] = {
      {{"quillferry"}, std::nullopt},
      {{}, std::nullopt},
      {{"quillferry", "--verbose"}, std::nullopt},
      {{"quillferry", "-x", "/home/u/file.txt"}, "/home/u/file.txt"},
      {{"quillferry", "--", "/p"}, "/p"},
      {{"quillferry", "--automation", "/a", "/b"}, "/a"},
      {{"quillferry", ""}, ""},
      {{"-not-the-program", "/x"}, "/x"},
      {{"quillferry", "C:\\Users\\a b\\f \"q\".txt"}, "C:\\Users\\a b\\f \"q\".txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_intent_from_args(c.args), c.intent) << ::testing::PrintToString(c.args);
  }
}

// The state is a by-value parameter of the coroutine, so it lives in the coroutine's frame across
// the lock; a capture would live in the lambda object instead.
std::optional<std::string> pending(const std::shared_ptr<qf::testing::FakeApp>& app) {
  auto state = app->state<qf::runtime::AsyncMutexed<app_state::AppState>>();
  return qf::runtime::Runtime::global().block_on([](auto s) -> qf::runtime::Task<std::optional<std::string>> {
    auto guard = co_await s->lock();
    co_return guard->pending_launch_intent;
  }(state));
}

// Waits for at least n events, so surplus ones end the wait too and are left for the caller's
// exact comparison to catch.
bool wait_for_events(const std::shared_ptr<qf::testing::FakeApp>& app, std::size_t n) {
  return qf::testing::eventually([&] { return app->emitted().size() >= n; });
}

TEST(LaunchIntent, SecondStartBringsMainForwardThenStoresAndAnnouncesTheIntent) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  app->manage(app_state::make_app_state(std::string("/older")));
  auto main = app->add_window("main");
  main->fail("show");  // failures change nothing

  handle_second_instance(app, {"quillferry", "--flag", "/tmp/a \"b\"\\c"}, "/ignored");
  // The refused "show" is still recorded, and the two later calls must follow it.
  EXPECT_EQ(main->calls(), (Args{"show", "unminimize", "set_focus"}));
  // The event is announced after the intent is stored, so once it is seen the pending intent can
  // be read without another wait.
  ASSERT_TRUE(wait_for_events(app, 1));
  EXPECT_EQ(app->emitted(), (std::vector<Emitted>{{"launch-intent", "/tmp/a \"b\"\\c"}}));
  EXPECT_EQ(pending(app), "/tmp/a \"b\"\\c") << "replaces the older intent";
  EXPECT_NE(app->emitted()[0].payload.dump().find(R"(\"b\"\\c)"), std::string::npos) << "escaped as JSON";
}

TEST(LaunchIntent, SecondStartWithoutIntentOnlyBringsMainForward) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  app->manage(app_state::make_app_state());
  auto main = app->add_window("main");
  handle_second_instance(app, {"quillferry", "-v"}, "/");
  // There is no event to wait for here, so a fixed pause gives an unwanted one time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(main->calls().size(), 3u);
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_EQ(pending(app), std::nullopt);
}

TEST(LaunchIntent, WithoutMainWindowTheIntentStillArrives) {
  auto app = std::make_shared<qf::testing::FakeApp>();
  app->manage(app_state::make_app_state());
  handle_second_instance(app, {"quillferry", "/x"}, "/");
  ASSERT_TRUE(wait_for_events(app, 1));
  EXPECT_EQ(pending(app), "/x");
}

}  // namespace
