// The share session's end: its store folder goes on the runtime's blocking
// pool, and a runtime shut down with that work queued or running stops cleanly.
// Its stop: the share's event watcher has ended when the stop answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "src/app_state/app_state.hpp"
#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
using quillferry_lib::app_state::ShareSession;

namespace {

fs::path make_store_folder(const fs::path& parent) {
  const fs::path dir = parent / ".quillferry-send-test";
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data" / "blob") << "content";
  return dir;
}

qf::runtime::Task<void> end_session_in_task(fs::path dir, fs::path packed = {}) {
  ShareSession session({}, "ticket", std::move(dir));
  session.packed = std::move(packed);
  co_return;
}

// Ends a moved-from session, lets the blocking pool catch up, and answers
// whether the folder is still there (the moved-to session ends afterwards).
qf::runtime::Task<bool> moved_from_keeps_folder(fs::path dir) {
  std::optional<ShareSession> target;
  {
    ShareSession first({}, "ticket", dir);
    target.emplace(std::move(first));
  }
  auto flush = qf::runtime::spawn_blocking([] {});
  auto flushed = co_await flush.join();
  co_return flushed.ok() && fs::exists(dir);
}

// Waits for an event that never comes: only an abort ends it.
qf::runtime::Task<void> wait_for_an_event(qf::runtime::Receiver<int> events) {
  auto next = events.recv();
  (void)co_await std::move(next);
}

// Stops a share whose watcher waits on its channel; answers whether the
// watcher had ended by the time the stop answered.
qf::runtime::Task<bool> watcher_ended_by_stop(fs::path dir) {
  auto [events_tx, events_rx] = qf::runtime::channel<int>(1);
  quillferry_core::core::outbound::ShareHandle handle;
  handle.event_task = qf::runtime::spawn(wait_for_an_event(std::move(events_rx)));
  handle.override_router_shutdown_for_testing(
      []() -> qf::runtime::Task<qf::Result<void>> { co_return qf::Result<void>{}; });
  ShareSession session(std::move(handle), "ticket", std::move(dir));
  auto stop = quillferry_lib::app_state::stop_share(session);
  co_await std::move(stop);
  co_return session.handle.event_task.is_finished();
}

}  // namespace

TEST(ShareSessionStop, EndsTheEventWatcherBeforeItAnswers) {
  qf::testing::TempFolder temp;
  qf::runtime::Runtime rt(1, 1);
  EXPECT_TRUE(rt.block_on(watcher_ended_by_stop(make_store_folder(temp.path()))));
}

TEST(ShareSessionEnd, RemovesTheStoreFolderOnTheBlockingPool) {
  qf::testing::TempFolder temp;
  const fs::path dir = make_store_folder(temp.path());
  qf::runtime::Runtime rt(1, 1);
  rt.block_on(end_session_in_task(dir));
  // One blocking thread runs jobs in order: once a later job is done, the
  // removal has run.
  auto later = qf::runtime::spawn_blocking(rt, [] {});
  auto joined = rt.block_on(later.join());
  ASSERT_TRUE(joined.ok());
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ShareSessionEnd, RuntimeShutdownWithTheRemovalPendingEndsCleanly) {
  qf::testing::TempFolder temp;
  for (int round = 0; round < 20; ++round) {
    const fs::path dir = make_store_folder(temp.path() / std::to_string(round));
    {
      qf::runtime::Runtime rt(1, 1);
      rt.block_on(end_session_in_task(dir));
    }  // joins the pool whether the removal ran, runs or was still queued
    // The removal ran whole or not at all: the folder is gone, or still
    // holds what it held.
    if (fs::exists(dir)) {
      std::ifstream blob(dir / "data" / "blob");
      const std::string content((std::istreambuf_iterator<char>(blob)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "content") << "round " << round;
    }
  }
}

TEST(ShareSessionEnd, OnlyTheLastOwnerRemovesTheFolder) {
  qf::testing::TempFolder temp;
  const fs::path dir = make_store_folder(temp.path());
  qf::runtime::Runtime rt(1, 1);
  EXPECT_TRUE(rt.block_on(moved_from_keeps_folder(dir)));
  auto later = qf::runtime::spawn_blocking(rt, [] {});
  ASSERT_TRUE(rt.block_on(later.join()).ok());
  EXPECT_FALSE(fs::exists(dir));
}

// The packed copy that was shared (a folder's archive, a bundle) goes with
// the share; at quit, a running share's folder and copy go at once.
TEST(ShareSessionEnd, ThePackedCopyGoesWithTheShareAndAtQuit) {
  qf::testing::TempFolder temp;
  const fs::path dir = make_store_folder(temp.path());
  const fs::path archive = temp.path() / ".quillferry-compressed-Photos_1.tar.zst";
  std::ofstream(archive) << "archive";
  {
    qf::runtime::Runtime rt(1, 1);
    rt.block_on(end_session_in_task(dir, archive));
    auto later = qf::runtime::spawn_blocking(rt, [] {});
    ASSERT_TRUE(rt.block_on(later.join()).ok());
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(archive));

  const fs::path running = make_store_folder(temp.path() / "running");
  const fs::path bundle = temp.path() / ".quillferry-bundle-1";
  fs::create_directories(bundle / "inner");
  auto state = quillferry_lib::app_state::make_app_state();
  qf::runtime::Runtime::global().block_on([](quillferry_lib::app_state::AppStateHandle s, fs::path d,
                                             fs::path b) -> qf::runtime::Task<void> {
    auto locking = s->lock();
    auto guard = co_await std::move(locking);
    guard->share.emplace(quillferry_core::core::outbound::ShareHandle{}, "ticket", std::move(d));
    guard->share->packed = std::move(b);
  }(state, running, bundle));
  quillferry_lib::app_state::remove_share_files_at_exit(state);
  EXPECT_FALSE(fs::exists(running));
  EXPECT_FALSE(fs::exists(bundle));
}
