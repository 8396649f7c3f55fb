#pragma once
// A fake of the running application for tests of code that talks to the
// shell: windows that record what they were asked to do, windows created on
// request, emitted events, managed state, the exit code, and a responder that
// records the one answer of a command call. No GTK anywhere.
//
//   auto app = std::make_shared<qf::testing::FakeApp>();
//   auto main = app->add_window("main");
//   ... code under test ...
//   EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/window.hpp"

namespace qf::testing {

class FakeWindow : public qf::shell::Window {
 public:
  explicit FakeWindow(qf::shell::WindowSpec spec) : spec_(std::move(spec)), visible_(spec_.visible) {}

  const std::string& label() const override { return spec_.label; }
  Result<void> show() override { return op("show", [&] { visible_ = true; }); }
  Result<void> hide() override { return op("hide", [&] { visible_ = false; }); }
  Result<void> unminimize() override { return op("unminimize", [] {}); }
  Result<void> minimize() override { return op("minimize", [] {}); }
  Result<void> set_focus() override { return op("set_focus", [] {}); }
  Result<bool> is_visible() override {
    std::lock_guard lock(mutex_);
    ops_.push_back("is_visible");
    if (destroyed_) return Error("window destroyed");
    if (failing_) return Error("window operation failed");
    return visible_;
  }
  Result<void> set_position(std::int32_t x, std::int32_t y) override {
    return op("set_position " + std::to_string(x) + " " + std::to_string(y), [] {});
  }
  Result<void> set_size(double width, double height) override {
    return op("set_size " + std::to_string(width) + " " + std::to_string(height), [] {});
  }
  Result<void> set_resizable(bool resizable) override {
    return op(std::string("set_resizable ") + (resizable ? "true" : "false"), [] {});
  }
  Result<void> close() override { return op("close", [] {}); }
  Result<void> destroy() override { return op("destroy", [&] { destroyed_ = true; }); }

  // What the window was asked, in order ("show", "set_position 101 -21", ...).
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  bool visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  const qf::shell::WindowSpec& spec() const { return spec_; }
  // Every operation fails from now on (still recorded).
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  template <class F>
  Result<void> op(std::string name, F apply) {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(name));
    if (destroyed_) return Error("window destroyed");
    if (failing_) return Error("window operation failed");
    apply();
    return {};
  }

  qf::shell::WindowSpec spec_;
  mutable std::mutex mutex_;
  std::vector<std::string> ops_;
  bool visible_ = true;
  bool destroyed_ = false;
  bool failing_ = false;
};

struct FakeEvent {
  std::string name;
  nlohmann::json payload;
  std::optional<std::string> target;  // set by emit_to
};

class FakeApp : public qf::shell::ApplicationHandle {
 public:
  Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::nullopt});
    return {};
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(std::string(label))) return Error("window not found");
    events_.push_back({std::string(event), payload, std::string(label)});
    return {};
  }

  qf::shell::WindowPtr window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  Result<qf::shell::WindowPtr> create_window(const qf::shell::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    created_.push_back(spec);
    if (refuse_windows_) return Error("window creation refused");
    if (windows_.contains(spec.label)) return Error("a window labelled " + spec.label + " already exists");
    auto w = std::make_shared<FakeWindow>(spec);
    windows_[spec.label] = w;
    return qf::shell::WindowPtr(w);
  }

  std::optional<qf::shell::Icon> default_window_icon() const override { return icon_; }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  // --- set-up and inspection
  std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = true) {
    qf::shell::WindowSpec spec;
    spec.label = label;
    spec.visible = visible;
    auto w = std::make_shared<FakeWindow>(spec);
    std::lock_guard lock(mutex_);
    windows_[label] = w;
    return w;
  }
  // Drops the window as a destroyed window disappears from the application.
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // Every spec create_window was called with, refused ones included.
  std::vector<qf::shell::WindowSpec> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  void refuse_windows(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_windows_ = refuse;
  }
  std::vector<FakeEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  void set_icon(std::optional<qf::shell::Icon> icon) { icon_ = std::move(icon); }

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    std::lock_guard lock(mutex_);
    return state_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> state_erased(std::type_index type) const override {
    std::lock_guard lock(mutex_);
    auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<qf::shell::WindowSpec> created_;
  std::vector<FakeEvent> events_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::optional<qf::shell::Icon> icon_;
  std::optional<int> exit_code_;
  bool refuse_windows_ = false;
};

// The one answer of a call; `wait` blocks until it arrives (task commands
// answer from a worker thread).
class RecordingResponder : public qf::shell::Responder {
 public:
  struct Answer {
    bool ok = false;
    nlohmann::json value;  // the resolved value, or the error text as a string
  };

  void resolve(nlohmann::json value) override { set({true, std::move(value)}); }
  void reject(std::string message) override { set({false, nlohmann::json(std::move(message))}); }

  std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for the answer; none when it does not arrive in `limit`.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  void set(Answer a) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!answer_) answer_ = std::move(a);
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

// A call of `name` with `args` from window `label`, answered into a fresh
// RecordingResponder.
inline qf::shell::CommandCall make_call(const std::shared_ptr<qf::shell::ApplicationHandle>& app,
                                        std::string name, nlohmann::json args = nlohmann::json::object(),
                                        std::string label = "main") {
  qf::shell::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.window_label = std::move(label);
  call.app = app;
  call.responder = std::make_shared<RecordingResponder>();
  return call;
}

inline std::shared_ptr<RecordingResponder> responder_of(const qf::shell::CommandCall& call) {
  return std::static_pointer_cast<RecordingResponder>(call.responder);
}

}  // namespace qf::testing
