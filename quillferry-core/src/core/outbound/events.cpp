/*
 * Reports transfer events through an optional sink and builds the progress text as a value of its
 * own, which the caller has to emit. A failed emit ends here as a log line, so callers get no
 * result to check.
 */
#include "core/outbound/events.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillferry_core::core::outbound {
namespace {
constexpr const char* kLogTarget = "quillferry_core::core::outbound";
}  // namespace

void emit_transfer_event(const EventSinkPtr& sink, std::string_view name) {
  if (!sink) return;
  if (auto r = sink->emit(name); !r) {
    QF_WARN(kLogTarget, fmt::format("Failed to emit event {}: {}", name, r.error().message()));
  }
}

void emit_active_connection_count(const EventSinkPtr& sink, std::uint64_t count) {
  if (!sink) return;
  if (auto r = sink->emit_with_payload(kActiveConnectionCount, std::to_string(count)); !r) {
    QF_WARN(kLogTarget, "Failed to emit active connection count event: " + r.error().message());
  }
}

ProgressPayload ProgressPayload::make(std::uint64_t done, std::uint64_t total, double bytes_per_second) {
  const double milli = bytes_per_second * 1000.0;
  std::int64_t speed = 0;
  // 2^63 is exactly representable; every double below it fits in int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN compares false with both bounds, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(milli)) {
    speed = 0;
  } else if (milli >= kTwo63) {
    // Infinity lands here too, even when only the multiplication by 1000 overflowed.
    speed = std::numeric_limits<std::int64_t>::max();
  } else if (milli <= -kTwo63) {
    speed = std::numeric_limits<std::int64_t>::min();
  } else {
    speed = static_cast<std::int64_t>(milli);
  }
  return {std::min(done, total), total, speed};
}

// make(120, 100, 1.5) gives "100:100:1500".
std::string ProgressPayload::to_string() const { return fmt::format("{}:{}:{}", done, total, speed); }

}  // namespace quillferry_core::core::outbound
