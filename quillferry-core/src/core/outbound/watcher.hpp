#pragma once
// Turns what the blob provider reports about a share into the sending side's
// application events: "quill:transfer-started", "quill:transfer-progress",
// "quill:active-connection-count", "quill:transfer-completed" and
// "quill:transfer-failed".
//
// The watcher and every request tracker run inside one task. The provider's
// event channel is always served before any tracker; a tracker advances when
// its update stream delivers. Stopping a share aborts that task: it ends at
// its next suspension point, emits nothing more and skips the final test.
//
// Wiring the provider: the provider's events go into a bounded channel of
// SHARE_EVENT_CAPACITY items whose receiving end is handed to
// watch_provider_events. The request-serving code should `co_await
// sender.send(event)` on the request's own task before it serves the request,
// so a slow watcher holds back new requests instead of losing them; code that
// runs on the QUIC thread must never wait for room. Update streams need no
// glue: the tracker is woken through UpdateStream's `on_ready` callback, and
// pushing stays non-blocking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/outbound/events.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace quillferry_core::core::outbound {

// Room in the provider-event channel of a share.
inline constexpr std::size_t SHARE_EVENT_CAPACITY = 32;

// How long a finished request waits for a follow-up request of the same
// receiver (a size fetch is followed by the content fetch) before the share
// counts as completed. A receiver whose connection the provider reported
// open is waited for until that connection closes, however long it takes
// between its requests; its closing runs the test at once.
inline constexpr std::chrono::milliseconds kSettleWait{500};

using SteadyTime = std::chrono::steady_clock::time_point;
// Monotonic "now"; tests inject their own to step over the speed sampling
// interval without sleeping.
using SteadyNow = std::function<SteadyTime()>;

// Least number of finished requests before a share may count as completed: a
// directory is fetched with a size request and a content request.
std::uint64_t completion_minimum(std::string_view share_kind);

// Watches one share's provider events until the channel closes (the provider
// is gone), lets the remaining requests finish, and then emits
// "quill:transfer-completed" if the share is complete and it has not been
// emitted yet. `total` is the share's byte count.
qf::runtime::Task<void> watch_provider_events(std::string share_kind,
                                              qf::runtime::Receiver<qf::blobs::ProviderEvent> events,
                                              EventSinkPtr sink, std::uint64_t total, SteadyNow now = {});

}  // namespace quillferry_core::core::outbound
