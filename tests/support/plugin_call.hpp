#pragma once
// Calls a shell plugin the way the shell does and waits for its one answer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/command.hpp"

namespace qf::testing {

struct PluginAnswer {
  bool answered = false;
  bool ok = false;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok
};

class CapturingResponder : public qf::shell::Responder {
 public:
  void resolve(nlohmann::json value) override {
    std::lock_guard lock(mutex_);
    if (answer_.answered) return;
    answer_ = {true, true, std::move(value), {}};
    cv_.notify_all();
  }
  void reject(std::string message) override {
    std::lock_guard lock(mutex_);
    if (answer_.answered) return;
    answer_ = {true, false, nullptr, std::move(message)};
    cv_.notify_all();
  }
  // Waits for the answer (plugins may answer from a thread of their own).
  PluginAnswer wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return answer_.answered; });
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  PluginAnswer answer_;
};

// Returns nullopt when the plugin does not know the command.
inline std::optional<PluginAnswer> call_plugin(qf::shell::Plugin& plugin, const std::string& name,
                                               nlohmann::json args = nlohmann::json::object(),
                                               std::shared_ptr<qf::shell::ApplicationHandle> app = nullptr,
                                               const std::string& window = "main") {
  auto responder = std::make_shared<CapturingResponder>();
  qf::shell::CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window_label = window;
  call.app = std::move(app);
  call.responder = responder;
  if (!plugin.handle(call)) return std::nullopt;
  call = {};  // the plugin may still hold the responder (a task of its own)
  return responder->wait();
}

}  // namespace qf::testing
