#pragma once
// The application's EventSink: every event of the transfer code goes to the
// web interface of every window through the application handle.

#include "core/outbound/events.hpp"
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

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

// The sink of one share: the events without a text of their own
// ("quill:transfer-started", "quill:transfer-completed",
// "quill:transfer-failed") name the share by its ticket, {"ticket": text}, so
// that a window follows its own share and never takes another's outcome for
// it. Events with a text keep it as their payload, a JSON string, as
// AppEventSink sends it. The ticket exists only once the share is up; until
// `name_share` the name is empty (no receiver can reach a share before its
// ticket has been handed out).
class ShareEventSink final : public quillferry_core::core::outbound::EventSink {
 public:
  explicit ShareEventSink(qf::shell::ApplicationHandlePtr handle) : handle_(handle), plain_(std::move(handle)) {}

  void name_share(std::string ticket);

  qf::Result<void> emit(std::string_view name) override;
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override;

 private:
  qf::shell::ApplicationHandlePtr handle_;
  AppEventSink plain_;
  std::mutex mutex_;
  std::string ticket_;
};

// The payload of a share event without text of its own.
nlohmann::json share_event_payload(std::string_view ticket);

// The sink of one receive: every event names the receive it reports, so that
// a window follows its own receive among others. The payload is an object
// {"receiveId": id} with the event's text, when it has one, under "progress"
// ("quill:receive-progress"), "names" ("quill:receive-file-names") or
// "text" (any other event).
class ReceiveEventSink final : public quillferry_core::core::outbound::EventSink {
 public:
  ReceiveEventSink(qf::shell::ApplicationHandlePtr handle, std::string receive_id)
      : handle_(std::move(handle)), receive_id_(std::move(receive_id)) {}

  qf::Result<void> emit(std::string_view name) override;
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override;

 private:
  qf::shell::ApplicationHandlePtr handle_;
  std::string receive_id_;
};

// The payload of a receive event without text of its own.
nlohmann::json receive_event_payload(std::string_view receive_id);

// Event names hold only letters and digits (any script), "-", "/", ":" and
// "_"; the empty name passes.
bool is_valid_event_name(std::string_view name);

}  // namespace quillferry_lib
