#pragma once
// The receiving side's emitters: like the sending side's, a missing sink drops
// the event silently and a failed emission is logged as a warning and ignored.

#include <cstdint>
#include <string_view>

#include "core/outbound/events.hpp"

namespace quillferry_core::core::inbound {

using outbound::EventSink;
using outbound::EventSinkPtr;

inline constexpr std::string_view kReceiveStarted = "quill:receive-started";
inline constexpr std::string_view kReceiveFileNames = "quill:receive-file-names";
inline constexpr std::string_view kReceiveProgress = "quill:receive-progress";
inline constexpr std::string_view kReceiveCompleted = "quill:receive-completed";

// Emits `name` without payload.
void emit_receive_event(const EventSinkPtr& sink, std::string_view name);

// Emits "quill:receive-progress" with the ProgressPayload of `done`, `total`
// and `speed` (bytes per second). Nothing is formatted without a sink.
void emit_receive_progress(const EventSinkPtr& sink, std::uint64_t done, std::uint64_t total, double speed);

// Emits "quill:receive-file-names" with `payload` (a JSON array of the names).
void emit_receive_file_names(const EventSinkPtr& sink, std::string_view payload);

}  // namespace quillferry_core::core::inbound
