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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/outbound/events.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace quillferry_core::core::outbound {

// Room in the provider-event channel of a share.
inline constexpr std::size_t SHARE_EVENT_CAPACITY = 32;

// How long a finished request waits for a follow-up request of the same
// receiver (a size fetch is followed at once by the content fetch) before the
// share counts as completed.
inline constexpr std::chrono::milliseconds kSettleWait{500};

using SteadyTime = std::chrono::steady_clock::time_point;
// Monotonic "now"; tests inject their own to step over the speed sampling
// interval without sleeping.
using SteadyNow = std::function<SteadyTime()>;

// One started, not yet ended request.
struct RequestProgress {
  std::uint64_t last_offset = 0;    // highest end offset of the blob being sent now
  std::uint64_t bytes_done = 0;     // bytes counted for the request so far
  std::uint64_t sampled_bytes = 0;  // bytes_done at the last speed sample
  double speed = 0.0;               // bytes per second at the last sample
  SteadyTime sampled_at{};
};

// (connection id, request id)
using RequestKey = std::pair<std::uint64_t, std::uint64_t>;

// Shared by the watcher and every tracker of one share.
struct TransferState {
  qf::runtime::AsyncMutexed<std::map<RequestKey, RequestProgress>> transfers;
  std::atomic<std::uint64_t> requests_received{0};
  std::atomic<std::uint64_t> requests_finished{0};  // started requests that ended
  std::atomic<bool> started_emitted{false};
  std::atomic<bool> any_started{false};
  std::atomic<bool> completed_emitted{false};
  // Some started request ended other than by an abort. A share whose every
  // request aborted is never reported as completed.
  std::atomic<bool> any_completed{false};
  qf::runtime::AsyncMutexed<std::optional<SteadyTime>> last_request_at;
};

// Least number of finished requests before a share may count as completed: a
// directory is fetched with a size request and a content request.
std::uint64_t completion_minimum(std::string_view share_kind);

// Watches one share's provider events until the channel closes (the provider
// is gone), lets the remaining requests finish, and then emits
// "quill:transfer-completed" if the share is complete and it has not been
// emitted yet. `total` is the share's byte count.
qf::runtime::Task<void> watch_provider_events(std::string share_kind,
                                              qf::runtime::Receiver<qf::blobs::ProviderEvent> events,
                                              EventSinkPtr sink, std::uint64_t total,
                                              SteadyNow now = {});

// The tracker of one get request: its reactions to the request's updates.
// The watcher owns it and feeds it; it is not a task of its own.
class RequestTracker {
 public:
  RequestTracker(std::uint64_t connection_id, std::uint64_t request_id, std::uint64_t total,
                 EventSinkPtr sink, std::uint64_t completion_minimum,
                 std::shared_ptr<TransferState> state, SteadyNow now);

  // Reacts to one update. Answers the received-request count to run the
  // settled completion test with, when this update finished the share's last
  // outstanding request.
  qf::runtime::Task<std::optional<std::uint64_t>> on_update(qf::blobs::TransferUpdate update);
  // The update stream ended (or failed): a started request counts as completed.
  qf::runtime::Task<std::optional<std::uint64_t>> on_stream_end();

 private:
  qf::runtime::Task<void> on_started();
  qf::runtime::Task<void> on_progress(std::uint64_t end_offset);
  qf::runtime::Task<std::optional<std::uint64_t>> on_completed();
  qf::runtime::Task<void> on_aborted();
  // Emits the count and, once per share, "quill:transfer-started".
  void mark_started(std::size_t entries);
  // Removes the request's entry; answers how many remain.
  qf::runtime::Task<std::size_t> remove_entry();

  RequestKey key_;
  std::uint64_t total_;
  EventSinkPtr sink_;
  std::uint64_t completion_minimum_;
  std::shared_ptr<TransferState> state_;
  SteadyNow now_;
  bool request_started_ = false;
  bool request_finished_ = false;
};

// The follow-up half of the settled completion test, run kSettleWait after a
// request finished the share's outstanding requests (`received` = the count
// read then): emits "quill:transfer-completed" unless another request arrived
// or is still running meanwhile.
qf::runtime::Task<void> settled_completion_check(std::shared_ptr<TransferState> state,
                                                 std::uint64_t received, std::uint64_t completion_minimum,
                                                 EventSinkPtr sink, SteadyNow now);

}  // namespace quillferry_core::core::outbound
