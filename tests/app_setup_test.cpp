// The setup step against a fake application: leftover temporary folders go
// first (but never a folder that a running store holds, in this process or
// another), then the local endpoint, then the hidden tray pop-up and the tray.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/blobs/folder_claim.hpp"
#include "core/inbound/receive.hpp"
#include "core/work_folder.hpp"
#include "platform/blobs/store.hpp"
#include "support/blob_stores.hpp"
#include "support/eventually.hpp"
#include "platform/log/log.hpp"
#include "src/desktop/windows.hpp"
#include "src/app/setup.hpp"
#include "support/fake_app.hpp"
#include "support/self_spawn.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace {
namespace fs = std::filesystem;
using qf::testing::FakeApp;
using qf::testing::TempFolder;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) {
                                   std::lock_guard lock(mu);
                                   lines.emplace_back(l);
                                 },
                                 "debug"};
  // Index of the first line holding `text`, or -1.
  int find(std::string_view text) {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

// What another copy of the program takes hold of, by name: `arg` says what,
// the answer is what to hold (nothing when it failed).
using HoldStep = std::function<std::shared_ptr<void>(const std::string& arg)>;

std::map<std::string, HoldStep>& hold_steps() {
  static std::map<std::string, HoldStep> all;
  return all;
}

constexpr const char* kHoldStepVar = "QF_HOLD_STEP";
constexpr const char* kHoldArgVar = "QF_HOLD_ARG";
constexpr const char* kHoldFdVar = "QF_HOLD_FD";

// In that copy, the test program's start-up takes hold instead of running
// tests, says whether it did, and keeps hold until the other end closes.
class HoldRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kHoldStepVar);
    if (!name) return;
    const char* arg = std::getenv(kHoldArgVar);
    const char* fd_text = std::getenv(kHoldFdVar);
    auto it = hold_steps().find(name);
    if (!arg || !fd_text || it == hold_steps().end()) std::_Exit(4);
    const int fd = std::atoi(fd_text);
    const auto held = it->second(arg);
    const char ok = held ? '1' : '0';
    if (::write(fd, &ok, 1) != 1) std::_Exit(3);
    for (char c;;) {
      const auto n = ::read(fd, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::_Exit(0);
  }
};

[[maybe_unused]] const bool hold_runner_added =
    (::testing::AddGlobalTestEnvironment(new HoldRunner), true);

// Something another copy of the program holds until this guard ends: step
// `name` of hold_steps() takes it there, in a fresh start of the test program
// (self_spawn.hpp says why not a fork).
class HeldInAnotherProcess {
 public:
  HeldInAnotherProcess(const std::string& name, const std::string& arg) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    pid_ = qf::testing::spawn_test_program(
        "QF_HOLD_", {std::string(kHoldStepVar) + "=" + name, std::string(kHoldArgVar) + "=" + arg}, kHoldFdVar,
        fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
    if (pid_ < 0) {
      end();
      throw std::runtime_error("the other process did not start");
    }
    char ok = '0';
    while (::read(fd_, &ok, 1) < 0 && errno == EINTR) {
    }
    if (ok != '1') {
      end();
      throw std::runtime_error("the other process could not take hold");
    }
  }
  HeldInAnotherProcess(const HeldInAnotherProcess&) = delete;
  HeldInAnotherProcess& operator=(const HeldInAnotherProcess&) = delete;
  ~HeldInAnotherProcess() { end(); }
  void end() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

[[maybe_unused]] const bool store_step_added = hold_steps().emplace("store", [](const std::string& dir) -> std::shared_ptr<void> {
  auto store = qf::blobs::Store::load(dir);
  return store.ok() ? std::shared_ptr<void>(*store) : nullptr;
}).second;

// A store folder open in another process.
HeldInAnotherProcess store_in_another_process(const fs::path& dir) { return HeldInAnotherProcess("store", dir); }

struct Setup : ::testing::Test {
  TempFolder root;
  fs::path cwd = root / "cwd";
  fs::path tmp = root / "tmp";
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();

  void SetUp() override {
    fs::create_directories(cwd);
    fs::create_directories(tmp);
  }
  quillferry_lib::SetupServices services(std::vector<std::string>& order) {
    quillferry_lib::SetupServices s;
    s.sweep_places = {cwd, tmp};
    s.start_local_server = [&order](qf::shell::ApplicationHandlePtr) -> qf::Result<std::uint16_t> {
      order.push_back("endpoint");
      return std::uint16_t{4242};
    };
    s.install_tray = [&order, this](const qf::shell::ApplicationHandlePtr&, qf::shell::TraySpec) {
      order.push_back(app->created().empty() ? "tray" : "popup, tray");
      return qf::Result<void>{};
    };
    return s;
  }
};

TEST_F(Setup, SweepsLeftoversThenStartsEndpointThenTray) {
  const fs::path leftovers[] = {tmp / ".quillferry-send-0123456789abcdef0123456789abcdef",
                                tmp / (".quillferry-recv-" + std::string(64, 'a')), tmp / ".quillferry-send-",
                                cwd / ".quillferry-recv-old"};
  for (const auto& d : leftovers) qf::testing::write_file(d / "blobs.db", "x");
  const fs::path kept[] = {tmp / ".quillferry-sendx", tmp / ".quillferry-bundle-1700000000000",
                           tmp / "quillferry-send-0"};
  for (const auto& d : kept) fs::create_directories(d);
  qf::testing::write_file(tmp / ".quillferry-send-file", "a file, not a folder");
  const fs::path elsewhere = root / "elsewhere";
  qf::testing::write_file(elsewhere / "keep.txt", "kept");
  fs::create_directory_symlink(elsewhere, tmp / ".quillferry-recv-link");

  // Stores in use: one in this process, one in another copy of the program.
  auto own = qf::blobs::Store::load(tmp / ".quillferry-recv-own");
  ASSERT_TRUE(own.ok());
  auto other = store_in_another_process(tmp / ".quillferry-send-other");

  Lines log;
  std::vector<std::string> order;
  auto s = services(order);
  auto endpoint = s.start_local_server;
  s.start_local_server = [&](qf::shell::ApplicationHandlePtr a) {
    for (const auto& d : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(d))) << d;
    return endpoint(a);
  };
  ASSERT_TRUE(quillferry_lib::setup_app_with(app, s).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"endpoint", "popup, tray"}));

  for (const auto& d : kept) EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_TRUE(fs::is_regular_file(tmp / ".quillferry-send-file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / ".quillferry-recv-link")));
  EXPECT_EQ(qf::testing::read_file(elsewhere / "keep.txt"), "kept");
  EXPECT_TRUE(fs::exists(tmp / ".quillferry-recv-own" / "blobs.db"));
  EXPECT_TRUE(fs::exists(tmp / ".quillferry-send-other" / "blobs.db"));

  const int drop = log.find("File drop support enabled via dragDropEnabled config");
  const int port = log.find("Local HTTP server started on port 4242");
  EXPECT_GE(drop, 0);
  EXPECT_GT(port, drop);

  // Once the other copy has ended, its folder is a leftover like any other.
  other.end();
  own.value().reset();
  quillferry_lib::sweep_orphaned_temp_dirs({tmp});
  EXPECT_FALSE(fs::exists(tmp / ".quillferry-send-other"));
  EXPECT_FALSE(fs::exists(tmp / ".quillferry-recv-own"));
}

// Lock requests that wait for the file `path`, as the kernel lists them.
std::size_t flock_waiters(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::size_t n = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) ++n;
  }
  return n;
}

// Stores live in the work folder now; where they lived before, the sweep
// still removes the user's own leftovers, but leaves a link (and what it
// leads to) and someone else's folder as they are.
TEST_F(Setup, FormerPlacesLoseOnlyTheUsersOwnLeftovers) {
  const fs::path own[] = {tmp / (".quillferry-recv-" + std::string(64, 'a')), cwd / ".quillferry-send-old"};
  for (const auto& d : own) qf::testing::write_file(d / "blobs.db", "x");
  const fs::path elsewhere = root / "elsewhere";
  qf::testing::write_file(elsewhere / "keep.txt", "kept");
  fs::create_directory_symlink(elsewhere, tmp / ".quillferry-recv-link");
  const fs::path others = tmp / ".quillferry-send-others";
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    qf::testing::write_file(others / "blobs.db", "theirs");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  quillferry_lib::sweep_former_places({cwd, tmp});
  for (const auto& d : own) EXPECT_FALSE(fs::exists(fs::symlink_status(d))) << d;
  EXPECT_TRUE(fs::is_symlink(tmp / ".quillferry-recv-link"));
  EXPECT_EQ(qf::testing::read_file(elsewhere / "keep.txt"), "kept");
  if (root_user) {
    EXPECT_EQ(qf::testing::read_file(others / "blobs.db"), "theirs");
  }
}

TEST_F(Setup, AStoreOpenedWhileASweepRemovesItsFolderGetsItBack) {
  const fs::path dir = tmp / ".quillferry-send-racing";
  fs::create_directories(dir / "old");
  auto removal = qf::blobs::claim_for_removal(dir);
  ASSERT_TRUE(removal.has_value());
  // The store waits for the sweep's lock; the sweep removes the folder and
  // lets go; the store makes the folder again and holds it.
  std::optional<qf::Result<qf::blobs::FolderClaim>> claim;
  std::thread store([&] { claim = qf::blobs::claim_store_folder(dir); });
  const bool waited = qf::testing::eventually([&] { return flock_waiters(dir) == 1; });
  fs::remove_all(dir);
  removal.reset();
  store.join();
  ASSERT_TRUE(waited) << "the store never waited for the sweep's lock";
  ASSERT_TRUE(claim->ok());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(qf::blobs::claim_for_removal(dir).has_value());
}

// Sweeps the temporary folder `tmp`; answers the warnings logged meanwhile, one a line.
QF_UNPRIVILEGED_STEP(warnings_of_sweeping, [](const std::string& tmp) {
  std::string lines;
  {
    qf::log::ScopedCapture capture([&](std::string_view l) { lines += std::string(l) + "\n"; }, "warn");
    quillferry_lib::sweep_orphaned_temp_dirs({tmp});
  }
  return lines;
});

TEST_F(Setup, AFolderThatCannotBeRemovedIsReportedAndTheSweepGoesOn) {
  // The sweep runs as a user who may not empty the first folder.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(tmp, fs::perms::all);
  const fs::path stuck = tmp / ".quillferry-send-stuck";
  qf::testing::write_file(stuck / "blobs.db", "x");
  const fs::path free = tmp / ".quillferry-send-free";
  fs::create_directories(free);
  fs::permissions(free, fs::perms::all);
  if (::geteuid() != 0) ::chmod(stuck.c_str(), 0555);
  const std::string out = qf::testing::run_unprivileged_step("warnings_of_sweeping", tmp.string());
  EXPECT_NE(out.find("Failed to clean up orphaned directory " + stuck.string() + ": "), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(free));
}

// How far the receive of one file of eight groups got before its program ended.
enum class Reached { Nothing, Sizes, Half, All };

// Fills the receive store folder of a new collection in `tmp` as a receive
// that got as far as `reached` leaves it; answers the folder.
fs::path leave_download(const fs::path& tmp, Reached reached, std::uint32_t seed) {
  using namespace qf::blobs;
  const auto data = test::pattern(8 * kGroupSize + 100, seed);
  const std::vector<std::uint8_t> names = {'n', 'a', 'm', 'e', 's'};
  std::vector<std::uint8_t> seq;
  for (const Hash& h : {blake3_hash(names), blake3_hash(data)}) seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
  const fs::path dir = tmp / (std::string(quillferry_core::core::inbound::RECV_DIR_PREFIX) + blake3_hash(seq).to_hex());
  auto store = Store::load(dir);
  EXPECT_TRUE(store.ok());
  if (reached == Reached::Nothing) return dir;
  EXPECT_TRUE((*store)->add_bytes(seq, BlobFormat::HashSeq).ok());
  EXPECT_TRUE((*store)->add_bytes(names, BlobFormat::Raw).ok());
  RangeSet groups = RangeSet::single(8, 9);  // the last group proves the size
  if (reached == Reached::Half) groups.add(0, 4);
  if (reached == Reached::All) groups.add(0, 9);
  test::write_groups(**store, data, groups);
  return dir;
}

[[maybe_unused]] const bool lock_step_added = hold_steps().emplace("lock", [](const std::string& lock) -> std::shared_ptr<void> {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return nullptr;
  }
  return {new int(fd), [](int* f) {
            ::close(*f);
            delete f;
          }};
}).second;

// A lock file held by another process.
HeldInAnotherProcess lock_in_another_process(const fs::path& lock) { return HeldInAnotherProcess("lock", lock); }

// What an ended receive left stays while a new receive can resume from it;
// what it cannot resume from goes, and so do the lock files of ended receives.
TEST_F(Setup, PartialDownloadsStayForAResumeTheRestGoes) {
  quillferry_lib::LeftoverPolicy roomy;
  roomy.min_free_bytes = 0;
  roomy.min_free_share = 0;
  // Where a receive with `tmp` as its temporary directory keeps its stores.
  const fs::path work = *quillferry_core::core::work_folder_in(tmp);
  const fs::path half = leave_download(work, Reached::Half, 1);
  const fs::path old = leave_download(work, Reached::Half, 2);
  const fs::path sizes = leave_download(work, Reached::Sizes, 3);
  const fs::path nothing = leave_download(work, Reached::Nothing, 4);
  const fs::path all = leave_download(work, Reached::All, 5);
  const fs::path broken = work / (std::string(quillferry_core::core::inbound::RECV_DIR_PREFIX) + std::string(64, 'b'));
  qf::testing::write_file(broken / "blobs.db", "not an index");
  const fs::path in_use = leave_download(work, Reached::All, 6);
  fs::last_write_time(old / "blobs.db", fs::file_time_type::clock::now() - roomy.max_age - std::chrono::hours(1));
  const auto half_recorded = fs::last_write_time(half / "blobs.db");
  // Lock files that ended receives left: beside a folder, alone, of a slot.
  for (const fs::path& stale : {fs::path(half.string() + ".lock"), fs::path(all.string() + "-3.lock")}) {
    qf::testing::write_file(stale, "");
  }
  const fs::path held_lock = in_use.string() + ".lock";
  const auto receiving = lock_in_another_process(held_lock);

  quillferry_lib::sweep_orphaned_temp_dirs({work}, roomy);
  EXPECT_TRUE(fs::exists(half / "blobs.db"));
  EXPECT_EQ(fs::last_write_time(half / "blobs.db"), half_recorded) << "looking did not make it younger";
  for (const fs::path& gone : {old, sizes, nothing, all, broken}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(in_use / "blobs.db"));
  EXPECT_TRUE(fs::exists(held_lock));
  std::vector<std::string> locks;
  for (const auto& e : fs::directory_iterator(work)) {
    if (e.path().extension() == ".lock") locks.push_back(e.path().filename().string());
  }
  EXPECT_EQ(locks, std::vector<std::string>{held_lock.filename().string()});

  // A receive of the same content takes the kept download.
  auto hash = quillferry_core::core::inbound::receive_store_hash(half.filename().string());
  ASSERT_TRUE(hash.has_value());
  {
    qf::testing::ScopedTmpdir tmpdir(tmp);
    auto slot = quillferry_core::core::inbound::StoreSlot::claim(*hash);
    ASSERT_TRUE(slot.ok()) << slot.error().message();
    EXPECT_EQ(slot->dir(), half);
  }

  // Short of space, kept downloads go too.
  quillferry_lib::LeftoverPolicy cramped;
  cramped.min_free_bytes = UINT64_MAX;
  quillferry_lib::sweep_orphaned_temp_dirs({work}, cramped);
  EXPECT_FALSE(fs::exists(half));
}

TEST_F(Setup, EndpointAndTrayFailuresEndSetupPopupFailureDoesNot) {
  std::vector<std::string> order;
  auto s = services(order);
  s.start_local_server = [](qf::shell::ApplicationHandlePtr) -> qf::Result<std::uint16_t> {
    return qf::Error("bind local server: Address already in use (os error 98)");
  };
  auto failed = quillferry_lib::setup_app_with(app, s);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("bind local server"));
  EXPECT_TRUE(order.empty());

  s = services(order);
  app->refuse_windows(true);
  EXPECT_TRUE(quillferry_lib::setup_app_with(app, s).ok());
  EXPECT_EQ(order.back(), "popup, tray");  // asked for, refused, and setup went on

  s.install_tray = [](const qf::shell::ApplicationHandlePtr&, qf::shell::TraySpec) -> qf::Result<void> {
    return qf::Error("no notification area");
  };
  EXPECT_EQ(quillferry_lib::setup_app_with(app, s).error().message(), "no notification area");
}

TEST_F(Setup, TrayAndPopupSettings) {
  auto tray = quillferry_lib::tray_spec(app);
  EXPECT_EQ(tray.tooltip, "QuillFerry");
  EXPECT_FALSE(tray.icon.has_value());
  ASSERT_EQ(tray.items.size(), 3u);
  const std::pair<const char*, const char*> items[] = {
      {"open", "Open QuillFerry"}, {"update", "Check for Updates..."}, {"quit", "Quit QuillFerry"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tray.items[i].id, items[i].first);
    EXPECT_EQ(tray.items[i].text, items[i].second);
  }
  EXPECT_TRUE(static_cast<bool>(tray.on_menu));
  app->set_icon(qf::shell::Icon{1, 1, {1, 2, 3, 4}});
  EXPECT_EQ(quillferry_lib::tray_spec(app).icon->rgba.size(), 4u);

  const auto popup = quillferry_lib::tray_popup_window_spec();
  EXPECT_EQ(popup.label, "tray-popup");
  EXPECT_EQ(popup.url, "tray");
  EXPECT_EQ(popup.title, "Quill Tray");
  EXPECT_EQ(popup.width, 320);
  EXPECT_EQ(popup.height, 480);
  EXPECT_TRUE(popup.skip_taskbar && popup.transparent && popup.always_on_top);
  EXPECT_FALSE(popup.resizable || popup.visible || popup.decorations);
  EXPECT_TRUE(popup.minimizable && popup.maximizable && popup.closable && popup.focus);
}

}  // namespace
