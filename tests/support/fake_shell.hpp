/*
 * Stands in for the shell in tests: code under test looks up windows by label, calls them, emits
 * events and exits, and the test then reads back what happened in call order. Window operations
 * all pass through one private function that logs the call and decides whether it fails. The
 * application and each window guard their logs with their own mutex, and readers get copies, so a
 * test can inspect them while other threads still add entries.
 */
#pragma once
// A pretend application for the application's handlers: windows that record
// what is asked of them (and fail on request), recorded events, exits and
// managed state.

#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace qf::testing {

class FakeWindow : public qf::shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Result<void> show() override { return record("show"); }
  Result<void> hide() override { return record("hide"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> minimize() override { return record("minimize"); }
  Result<void> set_focus() override { return record("set_focus"); }
  Result<bool> is_visible() override {
    auto r = record("is_visible");
    if (!r.ok()) return r.error();
    // Comes from the public field alone: show() and hide() are recorded but leave it unchanged, so
    // a test sets it itself.
    return visible;
  }
  Result<void> set_position(std::int32_t x, std::int32_t y) override {
    // The arguments become part of the entry, so set_position(10, 20) is logged as "set_position
    // 10 20"; set_size and set_resizable log just their names.
    return record("set_position " + std::to_string(x) + " " + std::to_string(y));
  }
  Result<void> set_size(double, double) override { return record("set_size"); }
  Result<void> set_resizable(bool) override { return record("set_resizable"); }
  Result<void> close() override { return record("close"); }
  Result<void> destroy() override { return record("destroy"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Operations (by name) that fail with "<name> failed".
  void fail(std::string op) {
    std::lock_guard lock(mutex_);
    failing_.push_back(std::move(op));
  }
  bool visible = true;

 private:
  Result<void> record(std::string op) {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so calls() also lists operations that failed.
    calls_.push_back(op);
    for (const auto& f : failing_) {
      // A prefix match lets fail("set_position") catch "set_position 10 20" whatever the
      // coordinates; the error then reads "set_position failed", without them.
      if (op.starts_with(f)) return Error(f + " failed");
    }
    return {};
  }

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
};

class FakeApp : public qf::shell::ApplicationHandle {
 public:
  struct Emitted {
    std::string event;
    nlohmann::json payload;
    bool operator==(const Emitted&) const = default;
  };

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    // Adding a label again replaces the window that lookups find; the earlier one lives on only
    // through pointers already handed out.
    windows_[label] = w;
    return w;
  }

  Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
    return {};
  }
  qf::shell::WindowPtr window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    // An unknown label gives a null pointer.
    return it == windows_.end() ? nullptr : it->second;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    // Only noted, so control returns to the caller and the test process keeps running.
    exits_.push_back(code);
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    std::lock_guard lock(mutex_);
    // The first value of a type stays: a second emplace for it changes nothing and answers false.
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
  std::vector<Emitted> emitted_;
  std::vector<int> exits_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace qf::testing
