#pragma once
// An ApplicationHandle for tests: records every event it is asked to emit.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace qf::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingHandle : public qf::shell::ApplicationHandle {
 public:
  Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    if (on_emit_) on_emit_(event);
    std::lock_guard lock(mutex_);
    if (fail_) return Error("event delivery failed");
    events_.push_back({std::string(event), payload});
    return {};
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Called with each event's name as it is emitted, before it is recorded:
  // a test looks there at what the event claims. Set before anything emits.
  void set_on_emit(std::function<void(std::string_view)> on_emit) { on_emit_ = std::move(on_emit); }
  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  bool fail_ = false;
  std::function<void(std::string_view)> on_emit_;
};

}  // namespace qf::testing
