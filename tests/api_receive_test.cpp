// The receive commands over a blob sender on loopback: the answer and the
// events through the application handle, unpacking after success, cancelling
// a download, failure texts, and the abort-handle slot.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include "platform/blobs/folder_claim.hpp"
#include "src/api/receive.hpp"
#include "support/blob_sender.hpp"
#include "support/recording_handle.hpp"
#include "support/tar_zstd.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillferry_lib::api;
using qf::testing::BlobSender;
using qf::testing::Downloads;

// Runs receive_file_in and cancel_receive_in on the global runtime against a BlobSender and looks
// at what a caller sees: the returned text, the events in the RecordingHandle and the files in a
// temporary folder. State holds the slot for the abort handle of the running receive. Both
// commands get it behind the same async mutex, and it must be filled while a receive runs and
// empty once that has ended. The last two tests call the text functions directly and need no
// sender.
struct State {
  std::optional<qf::runtime::TaskAbortHandle> receive_task;
};
using StateHandle = std::shared_ptr<qf::runtime::AsyncMutexed<State>>;

class ReceiveCommandTest : public ::testing::Test {
 protected:
  ReceiveCommandTest() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }

  fs::path out() const { return tmp_ / "out"; }

  quillferry_core::core::inbound::ReceiveOptions options() const {
    // Begins with the command's own options and changes only the network side: no relay, and both
    // sockets on loopback with port 0, so that the system picks free ports.
    auto o = receive_file_options(out().string());
    o.relay.value = quillferry_core::core::RelayChoice::Disabled{};
    o.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    o.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    return o;
  }

  // Returns while the receive is still running, which lets a test cancel it in between; wait()
  // then collects the answer.
  qf::runtime::JoinHandle<qf::Result<std::string>> start(const std::string& ticket) {
    return qf::runtime::spawn(receive_file_in(handle_, state_, ticket, options()));
  }
  qf::Result<std::string> receive(const std::string& ticket) {
    auto task = start(ticket);
    return wait(task);
  }
  qf::Result<std::string> wait(qf::runtime::JoinHandle<qf::Result<std::string>>& task) {
    // The task handle is a parameter because the coroutine frame keeps parameters across
    // suspensions, whereas a capture lives only as long as the lambda object.
    auto joined = rt().block_on([](qf::runtime::JoinHandle<qf::Result<std::string>> t)
                                    -> qf::runtime::Task<std::optional<qf::Result<std::string>>> {
      auto joining = t.join();
      auto r = co_await std::move(joining);
      // An empty optional means the task itself ended abnormally. An error inside the Result is a
      // regular answer of the command and is passed on to the test.
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(task));
    if (!joined) throw std::runtime_error("the command task did not end");
    return std::move(*joined);
  }
  void cancel() { rt().block_on(cancel_receive_in(handle_, state_)); }
  bool slot_filled() {
    // The slot is read under its lock because the receive task may be changing it at the same
    // time.
    return rt().block_on([](StateHandle s) -> qf::runtime::Task<bool> {
      auto locking = s->lock();
      auto guard = co_await std::move(locking);
      co_return guard->receive_task.has_value();
    }(state_));
  }
  static qf::runtime::Runtime& rt() { return qf::runtime::Runtime::global(); }

  // Must stay declared before tmpdir_, which the constructor builds from this folder's path;
  // members are built in the order of declaration.
  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;
  std::shared_ptr<qf::testing::RecordingHandle> handle_ = std::make_shared<qf::testing::RecordingHandle>();
  StateHandle state_ = std::make_shared<qf::runtime::AsyncMutexed<State>>();
};

TEST_F(ReceiveCommandTest, ReceivesUnpacksAndClearsTheSlot) {
  using qf::testing::TarEntry;
  const std::string archive = qf::testing::zstd_compress(qf::testing::write_tar(
      {TarEntry{.name = "Photos", .type = AE_IFDIR, .perm = 0755}, TarEntry{.name = "Photos/a.txt", .content = "A"}}));
  BlobSender sender(tmp_ / "sender", {{".quillferry-compressed-Photos_1.tar.zst", archive}});

  auto r = receive(sender.ticket());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count and the bytes are those of the download, one compressed archive, and not of the
  // files unpacked from it.
  EXPECT_EQ(*r, "Downloaded 1 files, " + std::to_string(archive.size()) + " bytes");
  EXPECT_EQ(qf::testing::read_file(out() / "Photos" / "a.txt"), "A");
  EXPECT_FALSE(fs::exists(out() / ".quillferry-compressed-Photos_1.tar.zst"));
  EXPECT_FALSE(slot_filled());

  // Events reach the web interface as JSON strings, or null without payload.
  const auto events = handle_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "quill:receive-started");
  EXPECT_TRUE(events.front().payload.is_null());
  EXPECT_EQ(events.back().name, "quill:receive-completed");
  const auto progress = handle_->events_named("quill:receive-progress");
  ASSERT_FALSE(progress.empty());
  // The first progress event already carries the total, between the colons, while the first number
  // is still zero.
  EXPECT_EQ(progress.front().payload, "0:" + std::to_string(archive.size()) + ":0");
}

TEST_F(ReceiveCommandTest, CancelDuringDownloadAnswersCancelled) {
  // The stalled sender keeps the download from finishing, so the cancellation cannot lose a race
  // against a normal end. The loop below waits at most 500 times 10 ms, about five seconds.
  BlobSender sender(tmp_ / "sender", {{"a.bin", std::string(100'000, 'a')}}, Downloads::Stalled);
  auto task = start(sender.ticket());
  // Wait until the sizes are known: the download has begun and stalls.
  for (int i = 0; i < 500 && handle_->events_named("quill:receive-progress").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(handle_->events_named("quill:receive-progress").empty());
  // cancel() emits its event even with an empty slot, so without this check the test could pass
  // without a running receive.
  ASSERT_TRUE(slot_filled());
  cancel();
  auto r = wait(task);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_TRUE(handle_->events_named("quill:receive-completed").empty());
  EXPECT_EQ(handle_->events_named("quill:receive-cancelled").size(), 1u);
  EXPECT_TRUE(fs::is_empty(out()));
  EXPECT_FALSE(slot_filled());
  // Nothing of the receive runs on once it has answered: no task of it still
  // holds its store folder.
  EXPECT_TRUE(qf::blobs::claim_for_removal(quillferry_core::core::inbound::receive_store_dir(sender.hash())));
}

TEST_F(ReceiveCommandTest, CancelWithoutReceiveStillEmits) {
  cancel();
  const auto events = handle_->events_named("quill:receive-cancelled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(ReceiveCommandTest, InvalidTicketFailsWithTheParserMessage) {
  auto r = receive("not a ticket");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to receive file: wrong prefix, expected blob");
  // A failure must empty the slot just as success does, or the handle of a finished task would
  // stay behind.
  EXPECT_FALSE(slot_filled());
}

// The texts are searched for as substrings with the case of letters respected, and one of them is
// enough. Lower-case "permission denied" and "os error 5" therefore keep their own wording behind
// the general prefix.
TEST(ReceiveFailureText, RefusedWritesGetThePermissionText) {
  EXPECT_EQ(PERMISSION_DENIED_TEXT.size(), 195u);
  for (const char* m : {"error: error exporting a: Permission denied (os error 13)", "os error 13",
                        "PermissionDenied", "x Permission denied"}) {
    EXPECT_EQ(receive_failure_text(m), PERMISSION_DENIED_TEXT) << m;
  }
  EXPECT_EQ(receive_failure_text("permission denied"), "Failed to receive file: permission denied");
  EXPECT_EQ(receive_failure_text("Access is denied. (os error 5)"),
            "Failed to receive file: Access is denied. (os error 5)");
}

TEST(ReceiveOutcome, TaskEndsBecomeTexts) {
  using Outcome = qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
                             qf::runtime::JoinError>;
  EXPECT_EQ(receive_outcome(Outcome(qf::runtime::JoinError::cancelled())).error().message(), "cancelled");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix. What follows it is left open.
  EXPECT_EQ(receive_outcome(Outcome(qf::runtime::JoinError::panicked("boom"))).error().message().rfind("Task error: ", 0),
            0u);
  // The outcome nests two results, the task's and the command's. When both succeed, the summary's
  // text is passed on unchanged.
  EXPECT_EQ(*receive_outcome(Outcome(quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>(
                quillferry_core::core::inbound::ReceiveSummary{"Downloaded 1 files, 5 bytes", {}}))),
            "Downloaded 1 files, 5 bytes");
}

}  // namespace
