#include "core/outbound/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/inbound/preview_check.hpp"
#include "platform/log/log.hpp"

namespace quillferry_core::core::outbound {

std::uint64_t completion_minimum(std::string_view share_kind) { return share_kind == "directory" ? 2 : 1; }

namespace {

constexpr const char* kLogTarget = "quillferry_core::core::outbound";

using qf::runtime::Task;

// One started, not yet ended request.
struct RequestProgress {
  std::uint64_t last_offset = 0;    // highest end offset of the blob being sent now
  std::uint64_t blob_size = 0;      // size of the blob being sent now (0: not reported)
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
  std::atomic<std::uint64_t> requests_finished{0};  // requests that ended, started or not
  std::atomic<bool> started_emitted{false};
  std::atomic<bool> any_started{false};
  std::atomic<bool> completed_emitted{false};
  // Some started request ended other than by an abort. A share whose every
  // request aborted is never reported as completed.
  std::atomic<bool> any_completed{false};
  qf::runtime::AsyncMutexed<std::optional<SteadyTime>> last_request_at;
};

// The tracker of one get request: its reactions to the request's updates.
// The watcher owns it and feeds it; it is not a task of its own.
class RequestTracker {
 public:
  RequestTracker(std::uint64_t connection_id, std::uint64_t request_id, std::uint64_t total,
                 EventSinkPtr sink, std::uint64_t completion_minimum, std::shared_ptr<TransferState> state,
                 SteadyNow now);

  // Reacts to one update. Answers the received-request count to run the
  // settled completion test with, when this update finished the share's last
  // outstanding request.
  Task<std::optional<std::uint64_t>> on_update(qf::blobs::TransferUpdate update);
  // The update stream ended (or failed): a started request counts as completed.
  Task<std::optional<std::uint64_t>> on_stream_end();
  // Started and not yet ended.
  bool in_flight() const { return request_started_ && !request_finished_; }
  // The receiver fetched the same content again over a newer connection and
  // got it: this request is abandoned and ends now, neither completed nor
  // failed. Its own end, whenever the dead connection gives up, is ignored.
  Task<void> supersede();
  // An abort of a request whose content a newer request has delivered since
  // (a receiver that was killed and came back under a new identity): logged
  // as an abort, counted as completed, so the share completes rather than
  // fails once its dead connection gives up.
  Task<std::optional<std::uint64_t>> on_aborted_after_delivery();

 private:
  Task<void> on_started(std::uint64_t blob_size);
  Task<void> on_progress(std::uint64_t end_offset);
  Task<std::optional<std::uint64_t>> on_completed();
  Task<void> on_aborted();
  // Emits the count and, once per share, "quill:transfer-started".
  void mark_started(std::size_t entries);
  // Removes the request's entry; answers how many remain.
  Task<std::size_t> remove_entry();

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
// read then), or at once when the receiver's connection closed
// (`receiver_gone`): emits "quill:transfer-completed" unless another request
// arrived or is still running meanwhile. A request that arrived within
// kSettleWait holds the completion back only while the receiver may still be
// there.
Task<void> settled_completion_check(std::shared_ptr<TransferState> state, std::uint64_t received,
                                    std::uint64_t completion_minimum, EventSinkPtr sink, SteadyNow now,
                                    bool receiver_gone);

SteadyNow or_steady_clock(SteadyNow now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

// The bytes a progress event reports done: never more than the total, and
// the total only once the blob being sent arrived whole. The request's own
// blobs (the hash sequence, the collection's names) count as well, so the
// count may reach the total a few bytes before the content's last ones.
std::uint64_t shown_done(const RequestProgress& p, std::uint64_t total) {
  const std::uint64_t done = std::min(p.bytes_done, total);
  if (done == total && total > 0 && p.last_offset < p.blob_size) return total - 1;
  return done;
}

RequestProgress new_entry(SteadyTime now) {
  RequestProgress p;
  p.sampled_at = now;
  return p;
}

// Events that the waiting arm took off the channel; it stores them here
// before it finishes, so an arm that loses its race never loses an event.
struct Inbox {
  std::deque<qf::blobs::ProviderEvent> items;
  bool closed = false;
};

Task<void> wait_for_event(qf::runtime::Receiver<qf::blobs::ProviderEvent> events,
                          std::shared_ptr<Inbox> inbox) {
  auto next = co_await events.recv();
  if (next) {
    inbox->items.push_back(std::move(*next));
  } else {
    inbox->closed = true;
  }
}

// Woken by any update stream, or after `limit` when a settled test is due.
Task<void> wait_for_wake(qf::runtime::Receiver<char> wakes, std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) {
    (void)co_await wakes.recv();
    co_return;
  }
  auto bounded = qf::runtime::timeout(*limit, wakes.recv());
  (void)co_await std::move(bounded);
}

// One tracked request inside the watcher.
struct TrackerSlot {
  RequestTracker tracker;
  std::shared_ptr<qf::blobs::UpdateStream> updates;   // null: the provider keeps no transfer log
  std::uint64_t connection_id = 0;
  std::optional<qf::blobs::EndpointId> peer;          // who opened the connection, when reported
  qf::blobs::Hash content;                            // the request's root
  std::uint64_t order = 0;                            // requests received before it, and it
  std::uint64_t heard_at = 0;                         // requests received by its latest update
  bool ended = false;                                 // the stream's end has been handled
  std::optional<std::uint64_t> settle_received;       // a settled test is pending
  std::chrono::steady_clock::time_point settle_at{};  // real time, for the runtime's timer
  // The settle wait passed while the request's connection was still open:
  // the test waits for that connection to close, without a timer.
  bool held = false;
  bool receiver_gone = false;  // the connection closed while the test was pending
};

RequestTracker::RequestTracker(std::uint64_t connection_id, std::uint64_t request_id, std::uint64_t total,
                               EventSinkPtr sink, std::uint64_t completion_minimum,
                               std::shared_ptr<TransferState> state, SteadyNow now)
    : key_(connection_id, request_id),
      total_(total),
      sink_(std::move(sink)),
      completion_minimum_(completion_minimum),
      state_(std::move(state)),
      now_(or_steady_clock(std::move(now))) {}

Task<std::optional<std::uint64_t>> RequestTracker::on_update(qf::blobs::TransferUpdate update) {
  if (const auto* started = std::get_if<qf::blobs::UpdateStarted>(&update)) {
    co_await on_started(started->size);
  } else if (const auto* p = std::get_if<qf::blobs::UpdateProgress>(&update)) {
    co_await on_progress(p->end_offset);
  } else if (std::holds_alternative<qf::blobs::UpdateCompleted>(update)) {
    co_return co_await on_completed();
  } else {
    co_await on_aborted();
  }
  co_return std::nullopt;
}

Task<std::optional<std::uint64_t>> RequestTracker::on_stream_end() {
  if (!request_finished_) co_return co_await on_completed();
  co_return std::nullopt;
}

void RequestTracker::mark_started(std::size_t entries) {
  if (request_started_) return;
  emit_active_connection_count(sink_, entries);
  if (!state_->started_emitted.exchange(true)) {
    // A first start, or the first after a failure: that attempt gets its own
    // completion.
    state_->completed_emitted.store(false);
    emit_transfer_event(sink_, kTransferStarted);
  }
  request_started_ = true;
  state_->any_started.store(true);
}

Task<void> RequestTracker::on_started(std::uint64_t blob_size) {
  std::size_t entries = 0;
  {
    auto table = co_await state_->transfers.lock();
    auto it = table->find(key_);
    if (it != table->end()) {
      it->second.last_offset = 0;  // the next blob's offsets count from 0; bytes_done stays
    } else {
      it = table->emplace(key_, new_entry(now_())).first;
    }
    it->second.blob_size = blob_size;
    entries = table->size();
  }
  mark_started(entries);
}

Task<void> RequestTracker::on_progress(std::uint64_t end_offset) {
  if (!request_started_) {
    std::size_t entries = 0;
    {
      auto table = co_await state_->transfers.lock();
      table->insert_or_assign(key_, new_entry(now_()));
      entries = table->size();
    }
    mark_started(entries);
  }
  auto table = co_await state_->transfers.lock();
  auto it = table->find(key_);
  if (it == table->end()) co_return;
  RequestProgress& p = it->second;
  if (end_offset > p.last_offset) {
    p.bytes_done += end_offset - p.last_offset;
    p.last_offset = end_offset;
  }
  const SteadyTime now = now_();
  const auto elapsed = now > p.sampled_at ? now - p.sampled_at : std::chrono::steady_clock::duration::zero();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 1.0) {
    const std::uint64_t grown = p.bytes_done >= p.sampled_bytes ? p.bytes_done - p.sampled_bytes : 0;
    p.speed = static_cast<double>(grown) / seconds;
    p.sampled_at = now;
    p.sampled_bytes = p.bytes_done;
  }
  if (sink_) {
    const auto payload = ProgressPayload::make(shown_done(p, total_), total_, p.speed).to_string();
    if (auto r = sink_->emit_with_payload(kTransferProgress, payload); !r) {
      QF_WARN(kLogTarget, "Failed to emit progress event: " + r.error().message());
    }
  }
}

Task<std::size_t> RequestTracker::remove_entry() {
  auto table = co_await state_->transfers.lock();
  table->erase(key_);
  co_return table->size();
}

// A request that ends before it started (nothing of it was sent) still
// counts as finished: otherwise the share would wait for it for good, and
// neither its completion nor its failure would ever be reported.
Task<std::optional<std::uint64_t>> RequestTracker::on_completed() {
  if (request_finished_) co_return std::nullopt;
  if (request_started_) {
    const std::size_t entries = co_await remove_entry();
    emit_active_connection_count(sink_, entries);
    state_->any_completed.store(true);
  }
  request_finished_ = true;
  const std::uint64_t finished = state_->requests_finished.fetch_add(1) + 1;
  const std::uint64_t received = state_->requests_received.load();
  if (finished >= received && finished >= completion_minimum_ && state_->any_started.load()) {
    co_return received;
  }
  co_return std::nullopt;
}

Task<void> RequestTracker::on_aborted() {
  QF_WARN(kLogTarget, fmt::format("Request aborted: conn {} req {}", key_.first, key_.second));
  if (request_finished_) co_return;
  if (request_started_) {
    const std::size_t entries = co_await remove_entry();
    emit_active_connection_count(sink_, entries);
  }
  request_finished_ = true;
  // Every abort that leaves nothing outstanding reports a failure, also after
  // an earlier completion or failure; one that ends a share where nothing
  // ever started has no transfer to report as failed.
  const std::uint64_t finished = state_->requests_finished.fetch_add(1) + 1;
  if (finished >= state_->requests_received.load() && state_->any_started.load()) {
    // The next request to start is a new attempt (a resumed receive), which
    // is reported as started again and completes on its own.
    state_->started_emitted.store(false);
    emit_transfer_event(sink_, kTransferFailed);
  }
}

Task<std::optional<std::uint64_t>> RequestTracker::on_aborted_after_delivery() {
  QF_WARN(kLogTarget, fmt::format("Request aborted: conn {} req {}", key_.first, key_.second));
  co_return co_await on_completed();
}

Task<void> RequestTracker::supersede() {
  if (!in_flight()) co_return;
  const std::size_t entries = co_await remove_entry();
  emit_active_connection_count(sink_, entries);
  request_finished_ = true;
  state_->requests_finished.fetch_add(1);
}

Task<void> settled_completion_check(std::shared_ptr<TransferState> state, std::uint64_t received,
                                    std::uint64_t minimum, EventSinkPtr sink, SteadyNow now,
                                    bool receiver_gone) {
  now = or_steady_clock(std::move(now));
  const std::uint64_t finished = state->requests_finished.load();
  const std::uint64_t received_now = state->requests_received.load();
  const bool grew = received < received_now;
  bool idle = false;
  {
    auto table = co_await state->transfers.lock();
    idle = table->empty();
  }
  bool recent = false;
  {
    auto last = co_await state->last_request_at.lock();
    if (*last && !receiver_gone) {
      const SteadyTime t = **last;
      const SteadyTime n = now();
      recent = t > n || n - t < kSettleWait;
    }
  }
  if (finished >= received_now && finished >= minimum && !grew && !recent && idle &&
      !state->completed_emitted.exchange(true)) {
    emit_transfer_event(sink, kTransferCompleted);
  }
}

// Everything the watcher's task holds.
struct Watcher {
  std::string share_kind;
  std::uint64_t minimum;
  EventSinkPtr sink;
  std::uint64_t total;
  SteadyNow now;
  std::shared_ptr<TransferState> state = std::make_shared<TransferState>();
  std::list<TrackerSlot> trackers;  // no upper bound
  qf::runtime::Sender<char> wake_tx;
  // The peer of each open connection. Connections are not reported to the
  // user; they tell a receiver that came back from an abandoned attempt.
  std::map<std::uint64_t, qf::blobs::EndpointId> peers;
  // How the latest started request of each content ended.
  struct LastEnd {
    std::uint64_t order = 0;
    bool completed = false;
  };
  std::map<qf::blobs::Hash, LastEnd> last_end;

  Task<void> on_event(qf::blobs::ProviderEvent event) {
    if (const auto* opened = std::get_if<qf::blobs::ConnectionOpened>(&event)) {
      peers[opened->connection_id] = opened->peer;
      co_return;
    }
    if (const auto* closed = std::get_if<qf::blobs::ConnectionClosed>(&event)) {
      peers.erase(closed->connection_id);
      receiver_left(closed->connection_id);
      co_return;
    }
    auto* get = std::get_if<qf::blobs::GetRequestReceived>(&event);
    if (!get) co_return;
    // A receiver's preview checking the description against the ticket
    // fetches no transfer of the share.
    if (inbound::is_preview_check_request(get->request)) co_return;
    state->requests_received.fetch_add(1);
    auto last = co_await state->last_request_at.lock();
    *last = now();
    std::optional<qf::blobs::EndpointId> peer;
    if (auto it = peers.find(get->connection_id); it != peers.end()) peer = it->second;
    TrackerSlot& slot = trackers.emplace_back(TrackerSlot{
        RequestTracker(get->connection_id, get->request_id, total, sink, minimum, state, now), get->updates,
        get->connection_id, peer, get->request.hash, state->requests_received.load(),
        state->requests_received.load()});
    if (slot.updates) {
      // Coalescing: one pending wake is enough, the watcher rescans everything.
      slot.updates->set_on_ready([tx = wake_tx] { (void)tx.try_send('w'); });
    }
  }

  // One step of a request's tracker: its next update, the end of its update
  // stream (`update` empty), or its settled completion test once it is due.
  Task<void> track_transfer_request(TrackerSlot& slot, std::optional<qf::blobs::TransferUpdate> update) {
    if (slot.settle_received) {
      if (!slot.receiver_gone && peers.contains(slot.connection_id)) {
        // The receiver may still send its next request on this connection:
        // a slow one takes longer than the settle wait between its requests.
        QF_DEBUG(kLogTarget, "completion held until the receiver's connection closes",
                 qf::log::kv("conn", slot.connection_id));
        slot.held = true;
        co_return;
      }
      const std::uint64_t received = *std::exchange(slot.settle_received, std::nullopt);
      const bool gone = std::exchange(slot.receiver_gone, false);
      slot.held = false;
      co_await settled_completion_check(state, received, minimum, sink, now, gone);
      co_return;
    }
    std::optional<std::uint64_t> settle;
    if (slot.tracker.in_flight() && (!update || std::holds_alternative<qf::blobs::UpdateCompleted>(*update))) {
      co_await supersede_older(slot);
    }
    const bool was_in_flight = slot.tracker.in_flight();
    const bool aborted = update && std::holds_alternative<qf::blobs::UpdateAborted>(*update);
    if (aborted && was_in_flight && delivered_since(slot)) {
      settle = co_await slot.tracker.on_aborted_after_delivery();
    } else if (update) {
      settle = co_await slot.tracker.on_update(std::move(*update));
    } else {
      slot.ended = true;
      settle = co_await slot.tracker.on_stream_end();
    }
    if (was_in_flight && !slot.tracker.in_flight()) {
      LastEnd& last = last_end[slot.content];
      if (slot.order >= last.order) last = {slot.order, !aborted};
    }
    if (update) slot.heard_at = state->requests_received.load();
    if (settle) {
      // The tracker waits here; its stream is read again afterwards.
      slot.settle_received = settle;
      slot.settle_at = std::chrono::steady_clock::now() + kSettleWait;
    }
  }

  // Whether `slot` has been silent since a newer request of the same content
  // arrived, and that request was the last of the content to end, completed:
  // the receiver gave `slot` up and fetched the content anew. (A receiver
  // that is still served reports progress while the others come and go.)
  bool delivered_since(const TrackerSlot& slot) const {
    auto it = last_end.find(slot.content);
    return it != last_end.end() && it->second.completed && it->second.order > slot.heard_at;
  }

  // A receiver killed mid-transfer leaves its requests running here until its
  // connection times out; when it comes back, fetches the same content over
  // a new connection and completes, those requests are abandoned. Ended now,
  // they neither hold the completion back nor report a failure later. (Two
  // receives of one machine at once share its identity: the older one may
  // then be ended early, which costs only its own events.)
  Task<void> supersede_older(const TrackerSlot& done) {
    if (!done.peer) co_return;
    for (auto& other : trackers) {
      if (&other == &done || other.peer != done.peer || other.connection_id >= done.connection_id ||
          other.content != done.content || !other.tracker.in_flight()) {
        continue;
      }
      QF_DEBUG(kLogTarget, "request abandoned for a newer connection of the same receiver",
               qf::log::kv("conn", other.connection_id), qf::log::kv("newer", done.connection_id));
      co_await other.tracker.supersede();
    }
  }

  // The receiver on `connection_id` ended: the settled tests of its requests
  // are due at once.
  void receiver_left(std::uint64_t connection_id) {
    const auto real_now = std::chrono::steady_clock::now();
    for (auto& slot : trackers) {
      if (!slot.settle_received || slot.connection_id != connection_id) continue;
      slot.receiver_gone = true;
      slot.held = false;
      slot.settle_at = std::min(slot.settle_at, real_now);
    }
  }

  // No connection reports its end any more: the held tests run as they would
  // have without a connection, and the final test follows.
  void provider_gone() {
    peers.clear();
    for (auto& slot : trackers) slot.held = false;
  }

  // Gives the first tracker that has something to do one step; it then goes
  // to the back, so a busy request does not starve the others.
  Task<bool> step_one_tracker() {
    const auto real_now = std::chrono::steady_clock::now();
    for (auto it = trackers.begin(); it != trackers.end(); ++it) {
      std::optional<qf::blobs::TransferUpdate> update;
      if (it->settle_received) {
        if (it->held || real_now < it->settle_at) continue;
      } else if (it->updates) {
        update = it->updates->try_pop();
        if (!update && !it->updates->closed()) continue;
      }
      auto step = track_transfer_request(*it, std::move(update));
      co_await std::move(step);
      if (it->ended && !it->settle_received) {
        if (it->updates) it->updates->set_on_ready({});
        trackers.erase(it);
      } else {
        trackers.splice(trackers.end(), trackers, it);
      }
      co_return true;
    }
    co_return false;
  }

  std::optional<std::chrono::nanoseconds> next_settle_in() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& slot : trackers) {
      if (slot.settle_received && !slot.held && (!earliest || slot.settle_at < *earliest)) earliest = slot.settle_at;
    }
    if (!earliest) return std::nullopt;
    return std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          *earliest - std::chrono::steady_clock::now()));
  }

  // Also requires a request that did not abort: otherwise the provider going
  // away after nothing but failures would report the share as completed.
  void final_test() {
    const std::uint64_t finished = state->requests_finished.load();
    if (state->any_started.load() && state->any_completed.load() &&
        finished >= state->requests_received.load() && finished >= minimum &&
        !state->completed_emitted.exchange(true)) {
      emit_transfer_event(sink, kTransferCompleted);
    }
  }
};

}  // namespace

Task<void> watch_provider_events(std::string share_kind,
                                 qf::runtime::Receiver<qf::blobs::ProviderEvent> events, EventSinkPtr sink,
                                 std::uint64_t total, SteadyNow now) {
  auto wake = qf::runtime::channel<char>(1);
  Watcher w{share_kind, completion_minimum(share_kind), std::move(sink), total,
            or_steady_clock(std::move(now))};
  w.wake_tx = wake.first;
  auto inbox = std::make_shared<Inbox>();
  for (;;) {
    // The event channel first: a new request is counted before any tracker
    // decides whether the share is complete.
    for (;;) {
      std::optional<qf::blobs::ProviderEvent> event;
      if (!inbox->items.empty()) {
        event.emplace(std::move(inbox->items.front()));
        inbox->items.pop_front();
      } else if (!inbox->closed) {
        event = events.try_recv();
      }
      if (!event) break;
      auto handled = w.on_event(std::move(*event));
      co_await std::move(handled);
    }
    if (inbox->closed && !w.peers.empty()) w.provider_gone();
    auto stepped = w.step_one_tracker();
    if (co_await std::move(stepped)) continue;
    if (inbox->closed && w.trackers.empty()) break;

    auto woken = wait_for_wake(wake.second, w.next_settle_in());
    if (inbox->closed) {
      co_await std::move(woken);
    } else {
      auto arrived = wait_for_event(events, inbox);
      auto either = qf::runtime::race(std::move(arrived), std::move(woken));
      (void)co_await std::move(either);
    }
  }
  w.final_test();
}

}  // namespace quillferry_core::core::outbound
