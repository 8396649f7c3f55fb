#pragma once
// Launch intents: a path to send, taken from the program's own arguments at
// start or handed over by a second launch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib {

// Carries the path a second launch handed over.
inline constexpr std::string_view LAUNCH_INTENT_EVENT = "launch-intent";

// Skips the program path and takes the first argument that does not begin
// with "-" (the empty argument qualifies).
std::optional<std::string> launch_intent_from_args(const std::vector<std::string>& args);

// The single-instance callback: brings "main" forward and stores the new
// start's intent, if any, then emits "launch-intent".
void handle_second_instance(const qf::shell::ApplicationHandlePtr& app,
                            std::vector<std::string> args, std::string cwd);

qf::runtime::Task<void> store_launch_intent(qf::shell::ApplicationHandlePtr app, std::string path);

}  // namespace quillferry_lib
