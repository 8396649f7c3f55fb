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

void emit_receive_file_names(const EventSinkPtr& sink, std::string_view payload) {
  if (!sink) return;
  if (auto r = sink->emit_with_payload(kReceiveFileNames, payload); !r) {
    QF_WARN(kLogTarget,
            fmt::format("Failed to emit event {} with payload: {}", kReceiveFileNames, r.error().message()));
  }
}

}  // namespace quillferry_core::core::inbound
