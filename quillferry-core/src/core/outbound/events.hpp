#pragma once
// How the transfer code reports to the user interface: through an optional,
// shared EventSink. Without a sink, events are dropped silently.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillferry_core::core::outbound {

// Implementations must be safe to call from any task or thread at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The event `name` without payload. Fails with a text.
  virtual qf::Result<void> emit(std::string_view name) = 0;
  // The event `name` with one text as payload (it arrives as a JSON string).
  virtual qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) = 0;
};

// Absent (nullptr) means "no sink".
using EventSinkPtr = std::shared_ptr<EventSink>;

inline constexpr std::string_view kTransferStarted = "quill:transfer-started";
inline constexpr std::string_view kTransferProgress = "quill:transfer-progress";
inline constexpr std::string_view kActiveConnectionCount = "quill:active-connection-count";
inline constexpr std::string_view kTransferCompleted = "quill:transfer-completed";
inline constexpr std::string_view kTransferFailed = "quill:transfer-failed";

// Emits `name` without payload; a failure is logged as a warning and the
// caller goes on.
void emit_transfer_event(const EventSinkPtr& sink, std::string_view name);

// Emits "quill:active-connection-count" with `count` in decimal; a failure is
// logged as a warning and the caller goes on.
void emit_active_connection_count(const EventSinkPtr& sink, std::uint64_t count);

// The progress text of "quill:transfer-progress" and "quill:receive-progress":
// "done:total:speed", speed in bytes per second times 1000.
struct ProgressPayload {
  std::uint64_t done = 0;  // never more than total
  std::uint64_t total = 0;
  std::int64_t speed = 0;

  // `done` is capped at `total`; the speed is multiplied by 1000 and truncated
  // toward zero, NaN becoming 0 and out-of-range values saturating.
  static ProgressPayload make(std::uint64_t done, std::uint64_t total, double bytes_per_second);
  std::string to_string() const;

  friend bool operator==(const ProgressPayload&, const ProgressPayload&) = default;
};

}  // namespace quillferry_core::core::outbound
