// The receive commands over a blob sender on loopback: the answer and the
// events through the application handle, unpacking after success, cancelling
// a download, failure texts, and the abort-handle slot.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <asio/ip/address_v4.hpp>

#include "platform/blobs/folder_claim.hpp"
#include "src/commands/receiving.hpp"
#include "support/blob_sender.hpp"
#include "support/recording_handle.hpp"
#include "support/tar_zstd.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillferry_lib::commands;
using qf::testing::BlobSender;
using qf::testing::Downloads;

// The receive commands get this in place of the full application state: the list of running
// receives is all they need from it, and it is reached through the async mutex.
struct State {
  std::vector<quillferry_lib::app_state::RunningReceive> receives;
};
using StateHandle = std::shared_ptr<qf::runtime::AsyncMutexed<State>>;

// Runs the receive commands on the global runtime while the test thread blocks for their results.
// The receives of one test share a handle and a state, so they see each other's entries, and their
// events land in one recording.
class ReceiveCommandTest : public ::testing::Test {
 protected:
  // The output folder exists before a test starts, because tests plant files in it and list it
  // themselves.
  ReceiveCommandTest() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }

  fs::path out() const { return tmp_ / "out"; }

  // Starts from the options the command itself uses and changes only the network: no relay, and
  // loopback addresses. Port 0 lets the system pick a free port, so two receives can run at the
  // same time.
  quillferry_core::core::inbound::ReceiveOptions options() const {
    auto o = receive_file_options(out().string());
    o.relay.value = quillferry_core::core::RelayChoice::Disabled{};
    o.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    o.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    return o;
  }

  using Summary = quillferry_core::core::inbound::ReceiveSummary;
  // Returns while the receive is still running, so that a test can cancel it or start another.
  // Without an `id` the command makes one of its own, which begins with "receive-".
  qf::runtime::JoinHandle<qf::Result<Summary>> start(const std::string& ticket,
                                                      std::optional<std::string> id = std::nullopt) {
    return qf::runtime::spawn(receive_file_in(handle_, state_, ticket, options(), std::move(id)));
  }
  qf::Result<Summary> receive(const std::string& ticket) {
    auto task = start(ticket);
    return wait(task);
  }
  // Blocks until the command's task ends. A task that was aborted or threw gives no result and
  // becomes an exception here, so a test cannot take it for an error the command answered with.
  // The handle is passed as a parameter because the coroutine frame keeps parameters, whereas
  // captures stay in the lambda object.
  qf::Result<Summary> wait(qf::runtime::JoinHandle<qf::Result<Summary>>& task) {
    auto joined = rt().block_on([](qf::runtime::JoinHandle<qf::Result<Summary>> t)
                                    -> qf::runtime::Task<std::optional<qf::Result<Summary>>> {
      auto joining = t.join();
      auto r = co_await std::move(joining);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(task));
    if (!joined) throw std::runtime_error("the command task did not end");
    return std::move(*joined);
  }
  // Returns once the cancel command itself is through; the cancelled receive's answer still has to
  // be collected with `wait`. Without an `id` the newest running receive is meant.
  void cancel(std::optional<std::string> id = std::nullopt) {
    rt().block_on(cancel_receive_in(handle_, state_, std::move(id)));
  }
  // Counts the entries under the lock, which is released when the coroutine ends. The number is a
  // snapshot, so it is dependable only while no receive is starting or ending.
  std::size_t running() {
    return rt().block_on([](StateHandle s) -> qf::runtime::Task<std::size_t> {
      auto locking = s->lock();
      auto guard = co_await std::move(locking);
      co_return guard->receives.size();
    }(state_));
  }
  bool slot_filled() { return running() > 0; }
  static qf::runtime::Runtime& rt() { return qf::runtime::Runtime::global(); }

  // The order of these members matters: `tmpdir_` is built from the path of `tmp_`, so it must
  // come after it, and being destroyed in reverse order it is also gone before the folder is.
  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;
  std::shared_ptr<qf::testing::RecordingHandle> handle_ = std::make_shared<qf::testing::RecordingHandle>();
  StateHandle state_ = std::make_shared<qf::runtime::AsyncMutexed<State>>();
};

// Follows one archive from the sender to the unpacked folder, then receives it a second time to
// see how a taken name is handled.
TEST_F(ReceiveCommandTest, ReceivesUnpacksAndClearsTheSlot) {
  using qf::testing::TarEntry;
  const std::string archive = qf::testing::zstd_compress(qf::testing::write_tar(
      {TarEntry{.name = "Photos", .type = AE_IFDIR, .perm = 0755}, TarEntry{.name = "Photos/a.txt", .content = "A"}}));
  BlobSender sender(tmp_ / "sender", {{".quillferry-compressed-Photos_1.tar.zst", archive}});
  // What the completion event announces is there when it arrives.
  std::atomic<int> completed_with_folder{-1};
  // Looks at the folder at the moment the event is emitted, since a check after the receive could
  // not tell which came first. The value stays -1 if the event never comes, is 0 if it comes
  // before unpacking or before the archive is removed, and 1 if both are done. It is atomic
  // because the emit may happen on a runtime thread.
  handle_->set_on_emit([&](std::string_view name) {
    if (name == "quill:receive-completed") {
      completed_with_folder = fs::exists(out() / "Photos" / "a.txt") &&
                              !fs::exists(out() / ".quillferry-compressed-Photos_1.tar.zst");
    }
  });

  auto r = receive(sender.ticket());
  EXPECT_EQ(completed_with_folder.load(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The answer names what was saved: the folder the archive became.
  const std::string summary = "Downloaded 1 files, " + std::to_string(archive.size()) + " bytes";
  // The summary counts what was transferred, one archive and its compressed size, while
  // `savedNames` lists what is left in the folder after unpacking.
  EXPECT_EQ(receive_answer(*r),
            (nlohmann::json{{"summary", summary}, {"folder", out().string()}, {"savedNames", {"Photos"}}}));
  EXPECT_EQ(qf::testing::read_file(out() / "Photos" / "a.txt"), "A");
  EXPECT_FALSE(fs::exists(out() / ".quillferry-compressed-Photos_1.tar.zst"));
  EXPECT_FALSE(slot_filled());

  // Received again, it arrives whole beside the first, and the answer says under which name.
  auto again = receive(sender.ticket());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->saved_names, std::vector<std::string>{"Photos (1)"});
  EXPECT_EQ(qf::testing::read_file(out() / "Photos (1)" / "a.txt"), "A");
  // The first folder still has exactly one entry, so the second copy was not merged into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out() / "Photos"), fs::directory_iterator()), 1);

  // Every event names the receive, here by the id it made for a receive
  // started without one; texts travel as JSON strings beside it.
  const auto events = handle_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "quill:receive-started");
  // Built from the id in the first event and then compared with that whole payload, which shows
  // that a started event carries the id and nothing else.
  const nlohmann::json own = {{"receiveId", events.front().payload.value("receiveId", "")}};
  EXPECT_TRUE(own["receiveId"].get<std::string>().starts_with("receive-")) << own.dump();
  EXPECT_EQ(events.front().payload, own);
  EXPECT_EQ(events.back().name, "quill:receive-completed");
  for (const auto& e : events) {
    EXPECT_TRUE(e.payload.value("receiveId", "").starts_with("receive-")) << e.name << " " << e.payload.dump();
  }
  const auto progress = handle_->events_named("quill:receive-progress");
  ASSERT_FALSE(progress.empty());
  // The first report is made with nothing received yet: 0, then the total, which is the size of
  // the archive and not of its contents.
  EXPECT_EQ(progress.front().payload["progress"], "0:" + std::to_string(archive.size()) + ":0");
  const auto names = handle_->events_named("quill:receive-file-names");
  ASSERT_FALSE(names.empty());
  // The member is a string that itself holds a JSON array, so a reader has to parse it a second
  // time. It gives the name as it was sent, before unpacking.
  EXPECT_EQ(names.front().payload["names"], "[\".quillferry-compressed-Photos_1.tar.zst\"]");
}

// The sender stalls its download, which keeps the receive running for as long as the test needs
// and makes the moment of the cancel certain.
TEST_F(ReceiveCommandTest, CancelDuringDownloadAnswersCancelled) {
  BlobSender sender(tmp_ / "sender", {{"a.bin", std::string(100'000, 'a')}}, Downloads::Stalled);
  auto task = start(sender.ticket());
  // Wait until the sizes are known: the download has begun and stalls.
  for (int i = 0; i < 500 && handle_->events_named("quill:receive-progress").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop gives up after 500 rounds of 10 ms, about five seconds. Stopping here keeps a receive
  // that never got going from being cancelled too early and passing for the wrong reason.
  ASSERT_FALSE(handle_->events_named("quill:receive-progress").empty());
  ASSERT_TRUE(slot_filled());
  cancel();
  auto r = wait(task);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_TRUE(handle_->events_named("quill:receive-completed").empty());
  EXPECT_EQ(handle_->events_named("quill:receive-cancelled").size(), 1u);
  // An interrupted download leaves nothing in the output folder, not even a partial file.
  EXPECT_TRUE(fs::is_empty(out()));
  EXPECT_FALSE(slot_filled());
  // Nothing of the receive runs on once it has answered: no task of it still
  // holds its store folder.
  EXPECT_TRUE(qf::blobs::claim_for_removal(*quillferry_core::core::inbound::receive_store_dir(sender.hash())));
}

// Neither a cancel without an id nor one with an unknown id may report a cancelled receive when
// none is running.
TEST_F(ReceiveCommandTest, CancelWithoutReceiveClaimsNothing) {
  cancel();
  cancel("nobody");
  EXPECT_TRUE(handle_->events_named("quill:receive-cancelled").empty());
}

// A user's own file that looks like one of our archives, planted in the
// output folder, is never unpacked or deleted; the archive this receive
// delivered is unpacked even when its name was taken and it got "(1)".
TEST_F(ReceiveCommandTest, OnlyTheArchiveThisReceiveExportedIsUnpacked) {
  using qf::testing::TarEntry;
  // A valid archive on purpose: if it were unpacked by mistake, a folder "Old" would show up in
  // the listing below.
  const std::string planted = qf::testing::zstd_compress(qf::testing::write_tar(
      {TarEntry{.name = "Old", .type = AE_IFDIR, .perm = 0755}, TarEntry{.name = "Old/link.txt", .content = "L"}}));
  const std::string name = ".quillferry-compressed-Photos_1.tar.zst";
  qf::testing::write_file(out() / ".quillferry-compressed-Old_5.tar.zst", planted);
  // Takes the very name the second sender delivers, so that the export has to move to another one.
  qf::testing::write_file(out() / name, planted);

  // This receive delivers no archive at all, so it has no reason to unpack anything it finds in
  // the folder.
  BlobSender unrelated(tmp_ / "unrelated", {{"note.txt", "n"}});
  ASSERT_TRUE(receive(unrelated.ticket()).ok());

  const std::string ours = qf::testing::zstd_compress(qf::testing::write_tar(
      {TarEntry{.name = "Photos", .type = AE_IFDIR, .perm = 0755}, TarEntry{.name = "Photos/a.txt", .content = "A"}}));
  BlobSender sender(tmp_ / "sender", {{name, ours}});
  auto r = receive(sender.ticket());
  ASSERT_TRUE(r.ok()) << r.error().message();

  std::set<std::string> listing;
  for (const auto& e : fs::directory_iterator(out())) listing.insert(e.path().filename().string());
  // The exact set rules out both mistakes: "Old" would mean a planted archive was unpacked, and a
  // name with "(1)" would mean the delivered one was not removed after unpacking.
  EXPECT_EQ(listing, (std::set<std::string>{".quillferry-compressed-Old_5.tar.zst", name, "note.txt", "Photos"}));
  EXPECT_EQ(qf::testing::read_file(out() / ".quillferry-compressed-Old_5.tar.zst"), planted);
  EXPECT_EQ(qf::testing::read_file(out() / name), planted);
  EXPECT_EQ(qf::testing::read_file(out() / "Photos" / "a.txt"), "A");
}

// The 4096 letters are not zstd data, but they transfer like any other file, so the failure comes
// only after the export. The delivered file is kept with its bytes unchanged, and no completion is
// announced.
TEST_F(ReceiveCommandTest, AnArchiveThatCannotBeUnpackedFailsTheReceiveAndStays) {
  const std::string name = ".quillferry-compressed-Photos_1.tar.zst";
  BlobSender sender(tmp_ / "sender", {{name, std::string(4096, 'z')}});
  auto r = receive(sender.ticket());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Failed to unpack archive: "), std::string::npos) << r.error().message();
  EXPECT_TRUE(handle_->events_named("quill:receive-completed").empty());
  EXPECT_EQ(qf::testing::read_file(out() / name), std::string(4096, 'z'));
  EXPECT_FALSE(slot_filled());
}

// Two receives of one ticket: a cancel stops the one it names, and only
// that one is reported cancelled; the other runs on.
TEST_F(ReceiveCommandTest, ACancelStopsTheReceiveItNames) {
  // Both receives stall on the same ticket, so the ticket cannot tell them apart and only the id
  // can.
  BlobSender sender(tmp_ / "sender", {{"a.bin", std::string(100'000, 'a')}}, Downloads::Stalled);
  auto first = start(sender.ticket(), "first");
  auto second = start(sender.ticket(), "second");
  for (int i = 0; i < 1000 && handle_->events_named("quill:receive-progress").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two reports alone could both come from one receive; the comparison of ids below shows that
  // each receive sent one. From then on both are known to be downloading.
  ASSERT_EQ(handle_->events_named("quill:receive-progress").size(), 2u);

  std::multiset<std::string> reporting;
  for (const auto& e : handle_->events_named("quill:receive-progress")) reporting.insert(e.payload.value("receiveId", ""));
  EXPECT_EQ(reporting, (std::multiset<std::string>{"first", "second"}));

  cancel("first");
  auto r = wait(first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelled");
  const auto cancelled = handle_->events_named("quill:receive-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled.front().payload, (nlohmann::json{{"receiveId", "first"}}));
  // One entry is left and its task has not ended, so the cancel touched neither the second
  // receive's entry nor its work.
  EXPECT_EQ(running(), 1u);
  EXPECT_FALSE(second.is_finished());

  // Without an id, the newest receive still running.
  cancel();
  EXPECT_EQ(wait(second).error().message(), "cancelled");
  EXPECT_EQ(handle_->events_named("quill:receive-cancelled").size(), 2u);
  EXPECT_EQ(running(), 0u);
}

// A receive that ends removes only its own entry: one that started before
// it can still be cancelled afterwards.
TEST_F(ReceiveCommandTest, AReceiveThatEndsLeavesTheOthersCancellable) {
  // Started first and left stalled, so that its entry is the older of two when the next receive
  // begins and ends.
  BlobSender stalled(tmp_ / "stalled", {{"a.bin", std::string(100'000, 'a')}}, Downloads::Stalled);
  auto older = start(stalled.ticket());
  for (int i = 0; i < 1000 && handle_->events_named("quill:receive-progress").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  BlobSender served(tmp_ / "served", {{"b.txt", "b"}});
  ASSERT_TRUE(receive(served.ticket()).ok());
  // If a receive cleared the whole list when it ended, this would be 0 and the cancel below would
  // find nothing to stop.
  ASSERT_EQ(running(), 1u);
  cancel();
  EXPECT_EQ(wait(older).error().message(), "cancelled");
  EXPECT_EQ(handle_->events_named("quill:receive-cancelled").size(), 1u);
}

// Once a receive has its files in place and is finishing, a cancel no
// longer stops it; a cancel that came first keeps it from finishing.
TEST(ReceiveStages, CancelAndFinishingExcludeEachOther) {
  using quillferry_lib::app_state::ReceiveStage;
  qf::testing::TempFolder tmp;
  const fs::path archive = tmp / ".quillferry-compressed-x_1.tar.zst";
  const std::string bytes =
      qf::testing::zstd_compress(qf::testing::write_tar({qf::testing::TarEntry{.name = "x.txt", .content = "x"}}));
  qf::testing::write_file(archive, bytes);

  // The test keeps a pointer to the same atomic that it hands to `unpack_after_export`, so a later
  // store here changes what `after` sees. Starting at Cancelling stands for a cancel that came
  // first: `run` must answer "cancelled" and leave the archive as it was.
  auto stage = std::make_shared<std::atomic<ReceiveStage>>(ReceiveStage::Cancelling);
  auto after = unpack_after_export(stage);
  // Whether a file is wanted depends on its name: the second one has the same ending but lacks the
  // ".quillferry-compressed-" part.
  EXPECT_TRUE(after.wants(".quillferry-compressed-x_1.tar.zst"));
  EXPECT_FALSE(after.wants("x_1.tar.zst"));
  EXPECT_EQ(after.run(tmp.path(), {archive}).error().message(), "cancelled");
  EXPECT_EQ(qf::testing::read_file(archive), bytes);

  auto state = std::make_shared<qf::runtime::AsyncMutexed<State>>();
  // The opposite order: a receive already at Finishing is put into the list by hand, with no task
  // behind it, so only its stage can show what the cancel did.
  auto finishing = std::make_shared<std::atomic<ReceiveStage>>(ReceiveStage::Finishing);
  qf::runtime::Runtime::global().block_on(
      [](StateHandle s, std::shared_ptr<std::atomic<ReceiveStage>> st) -> qf::runtime::Task<void> {
        auto locking = s->lock();
        auto guard = co_await std::move(locking);
        guard->receives.push_back({1, std::nullopt, {}, std::move(st)});
      }(state, finishing));
  qf::runtime::Runtime::global().block_on(cancel_receive_in(nullptr, state));
  // The cancel must leave the stage alone; overwriting it with Cancelling would claim to stop a
  // receive whose files are already in place.
  EXPECT_EQ(finishing->load(), ReceiveStage::Finishing);

  // With no cancel in the way, the same `after` now goes through: it moves the stage from Running
  // to Finishing, unpacks the archive and deletes it.
  stage->store(ReceiveStage::Running);
  ASSERT_TRUE(after.run(tmp.path(), {archive}).ok());
  EXPECT_EQ(stage->load(), ReceiveStage::Finishing);
  EXPECT_EQ(qf::testing::read_file(tmp / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(archive));
}

// The parser's own message reaches the answer behind the usual prefix, and a receive that fails
// this early still leaves no entry in the list.
TEST_F(ReceiveCommandTest, InvalidTicketFailsWithTheParserMessage) {
  auto r = receive("not a ticket");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to receive file: wrong prefix, expected blob");
  EXPECT_FALSE(slot_filled());
}

// Refused writes are recognised by fragments of the message, and the whole text is then replaced,
// without the usual prefix.
TEST(ReceiveFailureText, RefusedWritesGetThePermissionText) {
  // Says what to do on this system, after the refusal as the system names it.
  EXPECT_TRUE(PERMISSION_DENIED_TEXT.starts_with("Permission denied (os error 13): ")) << PERMISSION_DENIED_TEXT;
  EXPECT_EQ(PERMISSION_DENIED_TEXT.find("Android"), std::string_view::npos) << PERMISSION_DENIED_TEXT;
  // One fragment is enough. The last three texts each contain just one of them: "os error 13",
  // "PermissionDenied" and "Permission denied".
  for (const char* m : {"error: error exporting a: Permission denied (os error 13)", "os error 13",
                        "PermissionDenied", "x Permission denied"}) {
    EXPECT_EQ(receive_failure_text(m), PERMISSION_DENIED_TEXT) << m;
  }
  // The match is case-sensitive, and error 5 is not among the fragments, so both texts pass
  // through with only the prefix added.
  EXPECT_EQ(receive_failure_text("permission denied"), "Failed to receive file: permission denied");
  EXPECT_EQ(receive_failure_text("Access is denied. (os error 5)"),
            "Failed to receive file: Access is denied. (os error 5)");
}

// Turns the three ways a receive task can end here into the command's answer: an aborted task
// reads like a cancel, one that threw is reported as a task error, and a summary is passed on.
TEST(ReceiveOutcome, TaskEndsBecomeTexts) {
  using Outcome = qf::Result<quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>,
                             qf::runtime::JoinError>;
  EXPECT_EQ(receive_outcome(Outcome(qf::runtime::JoinError::cancelled())).error().message(), "cancelled");
  // `rfind` with position 0 can only match at the very start, so this checks the beginning of the
  // text and leaves the rest open.
  EXPECT_EQ(receive_outcome(Outcome(qf::runtime::JoinError::panicked("boom"))).error().message().rfind("Task error: ", 0),
            0u);
  EXPECT_EQ(receive_outcome(Outcome(quillferry_core::core::CoreResult<quillferry_core::core::inbound::ReceiveSummary>(
                quillferry_core::core::inbound::ReceiveSummary{"Downloaded 1 files, 5 bytes", {}, {}})))
                ->text,
            "Downloaded 1 files, 5 bytes");
}

}  // namespace
