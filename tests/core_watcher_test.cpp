/*
 * Feeds scripted provider events to the outbound transfer watcher and checks which events and log
 * lines come out. Share stands in for the provider: it owns the sending end of a channel, runs the
 * watcher as a task on a shared runtime and hands back update streams the test pushes into. The
 * watcher reports to a RecordingSink from the runtime's threads, so a test polls for an expected
 * number of events before it goes on, or ends the watcher before it reads the final list. Scripted
 * cases go through play(), which turns each Step into provider calls; other tests drive Share
 * directly. LogLines shows what the sink cannot, and ManualClock lets time pass without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/inbound/preview_check.hpp"
#include "core/outbound/watcher.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace quillferry_core::core::outbound;
using namespace std::chrono_literals;
using qf::blobs::ProviderEvent;
using qf::blobs::TransferUpdate;
using qf::blobs::UpdateAborted;
using qf::blobs::UpdateCompleted;
using qf::blobs::UpdateProgress;
using qf::blobs::UpdateStarted;
using qf::blobs::UpdateStream;
using Clock = std::chrono::steady_clock;

// Records events as short texts: "count=1", "started", "progress=1:2:0",
// "completed", "failed".
class RecordingSink : public EventSink {
 public:
  qf::Result<void> emit(std::string_view name) override { return record(name, std::nullopt); }
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override {
    return record(name, std::string(payload));
  }

  // Returns a copy taken under the lock, because the watcher may still be recording while the test
  // compares.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Index `i` is the same as in events(); an index not yet recorded throws, so wait for enough
  // events first.
  Clock::time_point time_of(std::size_t i) const {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }
  void set_failing(bool fail) { failing_ = fail; }

 private:
  // A failing sink returns before it records anything, so size() does not grow and waiting for
  // events would time out. Tests that use it look at the log instead.
  qf::Result<void> record(std::string_view name, std::optional<std::string> payload) {
    if (failing_) return qf::Error("window is gone");
    // A name outside the five known ones is kept as it is, so an unexpected event shows up in the
    // comparison rather than being dropped.
    std::string text = name == kActiveConnectionCount ? "count"
                       : name == kTransferStarted      ? "started"
                       : name == kTransferProgress     ? "progress"
                       : name == kTransferCompleted    ? "completed"
                       : name == kTransferFailed       ? "failed"
                                                       : std::string(name);
    // An event without a payload stays a bare word such as "started"; with payload "1" the count
    // becomes "count=1".
    if (payload) text += "=" + *payload;
    // Both lists grow under one lock, so entry i of times_ belongs to entry i of events_. The time
    // is read inside the lock too, which keeps the times in the order of the events.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(text));
    times_.push_back(Clock::now());
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> times_;
  // Atomic because the test thread sets it while the watcher's thread may be emitting.
  std::atomic<bool> failing_{false};
};

// Collects log lines for as long as the object lives. Declare it before the Share, so that the
// capture is in place when the watcher starts and still there when it ends.
struct LogLines {
  std::vector<std::string> all() const {
    std::lock_guard lock(mu);
    return lines;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the callback
  // cannot run before the mutex and the vector exist or after they are gone. It holds `this`, so
  // the object must stay where it is.
  qf::log::ScopedCapture capture{[this](std::string_view l) {
                                   std::lock_guard lock(mu);
                                   lines.emplace_back(l);
                                 },
                                 "trace"};
};

// A clock that moves only when told to.
struct ManualClock {
  // The test thread adds to this while the watcher reads it, hence the atomic. The base never
  // changes, so time moves only by what is added here.
  std::atomic<std::int64_t> offset_ns{0};
  Clock::time_point base = Clock::now();
  // The returned function points back at this clock, so the clock must outlive the watcher. Tests
  // declare it before the Share, whose destructor waits for the watcher's end.
  SteadyNow fn() {
    return [this] { return base + std::chrono::nanoseconds(offset_ns.load()); };
  }
};

// One runtime for the whole test program, built on first use and shared by the tests, so watchers
// of different tests never need their own threads.
qf::runtime::Runtime& test_runtime() {
  static qf::runtime::Runtime rt(2, 2);
  return rt;
}

// One share's watcher, fed from the test thread as the provider would.
class Share {
 public:
  // Splits a new channel: the sender stays here as the provider's side, the receiver moves into
  // the watcher, which starts at once on the runtime. Without `now` the watcher gets an empty
  // clock function.
  Share(std::string kind, std::uint64_t total, EventSinkPtr sink, SteadyNow now = {}) {
    auto [tx, rx] = qf::runtime::channel<ProviderEvent>(SHARE_EVENT_CAPACITY);
    tx_.emplace(std::move(tx));
    task_ = qf::runtime::spawn(test_runtime().executor(),
                               watch_provider_events(std::move(kind), std::move(rx), std::move(sink), total,
                                                     std::move(now)));
  }
  // Covers a test that leaves early through a failed ASSERT: the watcher is cancelled and waited
  // for, so it cannot go on using the test's clock after that is destroyed.
  ~Share() {
    if (!task_.is_finished()) task_.abort();
    (void)join();
  }

  // The stream is shared between the event and the caller, so updates can be pushed long after the
  // watcher took the request. The request itself is a default one, which the watcher counts as a
  // real transfer.
  std::shared_ptr<UpdateStream> request(std::uint64_t connection, std::uint64_t id) {
    auto updates = std::make_shared<UpdateStream>();
    send(qf::blobs::GetRequestReceived{connection, id, qf::blobs::GetRequest{}, updates});
    return updates;
  }
  // A request the provider serves at once: started, `bytes` sent, completed.
  void request_served(std::uint64_t connection, std::uint64_t id, std::uint64_t bytes) {
    auto updates = request(connection, id);
    updates->push(UpdateStarted{});
    updates->push(UpdateProgress{bytes});
    updates->push(UpdateCompleted{});
    updates->close();
  }
  // Does not wait for room: a full channel fails the test here. Use try_send() in a loop to send
  // more than SHARE_EVENT_CAPACITY events. Not to be called after close_and_join(), when there is
  // no sender left.
  void send(ProviderEvent event) { EXPECT_TRUE(tx_->try_send(std::move(event))); }
  // Leaves `event` untouched when the channel is full.
  bool try_send(ProviderEvent& event) { return tx_->try_send(std::move(event)); }
  // The provider goes away; answers whether the watcher ended on its own.
  bool close_and_join() {
    // Dropping the sender is what closes the channel and tells the watcher that the provider is
    // gone. The answer is false when the task was aborted instead of returning.
    tx_.reset();
    return join().ok();
  }
  void abort() { task_.abort(); }
  // The first call blocks and keeps the outcome; later calls return the kept one. The destructor
  // relies on this, as it joins again after a test has already done so.
  qf::Result<void, qf::runtime::JoinError> join() {
    if (joined_) return *joined_;
    joined_ = test_runtime().block_on(task_.join());
    return *joined_;
  }

 private:
  // Optional so that it can be dropped before the Share itself, which is how the provider goes
  // away.
  std::optional<qf::runtime::Sender<ProviderEvent>> tx_;
  qf::runtime::JoinHandle<void> task_;
  std::optional<qf::Result<void, qf::runtime::JoinError>> joined_;
};

// True as soon as `n` or more events are there. It says nothing about surplus events; comparing
// the whole list afterwards finds those.
bool wait_for_events(const RecordingSink& sink, std::size_t n) {
  return qf::testing::eventually([&] { return sink.size() >= n; });
}

// At least `n` log lines that contain `text`.
bool wait_for_log(const LogLines& log, std::string_view text, std::size_t n) {
  return qf::testing::eventually([&] {
    const auto lines = log.all();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.find(text) != std::string::npos;
           })) >= n;
  });
}

// One step of a scripted provider, with the events it must lead to.
struct Step {
  // The kind decides which fields count: Update uses `request` and `update`, Sleep and Advance use
  // `duration`, Open uses `connection` and `peer`. The others keep their defaults.
  enum Kind { Request, Update, End, Sleep, Advance, Connection, Open, Close } kind;
  // The test's own number for the request: the index of its stream in play() and also the request
  // id sent to the watcher.
  int request = 0;
  TransferUpdate update{};
  std::chrono::milliseconds duration{0};
  // Events that must have arrived before the next step is played, in order. Empty means that the
  // next step follows at once.
  std::vector<std::string> expect;
  // The default puts requests made with req() on connection 1, even in scripts that never open it.
  std::uint64_t connection = 1;  // of a request, or the one opened
  std::uint8_t peer = 0;         // of the connection opened
};

Step req(int i) { return {Step::Request, i, {}, {}, {}}; }
Step upd(int i, TransferUpdate u, std::vector<std::string> expect = {}) {
  return {Step::Update, i, std::move(u), {}, std::move(expect)};
}
Step end(int i, std::vector<std::string> expect = {}) { return {Step::End, i, {}, {}, std::move(expect)}; }
// Passes real time, while advance() moves the ManualClock and takes none.
Step sleep(std::chrono::milliseconds d) { return {Step::Sleep, 0, {}, d, {}}; }
Step advance(std::chrono::milliseconds d) { return {Step::Advance, 0, {}, d, {}}; }
// A connection opened and closed again with no request on it.
Step connection() { return {Step::Connection, 0, {}, {}, {}}; }
// Connection `id` opened by the peer whose key starts with `peer`.
Step open(std::uint64_t id, std::uint8_t peer) { return {Step::Open, 0, {}, {}, {}, id, peer}; }
// Connection `id` closed: its receiver ended.
Step close(std::uint64_t id, std::vector<std::string> expect = {}) {
  return {Step::Close, 0, {}, {}, std::move(expect), id};
}
// Request `i` on connection `connection`.
Step req_on(int i, std::uint64_t connection) { return {Step::Request, i, {}, {}, {}, connection}; }

const TransferUpdate kStarted = UpdateStarted{};
const TransferUpdate kCompleted = UpdateCompleted{};
const TransferUpdate kAborted = UpdateAborted{};
TransferUpdate progress(std::uint64_t end_offset) { return UpdateProgress{end_offset}; }
// A start that also states the blob's size, so that a script can tell a small blob of the
// request's own (64 bytes) from the content (1000 bytes).
TransferUpdate started_blob(std::uint64_t size) { return UpdateStarted{1, {}, size}; }

// Plays `steps` (waiting after each for the events it expects, so the order
// across requests is fixed), then closes the channel and answers every event.
std::vector<std::string> play(Share& share, RecordingSink& sink, const std::vector<Step>& steps,
                              ManualClock* clock = nullptr) {
  std::vector<std::shared_ptr<UpdateStream>> streams;
  // Running sum over the steps: after a step expecting two events and one expecting a single
  // event, play() waits for three in the sink.
  std::size_t expected = 0;
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::Request:
        // Request numbers may come in any order; a gap leaves a null stream, which the closing
        // loop below skips.
        if (streams.size() <= static_cast<std::size_t>(step.request)) streams.resize(step.request + 1);
        streams[step.request] = share.request(step.connection, static_cast<std::uint64_t>(step.request));
        break;
      case Step::Open: {
        qf::blobs::EndpointId peer{};
        // One byte is enough to tell receivers apart: two connections with the same first byte
        // come from the same peer, since the rest of the key stays zero.
        peer[0] = step.peer;
        share.send(qf::blobs::ConnectionOpened{step.connection, peer});
        break;
      }
      case Step::Close: share.send(qf::blobs::ConnectionClosed{step.connection}); break;
      case Step::Update: streams.at(step.request)->push(step.update); break;
      case Step::End: streams.at(step.request)->close(); break;
      case Step::Sleep: std::this_thread::sleep_for(step.duration); break;
      case Step::Advance:
        // Only for scripts played with a clock; without one `clock` is null and must not be used.
        clock->offset_ns += std::chrono::nanoseconds(step.duration).count();
        break;
      case Step::Connection:
        // Uses a fixed number, 7, which the scripts do not use for requests, so the pair stands
        // alone.
        share.send(qf::blobs::ConnectionOpened{7, {}});
        share.send(qf::blobs::ConnectionClosed{7});
        break;
    }
    expected += step.expect.size();
    // Checks the number of events, not their texts; those are compared at the end. For a step that
    // expects nothing the number is already reached, so play() moves on without knowing whether
    // the watcher has seen the step.
    EXPECT_TRUE(wait_for_events(sink, expected)) << "stuck after " << expected << " events";
  }
  // Ends the streams a script left open before the channel closes, so that no request keeps the
  // watcher waiting. Streams an End step has closed are closed once more here.
  for (auto& s : streams) {
    if (s) s->close();
  }
  // Joining first makes the list final: it then includes what the final test emitted, and nothing
  // can be added while it is copied.
  EXPECT_TRUE(share.close_and_join());
  return sink.events();
}

// Builds the full list from the same `expect` entries that play() waits on, followed by the events
// due after the provider is gone.
std::vector<std::string> expected_events(const std::vector<Step>& steps, std::vector<std::string> at_close) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.insert(out.end(), s.expect.begin(), s.expect.end());
  out.insert(out.end(), at_close.begin(), at_close.end());
  return out;
}

// One script with its share. The scripts show when a share may complete: a file share needs one
// finished request and a directory two, checked by the settled test a while after a request ends
// and by the final test once the provider is gone.
struct Case {
  const char* name;
  const char* kind;
  std::uint64_t total;
  std::vector<Step> steps;
  std::vector<std::string> at_close;  // emitted by the final test
};

TEST(TransferEvents, ScriptedShares) {
  // A progress text reads bytes:total:speed. Offsets are counted per blob and added up within a
  // request: 100, then a new blob at 300 gives 400; offset 200 adds nothing; 700 adds 400 and
  // gives 800; a third blob at 900 would give 1700 and is capped at 1000. With a 64 byte blob
  // first, 64 + 936 already makes 1000, but 999 is shown until the content itself is through.
  const std::vector<Case> cases = {
      {"one request of a file share: the settled test completes it while the provider still runs",
       "file", 1000,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, progress(400), {"progress=400:1000:0"}),
        upd(0, progress(1000), {"progress=1000:1000:0"}), upd(0, kCompleted, {"count=0", "completed"})},
       {}},
      {"a directory needs two finished requests",
       "directory", 1000,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, progress(1000), {"progress=1000:1000:0"}),
        upd(0, kCompleted, {"count=0"}), end(0)},
       {}},
      {"a directory's size request and content request complete it once",
       "directory", 1000,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}), req(1),
        upd(1, kStarted, {"count=1"}), upd(1, progress(1000), {"progress=1000:1000:0"}),
        upd(1, kCompleted, {"count=0", "completed"})},
       {}},
      {"a content request right after the size request holds the completion back",
       "file", 1000,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}), req(1),
        sleep(700ms),  // the first request's settled test sees the second one
        upd(1, kStarted, {"count=1"}), upd(1, progress(1000), {"progress=1000:1000:0"}),
        upd(1, kCompleted, {"count=0", "completed"})},
       {}},
      {"two requests in flight count 2; the first abort is no failure, the last one is",
       "file", 1000,
       {req(0), req(1), upd(0, kStarted, {"count=1", "started"}), upd(1, kStarted, {"count=2"}),
        upd(0, kAborted, {"count=1"}), upd(1, kAborted, {"count=0", "failed"})},
       {}},  // nothing completed: the provider going away reports no completion either
      {"every abort that leaves nothing outstanding fails, also after a completion; the attempt after a "
       "failure starts again",
       "file", 1000,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0", "completed"}),
        upd(0, kAborted),  // after the request finished: only logged
        req(1), upd(1, kStarted, {"count=1"}), upd(1, kAborted, {"count=0", "failed"}), req(2),
        upd(2, progress(5), {"count=1", "started", "progress=5:1000:0"}), upd(2, kAborted, {"count=0", "failed"})},
       {"completed"}},
      {"a receive interrupted and resumed: started, failed, then started and completed again",
       "directory", 1000,
       {open(1, 0xaa), req_on(0, 1), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}),
        req_on(1, 1), upd(1, kStarted, {"count=1"}), upd(1, progress(300), {"progress=300:1000:0"}),
        upd(1, kAborted, {"count=0", "failed"}),
        open(2, 0xaa), req_on(2, 2), upd(2, kStarted, {"count=1", "started"}), upd(2, kCompleted, {"count=0"}),
        req_on(3, 2), upd(3, kStarted, {"count=1"}), upd(3, progress(700), {"progress=700:1000:0"}),
        upd(3, kCompleted, {"count=0"}), close(2, {"completed"})},
       {}},
      {"a receiver killed mid-transfer comes back: its stale request is abandoned, not a failure",
       "directory", 1000,
       {open(1, 0xaa), req_on(0, 1), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}),
        req_on(1, 1), upd(1, kStarted, {"count=1"}), upd(1, progress(300), {"progress=300:1000:0"}),
        // The receiver is gone; its connection stays until it times out.
        open(2, 0xaa), req_on(2, 2), upd(2, kStarted, {"count=2"}),
        upd(2, kCompleted, {"count=1", "count=0"}),  // the stale request ends with the newer one's completion
        req_on(3, 2), upd(3, kStarted, {"count=1"}), upd(3, progress(700), {"progress=700:1000:0"}),
        upd(3, kCompleted, {"count=0"}),
        close(2, {"completed"}),  // the receiver ended; its dead connection does not hold the completion
        upd(1, kAborted)},        // the dead connection timing out: only logged
       {}},
      {"another receiver's request in flight is not abandoned",
       "file", 1000,
       {open(1, 0xaa), open(2, 0xbb), req_on(0, 1), upd(0, kStarted, {"count=1", "started"}), req_on(1, 2),
        upd(1, kStarted, {"count=2"}), upd(0, progress(100), {"progress=100:1000:0"}),
        upd(1, kCompleted, {"count=1"}), upd(0, kAborted, {"count=0", "failed"})},
       {"completed"}},
      {"a receiver killed mid-transfer comes back under a new identity: the late end of its stale request "
       "completes the share instead of failing it",
       "directory", 1000,
       {open(1, 0xaa), req_on(0, 1), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}),
        req_on(1, 1), upd(1, kStarted, {"count=1"}), upd(1, progress(300), {"progress=300:1000:0"}),
        // Silent from here: the receiver is gone, its connection stays until it times out.
        open(2, 0xbb), req_on(2, 2), upd(2, kStarted, {"count=2"}), upd(2, kCompleted, {"count=1"}),
        req_on(3, 2), upd(3, kStarted, {"count=2"}), upd(3, progress(700), {"progress=700:1000:0"}),
        upd(3, kCompleted, {"count=1"}), close(2), upd(1, kAborted, {"count=0"}), close(1, {"completed"})},
       {}},
      {"a stale request whose content the newer attempt did not get still fails",
       "file", 1000,
       {open(1, 0xaa), req_on(0, 1), upd(0, kStarted, {"count=1", "started"}),
        upd(0, progress(300), {"progress=300:1000:0"}), open(2, 0xbb), req_on(1, 2), upd(1, kStarted, {"count=2"}),
        upd(1, kCompleted, {"count=1"}), req_on(2, 2), upd(2, kStarted, {"count=2"}),
        upd(2, kAborted, {"count=1"}), upd(0, kAborted, {"count=0", "failed"})},
       {"completed"}},
      {"progress before any start starts the request",
       "file", 1000,
       {req(0), upd(0, progress(100), {"count=1", "started", "progress=100:1000:0"}),
        upd(0, kStarted),  // a second blob: offsets from 0 again, bytes kept
        upd(0, progress(300), {"progress=400:1000:0"}),
        upd(0, progress(200), {"progress=400:1000:0"}),  // not beyond the offset: nothing counted
        upd(0, progress(700), {"progress=800:1000:0"}), upd(0, kStarted),
        upd(0, progress(900), {"progress=1000:1000:0"}),  // capped at the total
        upd(0, kCompleted, {"count=0", "completed"})},
       {}},
      {"the request's own blobs count too: the total shows only once the content's last bytes arrived",
       "file", 1000,
       {req(0), upd(0, started_blob(64), {"count=1", "started"}), upd(0, progress(64), {"progress=64:1000:0"}),
        upd(0, started_blob(1000)), upd(0, progress(936), {"progress=999:1000:0"}),
        upd(0, progress(1000), {"progress=1000:1000:0"}), upd(0, kCompleted, {"count=0", "completed"})},
       {}},
      {"a stream that ends after starting counts as completed",
       "file", 10,
       {req(0), upd(0, kStarted, {"count=1", "started"}), end(0, {"count=0", "completed"})},
       {}},
      {"a request that ends before it started still counts: the share completes and fails as usual",
       "file", 10,
       {req(0), end(0), req(1), upd(1, kStarted, {"count=1", "started"}), upd(1, kCompleted, {"count=0", "completed"}),
        req(2), upd(2, kAborted, {"failed"}), req(3), upd(3, kStarted, {"count=1", "started"}),
        upd(3, kAborted, {"count=0", "failed"})},
       {"completed"}},
      {"a request that completes before it started lets the share complete",
       "directory", 10,
       {req(0), upd(0, kStarted, {"count=1", "started"}), upd(0, kCompleted, {"count=0"}), req(1),
        upd(1, kCompleted, {"completed"})},
       {}},
      {"requests that end before anything started report nothing",
       "file", 10,
       {req(0), upd(0, kAborted), req(1), end(1)},
       {}},
      {"the final test completes a share whose last request aborted, once the provider is gone",
       "file", 10,
       {req(0), req(1), upd(0, kStarted, {"count=1", "started"}), upd(1, kStarted, {"count=2"}),
        upd(0, kCompleted, {"count=1"}), upd(1, kAborted, {"count=0", "failed"})},
       {"completed"}},
      {"connections are not reported",
       "file", 10,
       {connection(), req(0), upd(0, kStarted, {"count=1", "started"}), connection(),
        upd(0, kCompleted, {"count=0", "completed"})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    // Each case gets a new sink and a new watcher, so counts and completions cannot carry over
    // from the case before.
    Share share(c.kind, c.total, sink);
    EXPECT_EQ(play(share, *sink, c.steps), expected_events(c.steps, c.at_close));
  }
}

// Runs on real time: the sink's own timestamps are compared, so no clock is passed in.
TEST(TransferEvents, CompletionComesOnlyAfterTheSettleWait) {
  auto sink = std::make_shared<RecordingSink>();
  Share share("file", 100, sink);
  share.request_served(3, 9, 100);
  // Has to be an ASSERT: the times of events 3 and 4 are read below and would throw if they were
  // not there.
  ASSERT_TRUE(wait_for_events(*sink, 5));
  EXPECT_EQ(sink->events(), (std::vector<std::string>{"count=1", "started", "progress=100:100:0", "count=0",
                                                      "completed"}));
  // Event 3 is "count=0", the end of the last request, and event 4 is "completed".
  EXPECT_GE(sink->time_of(4) - sink->time_of(3), kSettleWait);
}

// A slow receiver: between its size request, which brought the whole file,
// and its content request more than the settle wait passes. While its
// connection stays open the share is not completed; it is at once when the
// receiver closes it, however soon after its last request.
TEST(TransferEvents, ASlowReceiversNextRequestIsAwaitedWhileItsConnectionIsOpen) {
  // A held completion emits no event, so this log text is the only sign that the settled test has
  // run. It must match the watcher's message.
  constexpr std::string_view kHeld = "completion held until the receiver's connection closes";
  for (const bool idle_before_close : {false, true}) {
    SCOPED_TRACE(idle_before_close ? "the receiver idles before it closes" : "the receiver closes at once");
    LogLines log;
    ManualClock clock;
    auto sink = std::make_shared<RecordingSink>();
    Share share("file", 1000, sink, clock.fn());
    qf::blobs::EndpointId peer{};
    peer[0] = 0xaa;
    // Sent before the first request, so that the watcher knows an open connection that can hold
    // the completion back.
    share.send(qf::blobs::ConnectionOpened{1, peer});

    share.request_served(1, 0, 1000);  // the size request brings the whole file
    ASSERT_TRUE(wait_for_events(*sink, 4));
    // Jumps the watcher's clock past the settle wait, so that the request just served looks old
    // enough for the share to be settled.
    clock.offset_ns += std::chrono::nanoseconds(2 * kSettleWait).count();
    // The settled test ran and found the receiver still connected.
    ASSERT_TRUE(wait_for_log(log, kHeld, 1));

    share.request_served(1, 1, 1000);
    // Seven is the four events from before plus "count=1", the progress and "count=0". There is no
    // second "started", since the share has not completed or failed in between.
    ASSERT_TRUE(wait_for_events(*sink, 7));
    if (idle_before_close) {
      clock.offset_ns += std::chrono::nanoseconds(2 * kSettleWait).count();
      // The first message is still in the log, so a second one proves that the settled test ran
      // again after the content request.
      ASSERT_TRUE(wait_for_log(log, kHeld, 2));
    }
    // Everything is delivered and nothing is in flight, yet "completed" is missing: the open
    // connection alone holds it back.
    EXPECT_EQ(sink->events(), (std::vector<std::string>{"count=1", "started", "progress=1000:1000:0", "count=0",
                                                        "count=1", "progress=1000:1000:0", "count=0"}));

    // When the receiver does not idle, the clock has not moved since its last request, so the
    // completion here comes from the close and not from the settle wait.
    share.send(qf::blobs::ConnectionClosed{1});
    ASSERT_TRUE(wait_for_events(*sink, 8));
    EXPECT_EQ(sink->events().back(), "completed");
    EXPECT_TRUE(share.close_and_join());
    // The provider going away runs the final test as well; it must not report a second completion.
    EXPECT_EQ(sink->size(), 8u);
  }
}

TEST(TransferEvents, SpeedIsSampledAtMostOncePerSecond) {
  ManualClock clock;
  auto sink = std::make_shared<RecordingSink>();
  // The watcher reads the same clock that play() advances, so the sampled intervals are exact and
  // the speeds can be compared to the digit.
  Share share("file", 10000, sink, clock.fn());
  // The speed is in thousandths of a byte per second. 3000 bytes in the first 2 s give 1500 bytes
  // per second, written 1500000. That sample is kept until more than a second has passed since it
  // was taken; at 3.5 s, 8000 - 3000 = 5000 bytes in 1.5 s give 3333333, rounded down.
  const std::vector<Step> steps = {
      req(0),
      upd(0, kStarted, {"count=1", "started"}),
      upd(0, progress(1000), {"progress=1000:10000:0"}),  // first second: no speed yet
      advance(2000ms),
      upd(0, progress(3000), {"progress=3000:10000:1500000"}),
      upd(0, progress(4000), {"progress=4000:10000:1500000"}),
      advance(1000ms),  // exactly one second: not resampled
      upd(0, progress(5000), {"progress=5000:10000:1500000"}),
      advance(500ms),
      upd(0, progress(8000), {"progress=8000:10000:3333333"}),  // 5000 bytes in 1.5 s
      advance(1000ms),
      upd(0, kCompleted, {"count=0", "completed"}),
  };
  EXPECT_EQ(play(share, *sink, steps, &clock), expected_events(steps, {}));
}

// A null sink must be skipped quietly. Treating it as a sink that fails would leave "Failed to
// emit" lines in the log.
TEST(TransferEvents, WithoutSinkNothingIsEmittedOrLogged) {
  LogLines log;
  Share share("directory", 10, nullptr);
  std::vector<std::shared_ptr<UpdateStream>> streams;
  // Two finished requests are what a directory needs to complete, so the completion is also
  // reached without a sink.
  for (std::uint64_t i = 0; i < 2; ++i) {
    streams.push_back(share.request(1, i));
    streams.back()->push(UpdateStarted{});
    streams.back()->push(UpdateProgress{10});
    streams.back()->push(UpdateCompleted{});
    streams.back()->close();
  }
  EXPECT_TRUE(share.close_and_join());
  EXPECT_TRUE(log.all().empty());
}

// A receiver's preview checks the sender's description with requests of its
// own: they are no transfer of the share, and the receive that follows is
// reported as the first.
TEST(TransferEvents, APreviewsCheckIsNoTransfer) {
  // Two made-up hashes that differ in their first byte; the rest is zero.
  const qf::blobs::Hash root = qf::blobs::Hash::from_bytes(std::array<std::uint8_t, 32>{1});
  const qf::blobs::Hash names = qf::blobs::Hash::from_bytes(std::array<std::uint8_t, 32>{2});
  for (const bool receive : {false, true}) {
    SCOPED_TRACE(receive ? "then a receive" : "a preview alone");
    auto sink = std::make_shared<RecordingSink>();
    Share share("file", 10, sink);
    std::uint64_t id = 0;
    for (const auto& request : {quillferry_core::core::inbound::preview_sizes_request(root),
                                quillferry_core::core::inbound::preview_names_request(names)}) {
      auto updates = std::make_shared<UpdateStream>();
      // Sent by hand because request() would send a default request. Here the content of the
      // request is what marks it as a preview's check.
      share.send(qf::blobs::GetRequestReceived{1, id++, request, updates});
      updates->push(UpdateStarted{});
      updates->push(UpdateProgress{10});
      updates->push(UpdateCompleted{});
      updates->close();
    }
    if (receive) {
      // An ordinary request on another connection, as the receive comes after the preview.
      auto updates = share.request(2, id++);
      updates->push(UpdateStarted{});
      updates->push(UpdateProgress{10});
      updates->push(UpdateCompleted{});
      updates->close();
    }
    // Ends the watcher before the events are read. With a receive, its completion may come from
    // the final test, so there is no need to sit out the settle wait.
    EXPECT_TRUE(share.close_and_join());
    const auto events = sink->events();
    if (!receive) {
      // The message after << is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(events.empty()) << events.front();
    } else {
      // Exactly one of each: a preview request counted as a transfer would add another "count=1",
      // or bring "started" forward so that the events no longer belong to the receive.
      EXPECT_EQ(std::count(events.begin(), events.end(), "started"), 1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "completed"), 1);
      EXPECT_EQ(std::count(events.begin(), events.end(), "count=1"), 1);
    }
  }
}

TEST(TransferEvents, FailuresAndAbortsAreLoggedAndTheTrackerGoesOn) {
  LogLines log;
  auto sink = std::make_shared<RecordingSink>();
  Share share("file", 10, sink);
  // Set before the first request, so that no event gets through and each attempt leaves a log
  // line.
  sink->set_failing(true);
  auto first = share.request(4, 1);
  first->push(UpdateStarted{});
  first->push(UpdateProgress{5});
  first->push(UpdateAborted{});
  first->close();
  EXPECT_TRUE(share.close_and_join());
  const auto lines = log.all();
  // In the order of the attempts: the count going to 1, the start, the progress, then the abort
  // itself, the count going back to 0 and the failure. The abort is logged before the events it
  // causes.
  std::vector<std::string> wanted = {
      "Failed to emit active connection count event: window is gone",
      "Failed to emit event quill:transfer-started: window is gone",
      "Failed to emit progress event: window is gone",
      "Request aborted: conn 4 req 1",
      "Failed to emit active connection count event: window is gone",
      "Failed to emit event quill:transfer-failed: window is gone",
  };
  // An ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(lines.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_NE(lines[i].find("WARN"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("quillferry_core::core::outbound"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(wanted[i]), std::string::npos) << lines[i] << " / " << wanted[i];
  }
}

// With nothing started there is no count to lower and no failure to report, so the log line is the
// only trace of the abort.
TEST(TransferEvents, AnAbortIsLoggedAlsoBeforeTheRequestStarted) {
  LogLines log;
  auto sink = std::make_shared<RecordingSink>();
  Share share("file", 10, sink);
  auto updates = share.request(4, 2);
  updates->push(UpdateAborted{});
  updates->close();
  EXPECT_TRUE(share.close_and_join());
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("Request aborted: conn 4 req 2"), std::string::npos);
  EXPECT_TRUE(sink->events().empty());
}

TEST(TransferEvents, AbortEndsTheWatcherWithoutFurtherEvents) {
  {
    // Idle, waiting for the provider.
    auto sink = std::make_shared<RecordingSink>();
    Share share("file", 10, sink);
    // The channel is still open, so the watcher can end here only by being cancelled.
    share.abort();
    auto outcome = share.join();
    // An ASSERT, because the next line reads the error, which is there only when the join did not
    // succeed.
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_TRUE(sink->events().empty());
  }
  {
    // Inside a settle wait: neither the settled test nor the final test runs.
    auto sink = std::make_shared<RecordingSink>();
    Share share("file", 10, sink);
    auto updates = share.request(1, 1);
    updates->push(UpdateStarted{});
    updates->push(UpdateCompleted{});
    updates->close();
    // The third event, "count=0", means that the request has ended and the settle wait has begun,
    // so the abort lands inside it.
    ASSERT_TRUE(wait_for_events(*sink, 3));
    share.abort();
    auto outcome = share.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    // Waits in real time until well after "completed" would have been due, then checks that it did
    // not come.
    std::this_thread::sleep_for(kSettleWait + 200ms);
    EXPECT_EQ(sink->events(), (std::vector<std::string>{"count=1", "started", "count=0"}));
  }
}

TEST(TransferEvents, ManyRequestsInFlightAtOnce) {
  // More requests than the channel holds, all in flight together, fed from
  // another thread as the provider would.
  auto sink = std::make_shared<RecordingSink>();
  Share share("directory", 100, sink);
  constexpr std::uint64_t kRequests = 100;
  std::vector<std::shared_ptr<UpdateStream>> streams;
  // Spreads the requests over connections 0, 1 and 2. All of them are queued or taken before the
  // first update is pushed, and the retry below gives the watcher time to make room.
  for (std::uint64_t i = 0; i < kRequests; ++i) {
    streams.push_back(std::make_shared<UpdateStream>());
    ProviderEvent event = qf::blobs::GetRequestReceived{i % 3, i, {}, streams.back()};
    while (!share.try_send(event)) std::this_thread::sleep_for(100us);
  }
  // Starts all requests before any of them makes progress or completes. The thread uses `streams`
  // by reference, so it is joined before the vector is touched again or goes away.
  std::thread provider([&] {
    for (auto& s : streams) s->push(UpdateStarted{});
    for (auto& s : streams) s->push(UpdateProgress{1});
    for (auto& s : streams) {
      s->push(UpdateCompleted{});
      s->close();
    }
  });
  provider.join();
  EXPECT_TRUE(share.close_and_join());
  const auto events = sink->events();
  std::size_t started = 0, completed = 0, progress = 0, max_count = 0;
  for (const auto& e : events) {
    started += e == "started";
    completed += e == "completed";
    // Each request sends one byte and each is expected to show 1 of 100: bytes of different
    // requests are not added together.
    progress += e == "progress=1:100:0";
    // Skips the six characters of "count=", so "count=57" gives 57.
    if (e.starts_with("count=")) max_count = std::max<std::size_t>(max_count, std::stoul(e.substr(6)));
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(progress, kRequests);
  // Just an upper bound: how many requests are counted at the same moment depends on how the
  // threads interleave.
  EXPECT_LE(max_count, kRequests);
  // Whatever the order in between, the count must fall to 0 before the completion, and nothing may
  // follow it.
  EXPECT_EQ(events.back(), "completed");
  EXPECT_EQ(events[events.size() - 2], "count=0");
}

}  // namespace
