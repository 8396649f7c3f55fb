#pragma once
// An ApplicationHandle for tests: records every event it is asked to emit.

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
  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  bool fail_ = false;
};

}  // namespace qf::testing
