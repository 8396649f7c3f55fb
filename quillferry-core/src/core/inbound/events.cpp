/*
 * Turns receive events into sink calls in three shapes: a bare name, progress numbers made into a
 * payload string here, or a payload the caller has already serialized. The functions return
 * nothing, so a caller such as export_collection carries on without learning whether an event got
 * through.
 */
#include "core/inbound/events.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillferry_core::core::inbound {
namespace {
constexpr const char* kLogTarget = "quillferry_core::core::inbound";
}  // namespace

void emit_receive_event(const EventSinkPtr& sink, std::string_view name) {
  if (!sink) return;
  if (auto r = sink->emit(name); !r) {
    QF_WARN(kLogTarget, fmt::format("Failed to emit event {}: {}", name, r.error().message()));
  }
}

void emit_receive_progress(const EventSinkPtr& sink, std::uint64_t done, std::uint64_t total, double speed) {
  if (!sink) return;
  const auto payload = outbound::ProgressPayload::make(done, total, speed).to_string();
  if (auto r = sink->emit_with_payload(kReceiveProgress, payload); !r) {
    QF_WARN(kLogTarget, "Failed to emit progress event: " + r.error().message());
  }
}

// The payload is passed on unchecked, so the caller must supply valid JSON; export_collection
// sends "[]" when the names cannot be serialized.
void emit_receive_file_names(const EventSinkPtr& sink, std::string_view payload) {
  if (!sink) return;
  if (auto r = sink->emit_with_payload(kReceiveFileNames, payload); !r) {
    QF_WARN(kLogTarget,
            fmt::format("Failed to emit event {} with payload: {}", kReceiveFileNames, r.error().message()));
  }
}

}  // namespace quillferry_core::core::inbound
