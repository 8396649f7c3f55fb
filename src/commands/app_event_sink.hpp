#pragma once
// The application's EventSink: every event of the transfer code goes to the
// web interface of every window through the application handle.

#include "core/outbound/events.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib {

class AppEventSink final : public quillferry_core::core::outbound::EventSink {
 public:
  explicit AppEventSink(qf::shell::ApplicationHandlePtr handle) : handle_(std::move(handle)) {}

  // Payload null.
  qf::Result<void> emit(std::string_view name) override;
  // Payload the text as a JSON string, never a number or an object.
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override;

 private:
  qf::shell::ApplicationHandlePtr handle_;
};

// Event names hold only letters and digits (any script), "-", "/", ":" and
// "_"; the empty name passes.
bool is_valid_event_name(std::string_view name);

}  // namespace quillferry_lib
