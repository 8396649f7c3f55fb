// The provider-event watcher against a real provider fetched by a real getter
// over loopback: the sending side's events of a whole share.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/outbound/share.hpp"
#include "core/outbound/watcher.hpp"
#include "support/blob_quic.hpp"

namespace {

using namespace quillferry_core::core;
using namespace quillferry_core::core::outbound;
using namespace qf::blobs;
using namespace std::chrono_literals;

// The watcher's clock, held still until released: to the watcher, whatever
// happens meanwhile happens at one instant. Real time after the release.
class HeldClock {
 public:
  SteadyTime now() const { return held_.load() ? at_ : std::chrono::steady_clock::now(); }
  void release() { held_.store(false); }

 private:
  const SteadyTime at_ = std::chrono::steady_clock::now();
  std::atomic<bool> held_{true};
};

class NamesSink : public EventSink {
 public:
  // Called (on the watcher's task) when the n-th request of the share starts.
  explicit NamesSink(std::function<void(int)> on_request_started = {})
      : on_request_started_(std::move(on_request_started)) {}

  qf::Result<void> emit(std::string_view name) override { return record(std::string(name)); }
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override {
    return record(std::string(name) + "=" + std::string(payload));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  qf::Result<void> record(std::string e) {
    int started = 0;
    {
      std::lock_guard lock(mu_);
      // A request starts where the count of requests in flight grows.
      const std::string count = "quill:active-connection-count=";
      if (e.starts_with(count)) {
        const int n = std::stoi(e.substr(count.size()));
        if (n > in_flight_) started = ++requests_started_;
        in_flight_ = n;
      }
      events_.push_back(std::move(e));
    }
    if (started > 0 && on_request_started_) on_request_started_(started);
    return {};
  }
  std::function<void(int)> on_request_started_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  int in_flight_ = 0;
  int requests_started_ = 0;
};

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "\n  " + e;
  return out;
}

class WatcherOverQuic : public test::BlobQuicTest {};

TEST_F(WatcherOverQuic, SizeFetchThenContentOfAFileShareCompletesOnce) {
  auto [tx, rx] = qf::runtime::channel<ProviderEvent>(SHARE_EVENT_CAPACITY);
  auto c = test::store_collection(*sender_, {test::pattern(40, 1), test::pattern(3 * 1024 * 1024, 2)});
  const std::uint64_t total = 40 + 3 * 1024 * 1024;
  // The size fetch counts as the whole transfer unless the content request
  // follows within the settle wait; the getter below asks at once, but a
  // slowed run can take longer than that in between. The watcher's clock
  // stands still until the content request has started, so the follow-up
  // always counts as immediate and the settled test of the content request
  // (real time by then) is the one that completes the share.
  auto clock = std::make_shared<HeldClock>();
  auto sink = std::make_shared<NamesSink>([clock](int started) {
    if (started == 2) clock->release();
  });
  auto watcher = qf::runtime::spawn(rt_.executor(), watch_provider_events("file", rx, sink, total,
                                                                          [clock] { return clock->now(); }));
  { auto drop = std::move(rx); }
  start_provider(tx, PROVIDER_EVENT_MASK);
  { auto drop = std::move(tx); }

  auto conn = connect();
  auto sizes = rt_.block_on(get_sizes(conn, receiver_, c.root));
  ASSERT_TRUE(sizes.ok()) << sizes.error().detailed();
  const HashAndFormat content{c.root, BlobFormat::HashSeq};
  auto info = receiver_->local_info(content);
  auto items = rt_.block_on(
      test::drain(start_download(rt_.executor(), conn, receiver_, GetRequest::missing(content, *info))));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(std::holds_alternative<DownloadDone>(items.back()));
  conn.close(0, "done");

  // Stopping the provider closes the event channel; the watcher then ends.
  stop_provider();
  auto ended = rt_.block_on(qf::runtime::timeout(10s, watcher.join()));
  ASSERT_TRUE(ended.ok()) << "the watcher did not end";

  const auto events = sink->events();
  SCOPED_TRACE("events:" + joined(events));
  auto count = [&](const std::string& e) { return std::count(events.begin(), events.end(), e); };
  EXPECT_EQ(count("quill:transfer-started"), 1);
  EXPECT_EQ(count("quill:transfer-completed"), 1);
  EXPECT_EQ(count("quill:transfer-failed"), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "quill:transfer-completed");
  EXPECT_EQ(events.front(), "quill:active-connection-count=1");
  // The content request's progress: the share's total, and at least 3 MiB
  // less the one group the size fetch brought done.
  const std::string prefix = "quill:transfer-progress=" + std::to_string(3 * 1024 * 1024 - 16 * 1024) + ":" +
                             std::to_string(total) + ":";
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }))
      << "no progress of the whole content request";
  EXPECT_EQ(count("quill:active-connection-count=0"), 2);  // each request ended
}

}  // namespace
