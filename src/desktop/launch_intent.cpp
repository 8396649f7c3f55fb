#include "src/desktop/launch_intent.hpp"

#include "src/app_state/app_state.hpp"

namespace quillferry_lib {

std::optional<std::string> launch_intent_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) return args[i];
  }
  return std::nullopt;
}

void handle_second_instance(const qf::shell::ApplicationHandlePtr& app, std::vector<std::string> args,
                            std::string cwd) {
  (void)cwd;
  if (auto main = app->window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  auto intent = launch_intent_from_args(args);
  if (!intent) return;
  // Nobody waits for it: the window is already in front.
  qf::runtime::spawn(store_launch_intent(app, std::move(*intent)));
}

qf::runtime::Task<void> store_launch_intent(qf::shell::ApplicationHandlePtr app, std::string path) {
  if (auto state = app->state<qf::runtime::AsyncMutexed<app_state::AppState>>()) {
    auto guard = co_await state->lock();
    guard->pending_launch_intent = path;
  }
  // Stored first, so a page that reacts by asking for the intent finds it.
  (void)app->emit(LAUNCH_INTENT_EVENT, nlohmann::json(path));
}

}  // namespace quillferry_lib
