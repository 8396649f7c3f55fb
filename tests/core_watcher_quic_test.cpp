// The provider-event watcher against a real provider fetched by a real getter
// over loopback: the sending side's events of a whole share.

#include <gtest/gtest.h>

#include <algorithm>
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

class NamesSink : public EventSink {
 public:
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
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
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
  // The size fetch brings the small file whole; however long a slowed run
  // takes before the content request, the connection is still open then, so
  // the size fetch alone does not complete the share.
  auto sink = std::make_shared<NamesSink>();
  auto watcher = qf::runtime::spawn(rt_.executor(), watch_provider_events("file", rx, sink, total));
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
