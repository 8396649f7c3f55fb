#pragma once
// A fake application with its own state and folders, whose commands go
// through the real dispatch_command.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app_state/app_state.hpp"
#include "src/commands/command_table.hpp"
#include "tests/support/fake_app.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/scoped_env.hpp"

namespace qf::testing {

struct DispatchFixture : ::testing::Test {
  using Answer = RecordingResponder::Answer;

  TempFolder root;
  ScopedTmpdir tmpdir{root.path()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").c_str()};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  quillferry_lib::app_state::AppStateHandle state = quillferry_lib::app_state::make_app_state();

  void SetUp() override { app->manage(state); }

  // The answer of one call; fails the test when the name is not taken or no
  // answer comes.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto c = make_call(app, name, std::move(args));
    EXPECT_TRUE(quillferry_lib::dispatch_command(c)) << name;
    auto answer = responder_of(c)->wait();
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    return answer.value_or(Answer{false, "no answer"});
  }
};

}  // namespace qf::testing
