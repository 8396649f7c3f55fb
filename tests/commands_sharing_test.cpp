// Starting and stopping the application's share against a real endpoint and
// store: one share at a time, its temporary folder, its ticket, and the stop
// with its deadline.

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "core/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/media/compress.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/sharing.hpp"
#include "support/eventually.hpp"
#include "support/recording_handle.hpp"
#include "support/share_preview.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"
#include "core/work_folder.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quillferry_lib::commands;
namespace media = quillferry_lib::media;
using namespace std::chrono_literals;
using quillferry_core::core::RelayChoice;
using quillferry_core::core::TransferTicket;
using quillferry_lib::app_state::AppState;
using quillferry_lib::app_state::AppStateHandle;
using qf::testing::TempFolder;
using qf::testing::write_file;

qf::runtime::Runtime& rt() { return qf::runtime::Runtime::global(); }

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) {
                                   std::lock_guard lock(mu);
                                   lines.emplace_back(l);
                                 },
                                 "info"};
  bool contains(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Every share in these tests binds its own endpoint; relays are off so no
// share waits for a home relay.
ShareOptions quick() { return loopback_share_options(ShareOptions{RelayChoice{RelayChoice::Disabled{}}, {}}); }

struct ShareCommands : ::testing::Test {
  TempFolder root;
  fs::path tmp = root / "tmp";
  std::optional<qf::testing::ScopedTmpdir> tmpdir;
  AppStateHandle state = quillferry_lib::app_state::make_app_state();
  std::shared_ptr<qf::testing::RecordingHandle> app = std::make_shared<qf::testing::RecordingHandle>();

  void SetUp() override {
    fs::create_directories(tmp);
    tmpdir.emplace(tmp);
    write_file(root / "data" / "report.pdf", "pdf bytes");
  }

  qf::Result<std::string> share(const fs::path& path, ShareOptions options = quick()) {
    return rt().block_on(prepare_share(path.string(), "Desk", state, app, options));
  }
  void stop() { rt().block_on(stop_sharing(state)); }

  // Reads the state under its lock.
  template <class F>
  auto with_state(F f) {
    auto guard = rt().block_on(state->lock());
    return f(*guard);
  }
  bool starting() {
    return with_state([](AppState& s) { return s.share_starting; });
  }
  bool sharing() {
    return with_state([](AppState& s) { return s.share.has_value(); });
  }

  // The share stores in the work folder of the temporary directory `tmp`.
  std::vector<fs::path> send_dirs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(*quillferry_core::core::work_folder_in(tmp))) {
      if (e.path().filename().string().starts_with(".quillferry-send-")) out.push_back(e.path());
    }
    return out;
  }

  // The folder goes on a thread nobody waits for.
  static bool gone_within(const fs::path& dir, std::chrono::milliseconds limit) {
    return qf::testing::eventually([&] { return !fs::exists(dir); }, limit);
  }
};

TEST_F(ShareCommands, ShareAnswersTicketAndStopRemovesItsFolder) {
  auto ticket = share(root / "data" / "report.pdf");
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  EXPECT_FALSE(starting());

  const auto dirs = send_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(std::regex_match(dirs[0].filename().string(), std::regex(R"(\.quillferry-send-[0-9a-f]{32})")));

  auto parsed = TransferTicket::parse(*ticket);
  ASSERT_TRUE(parsed.ok());
  with_state([&](AppState& s) {
    EXPECT_EQ(s.share->ticket_text, *ticket);
    EXPECT_EQ(s.share->blobs_dir, dirs[0]);
    const auto addr = s.share->handle.addr();
    EXPECT_EQ(parsed->addr().id, addr.id);
    EXPECT_FALSE(parsed->addr().direct_addresses.empty());
    for (const auto& a : addr.direct_addresses) {
      EXPECT_NE(std::find(parsed->addr().direct_addresses.begin(), parsed->addr().direct_addresses.end(), a),
                parsed->addr().direct_addresses.end());
    }
    EXPECT_EQ(parsed->hash(), s.share->handle.root_tag.hash());
    EXPECT_EQ(parsed->format(), quillferry_core::core::BlobFormat::HashSeq);
    return 0;
  });

  stop();
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(gone_within(dirs[0], 10s));
  stop();  // nothing left to stop

  // A new share is accepted and gets a folder of its own.
  auto again = share(root / "data" / "report.pdf");
  ASSERT_TRUE(again.ok()) << again.error().message();
  const auto dirs2 = send_dirs();
  ASSERT_EQ(dirs2.size(), 1u);
  EXPECT_NE(dirs2[0], dirs[0]);
  stop();
  EXPECT_TRUE(gone_within(dirs2[0], 10s));
}

// A window tells its own share's outcome from another's by the ticket its
// start was answered: the events of a share name it so, from the first one.
TEST_F(ShareCommands, EventsNameTheShareByItsTicket) {
  auto ticket = share(root / "data" / "report.pdf");
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();

  struct Receives {
    std::vector<quillferry_lib::app_state::RunningReceive> receives;
  };
  auto receives = std::make_shared<qf::runtime::AsyncMutexed<Receives>>();
  fs::create_directories(root / "out");
  auto options = receive_file_options((root / "out").string());
  options.relay.value = RelayChoice::Disabled{};
  options.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
  auto received = rt().block_on(receive_file_in(app, receives, *ticket, options));
  ASSERT_TRUE(received.ok()) << received.error().message();
  ASSERT_TRUE(qf::testing::eventually([&] { return !app->events_named("quill:transfer-completed").empty(); }));

  const nlohmann::json own = {{"ticket", *ticket}};
  for (const char* name : {"quill:transfer-started", "quill:transfer-completed"}) {
    const auto events = app->events_named(name);
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0].payload, own) << name;
  }
  // Events with a text of their own keep it.
  const auto progress = app->events_named("quill:transfer-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back().payload.is_string());
  stop();
}

TEST_F(ShareCommands, TicketNamesTheFixedIdentity) {
  const std::string hex(64, '7');
  ::setenv("QUILLFERRY_SECRET_KEY", hex.c_str(), 1);
  auto ticket = share(root / "data");
  ::unsetenv("QUILLFERRY_SECRET_KEY");
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  auto key = quillferry_core::core::secret_key_from_value(hex.c_str());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(TransferTicket::parse(*ticket)->addr().id, key->public_key());
  stop();
}

TEST_F(ShareCommands, OneShareAtATime) {
  ASSERT_TRUE(share(root / "data" / "report.pdf").ok());
  const auto first = send_dirs();
  auto second = share(root / "data");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), ALREADY_SHARING);
  stop();
  // Counted below are the folders of the next shares only.
  for (const auto& dir : first) ASSERT_TRUE(gone_within(dir, 60s)) << dir;

  // Two calls at once: exactly one passes the reservation.
  auto a = qf::runtime::spawn(prepare_share((root / "data").string(), std::nullopt, state, app, quick()));
  auto b = qf::runtime::spawn(prepare_share((root / "data").string(), std::nullopt, state, app, quick()));
  auto ra = rt().block_on(a.join());
  auto rb = rt().block_on(b.join());
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_NE(ra->ok(), rb->ok());
  const auto& refused = ra->ok() ? *rb : *ra;
  EXPECT_EQ(refused.error().message(), ALREADY_SHARING);
  EXPECT_TRUE(sharing());
  EXPECT_FALSE(starting());
  EXPECT_EQ(send_dirs().size(), 1u);
  stop();
}

TEST_F(ShareCommands, RefusalsBeforeSetupLeaveTheStateFree) {
  const std::string missing = (root / "nope.txt").string();
  auto gone = share(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Path does not exist: " + missing);
  EXPECT_FALSE(starting());

  fs::create_directories(root / "empty");
  auto empty = share(root / "empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Failed to start sharing: no valid files to share");
  EXPECT_FALSE(starting());
  EXPECT_FALSE(sharing());
  // The folder setup created stays for the next start's sweep.
  EXPECT_EQ(send_dirs().size(), 1u);

  ASSERT_TRUE(share(root / "data" / "report.pdf").ok());
  stop();
}

TEST_F(ShareCommands, WorkingDirectoryIsRefused) {
  const fs::path old = fs::current_path();
  fs::current_path(root / "data");
  for (const std::string& p : std::vector<std::string>{".", (root / "data").string(), (root / "data").string() + "/"}) {
    SCOPED_TRACE(p);
    auto r = share(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to start sharing: can not share from the current directory");
    EXPECT_FALSE(starting());
  }
  fs::current_path(old);
}

// Shares `folder` from a state of its own; answers the error (or "ok") and
// whether the state still holds a share being set up.
QF_UNPRIVILEGED_STEP(share_answer_and_reservation, [](const std::string& folder) {
  AppStateHandle state = quillferry_lib::app_state::make_app_state();
  auto app = std::make_shared<qf::testing::RecordingHandle>();
  auto r = rt().block_on(prepare_share(folder, "Desk", state, app, quick()));
  const bool starting = rt().block_on(state->lock())->share_starting;
  return (r.ok() ? std::string("ok") : r.error().message()) + "|" + (starting ? "starting" : "free");
});

TEST_F(ShareCommands, SizeFailureClearsTheReservation) {
  // Needs a folder the walk cannot list, so the check runs without privileges.
  write_file(root / "locked" / "inner" / "f.txt", "f");
  fs::permissions(root / "locked" / "inner", fs::perms::owner_all);
  fs::permissions(root.path(), fs::perms::all);
  fs::permissions(root / "locked", fs::perms::all);
  fs::permissions(tmp, fs::perms::all);
  const std::string out =
      qf::testing::run_unprivileged_step("share_answer_and_reservation", (root / "locked").string());
  EXPECT_TRUE(out.starts_with("Failed to traverse " + (root / "locked").string())) << out;
  EXPECT_TRUE(out.ends_with("|free")) << out;
  // The store folder made while the size was counted goes with the share.
  EXPECT_TRUE(send_dirs().empty());
}

// The running share's preview, as a receiver on this machine fetches it.
quillferry_core::core::FileMetadata preview_of(AppStateHandle state) {
  auto guard = rt().block_on(state->lock());
  const auto addr = qf::testing::share_loopback_addr(guard->share->handle.router->endpoint());
  guard.unlock();
  return qf::testing::fetch_preview(addr);
}

TEST_F(ShareCommands, PreviewDescribesTheShare) {
  write_file(root / "data" / ".quillferry-bundle-1718000000000" / "a.txt", "aaaa");
  write_file(root / "data" / ".quillferry-compressed-My_Photos_1718000000000.tar.zst", "zst");
  struct Case {
    fs::path path;
    std::optional<std::string> device;
    std::string file_name;
    std::uint64_t size;
    std::string mime;
  };
  const Case cases[] = {
      {root / "data" / "report.pdf", "Desk", "report.pdf", 9, "application/pdf"},
      {root / "data" / ".quillferry-bundle-1718000000000", std::nullopt, "Multiple Files", 4, "inode/directory"},
      {root / "data" / ".quillferry-compressed-My_Photos_1718000000000.tar.zst", "Desk", "My Photos", 3,
       "application/zstd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ticket = rt().block_on(prepare_share(c.path.string(), c.device, state, app, quick()));
    ASSERT_TRUE(ticket.ok()) << ticket.error().message();
    const auto meta = preview_of(state);
    EXPECT_EQ(meta.file_name, c.file_name);
    EXPECT_EQ(meta.size, c.size);
    EXPECT_EQ(meta.mime_type, c.mime);
    EXPECT_EQ(meta.device_name, c.device);
    EXPECT_EQ(meta.device_os, "linux");
    EXPECT_EQ(meta.app_version, "1.0.2");
    EXPECT_FALSE(meta.thumbnail.has_value());
    stop();
  }
}

// A folder packed by this program is described by its content's size, the
// size the sender's own screens show, not by its archive's; an archive of the
// same name that the program did not pack keeps its own size.
TEST_F(ShareCommands, APackedFolderIsDescribedByItsContentsSize) {
  write_file(root / "data" / "Trip" / "a.txt", std::string(30'000, 'a'));
  write_file(root / "data" / "Trip" / "b.txt", std::string(20'000, 'b'));
  auto packed = rt().block_on(media::compress_for_transfer(nullptr, (root / "data" / "Trip").string()));
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  ASSERT_LT(fs::file_size(*packed), 50'000u);  // repetitive content packs small
  EXPECT_EQ(media::packed_content_size(*packed), 50'000u);

  auto ticket = rt().block_on(prepare_share(*packed, "Desk", state, app, quick()));
  ASSERT_TRUE(ticket.ok()) << ticket.error().message();
  const auto meta = preview_of(state);
  EXPECT_EQ(meta.file_name, "Trip");
  EXPECT_EQ(meta.size, 50'000u);
  EXPECT_EQ(meta.mime_type, "inode/directory");
  stop();

  const fs::path foreign = tmp / ".quillferry-compressed-Other_1.tar.zst";
  write_file(foreign, "zst");
  EXPECT_EQ(media::packed_content_size(foreign), std::nullopt);
}

// A share of the archive or bundle this program packed into the temporary
// folder removes that copy when it stops; a file of the user's, even one
// named like ours, stays.
TEST_F(ShareCommands, ThePackedCopyGoesWhenTheShareStops) {
  const fs::path archive = tmp / ".quillferry-compressed-Photos_1.tar.zst";
  write_file(archive, "archive");
  const fs::path bundle = tmp / ".quillferry-bundle-1";
  write_file(bundle / "a.txt", "a");
  const fs::path users = root / "data" / ".quillferry-compressed-Mine_1.tar.zst";
  write_file(users, "mine");
  EXPECT_EQ(own_packed_copy(archive.string()), archive);
  EXPECT_EQ(own_packed_copy(bundle.string()), bundle);
  EXPECT_EQ(own_packed_copy(users.string()), std::nullopt);
  EXPECT_EQ(own_packed_copy((tmp / "report.pdf").string()), std::nullopt);
  EXPECT_EQ(own_packed_copy((tmp / ".quillferry-compressed-x.tar").string()), std::nullopt);

  for (const fs::path& shared : {archive, bundle, users}) {
    SCOPED_TRACE(shared);
    ASSERT_TRUE(share(shared).ok());
    const auto dirs = send_dirs();
    stop();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(gone_within(dirs[0], 10s));
  }
  EXPECT_TRUE(gone_within(archive, 10s));
  EXPECT_TRUE(gone_within(bundle, 10s));
  EXPECT_EQ(qf::testing::read_file(users), "mine");
}

TEST(DisplayName, BundlesAndArchives) {
  const std::pair<std::string, std::string> cases[] = {
      {".quillferry-bundle-1718000000000", "Multiple Files"},
      {".quillferry-bundle-", "Multiple Files"},
      {".quillferry-compressed-My_Photos_1718000000000.tar.zst", "My Photos"},
      {".quillferry-compressed-abc.tar.zst", ".quillferry-compressed-abc.tar.zst"},
      {".quillferry-compressed-_1718000000000.tar.zst", ""},
      {".quillferry-compressed-My_Photos_1718000000000.tar.gz", ".quillferry-compressed-My_Photos_1718000000000.tar.gz"},
      {".quillferry-compressed-.tar.zst", ".quillferry-compressed-.tar.zst"},
      {"report.pdf", "report.pdf"},
      {"", ""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(share_display_name(name), shown) << name;
}

// A window that still shows an older share names its ticket; the share that
// runs now is not the one it means.
TEST_F(ShareCommands, StopWithATicketEndsOnlyThatShare) {
  auto ticket = share(root / "data");
  ASSERT_TRUE(ticket.ok());
  rt().block_on(stop_sharing(state, std::string("blobolderticket")));
  EXPECT_TRUE(sharing());
  EXPECT_EQ(send_dirs().size(), 1u);

  rt().block_on(stop_sharing(state, *ticket));
  EXPECT_FALSE(sharing());
  rt().block_on(stop_sharing(state, *ticket));  // nothing left: still answers
}

TEST_F(ShareCommands, StopGivesUpOnAHangingRouterAfterTwoSeconds) {
  LogLines log;
  ASSERT_TRUE(share(root / "data").ok());
  const fs::path dir = send_dirs().at(0);
  with_state([](AppState& s) {
    s.share->handle.override_router_shutdown_for_testing([]() -> qf::runtime::Task<qf::Result<void>> {
      auto forever = qf::runtime::sleep_for(std::chrono::hours(1));
      co_await std::move(forever);
      co_return qf::Result<void>{};
    });
    return 0;
  });
  stop();
  EXPECT_TRUE(log.contains("Router shutdown timeout after 2 seconds"));
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(gone_within(dir, 10s));

  ASSERT_TRUE(share(root / "data").ok());
  with_state([](AppState& s) {
    s.share->handle.override_router_shutdown_for_testing([]() -> qf::runtime::Task<qf::Result<void>> {
      co_return qf::Error("socket in use");
    });
    return 0;
  });
  stop();
  EXPECT_TRUE(log.contains("Router shutdown error: socket in use"));
  EXPECT_FALSE(sharing());
}

// Removes the blobs folder `dir`; answers the warnings logged meanwhile.
QF_UNPRIVILEGED_STEP(warnings_of_removing, [](const std::string& dir) {
  std::string captured;
  {
    qf::log::ScopedCapture c([&](std::string_view l) { captured += l; }, "warn");
    quillferry_lib::app_state::remove_blobs_dir(dir);
  }
  return captured;
});

TEST_F(ShareCommands, FolderThatCannotBeRemovedIsLogged) {
  LogLines log;
  // Removing needs write access to the parent, which an unprivileged child lacks.
  write_file(root / "ro" / "x" / "f", "f");
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root.path(), fs::perms::all);
  const std::string out = qf::testing::run_unprivileged_step("warnings_of_removing", (root / "ro" / "x").string());
  EXPECT_NE(out.find("Failed to clean up blobs directory " + (root / "ro" / "x").string() + ": "), std::string::npos)
      << out;
}

TEST_F(ShareCommands, InterruptAbandonsSetup) {
  // A share that waits for a home relay it never reaches, so the interrupt
  // lands during setup.
  ShareOptions slow = loopback_share_options({RelayChoice{RelayChoice::Custom{"https://127.0.0.1:1"}}, {std::chrono::hours(1)}});
  LogLines logs;
  auto pending = qf::runtime::spawn(prepare_share((root / "data").string(), std::nullopt, state, app, slow));
  // The store comes up while the size is counted; the setup itself follows
  // the preview's log line, raced against the interrupt.
  ASSERT_TRUE(qf::testing::eventually(
      [&] {
        return !send_dirs().empty() && fs::exists(send_dirs()[0] / "blobs.db") && logs.contains("share metadata prepared") &&
               qf::runtime::ctrl_c_waiters() == 1;
      },
      20s));
  std::raise(SIGINT);
  auto result = rt().block_on(pending.join());
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "Failed to start sharing: Operation cancelled");
  EXPECT_FALSE(starting());
  EXPECT_FALSE(sharing());
}

}  // namespace
