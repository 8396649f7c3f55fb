// Whole transfers between two processes on this machine: the transfer driver
// shares in one child process, and the driver receives or previews in another
// (or this process receives through the commands). The events both sides
// print and the files that arrive are checked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/inbound/export.hpp"
#include "core/inbound/receive.hpp"
#include "core/outbound/start_share.hpp"
#include "core/ticket.hpp"
#include "platform/runtime/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"
#include "platform/blobs/store.hpp"
#include "src/media/bundle.hpp"
#include "src/media/compress.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/sharing.hpp"
#include "src/app_state/app_state.hpp"
#include "src/app/setup.hpp"
#include "support/line_child.hpp"
#include "support/patience.hpp"
#include "support/transfer_driver.hpp"
#include "support/recording_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "core/work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::testing::read_file;
using qf::testing::write_file;
using qf::testing::DriverRun;
using qf::testing::Event;
using qf::testing::Sender;
using qf::testing::events_of;
using qf::testing::names_of;
using qf::testing::run_driver;

constexpr std::uint64_t kStep = 1'000'000;

// "done:total:speed" of a progress payload.
std::pair<std::uint64_t, std::uint64_t> done_and_total(const nlohmann::json& payload) {
  const std::string text = payload.get<std::string>();
  const auto a = text.find(':');
  const auto b = text.find(':', a + 1);
  return {std::stoull(text.substr(0, a)), std::stoull(text.substr(a + 1, b - a - 1))};
}

// The events of a receive that downloaded `total` bytes of `names`: started,
// "0:total:0", throttled progress, the final progress, the names, completed.
void expect_download_events(const std::vector<Event>& events, std::uint64_t total,
                            const std::vector<std::string>& names) {
  ASSERT_GE(events.size(), 5u) << ::testing::PrintToString(names_of(events));
  EXPECT_EQ(events.front().name, "quill:receive-started");
  ASSERT_EQ(events[1].name, "quill:receive-progress");
  EXPECT_EQ(events[1].payload, "0:" + std::to_string(total) + ":0");
  std::uint64_t last = 0;
  std::size_t i = 2;
  for (; i < events.size() && events[i].name == "quill:receive-progress"; ++i) {
    const auto [done, of] = done_and_total(events[i].payload);
    EXPECT_EQ(of, total);
    EXPECT_LE(done, total);
    // Throttled ones only after more than a step of new bytes; the last one is the final.
    if (i + 1 < events.size() && events[i + 1].name == "quill:receive-progress") {
      EXPECT_GT(done - last, kStep);
    }
    last = done;
  }
  EXPECT_LE(i - 1, 2 + total / kStep) << "progress events";
  EXPECT_TRUE(events[i - 1].payload.get<std::string>().starts_with(std::to_string(total) + ":" +
                                                                    std::to_string(total) + ":"));
  ASSERT_EQ(events.size(), i + 2) << ::testing::PrintToString(names_of(events));
  EXPECT_EQ(events[i].name, "quill:receive-file-names");
  EXPECT_EQ(events[i].payload, nlohmann::json(names).dump());
  EXPECT_EQ(events[i + 1].name, "quill:receive-completed");
}


// A file of `size` bytes of zeros, made at once.
void make_sparse(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
  }
  return found;
}


class TransferE2E : public ::testing::Test {
 protected:
  TransferE2E() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }

  fs::path out() const { return tmp_ / "out"; }
  qf::runtime::Runtime& rt() { return qf::runtime::Runtime::global(); }

  // Where the stores of receives and shares with TMPDIR as their temporary directory live.
  fs::path store_folder() const { return *quillferry_core::core::work_folder_in(tmp_.path()); }

  // The store folders with `prefix` left there.
  std::vector<fs::path> left(std::string_view prefix) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(store_folder())) {
      if (e.is_directory() && e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
  }

  // Receives `sender`'s share with the driver into out(), checks the
  // events, and answers the run.
  DriverRun receive_all(const Sender& sender, std::uint64_t total, const std::vector<std::string>& names) {
    DriverRun run = run_driver({"receive", "--loopback", sender.ticket(), out().string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    expect_download_events(events_of(run.lines), total, names);
    if (!run.lines.empty()) {
      EXPECT_EQ(run.lines.back(),
                "done Downloaded " + std::to_string(names.size()) + " files, " + std::to_string(total) + " bytes");
    }
    return run;
  }

  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;  // inherited by the children
};

TEST_F(TransferE2E, SingleFileArrivesAndBothSidesReport) {
  const std::string content = qf::testing::noise(3'500'000, 7);
  write_file(tmp_ / "data" / "report.bin", content);
  Sender sender(tmp_ / "data" / "report.bin");
  EXPECT_EQ(left(quillferry_core::core::outbound::SEND_DIR_PREFIX).size(), 1u);

  receive_all(sender, content.size(), {"report.bin"});
  EXPECT_EQ(read_file(out() / "report.bin"), content);
  EXPECT_TRUE(left(quillferry_core::core::inbound::RECV_DIR_PREFIX).empty());
  // The receiving process has ended, and the close of its connection reaches
  // the sender (which would otherwise wait out its idle timeout).
  EXPECT_TRUE(sender.wait_for("event quill:active-connection-count \"0\"", 5s));

  ASSERT_TRUE(sender.wait_for("event quill:transfer-completed"));
  EXPECT_EQ(sender.stop(), 0);
  const auto events = sender.events();
  const auto names = names_of(events);
  const auto first = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  const auto started = first("quill:transfer-started");
  const auto progress = first("quill:transfer-progress");
  const auto completed = first("quill:transfer-completed");
  ASSERT_LT(completed, static_cast<std::ptrdiff_t>(names.size())) << ::testing::PrintToString(names);
  EXPECT_LT(started, progress);
  EXPECT_LT(progress, completed);
  EXPECT_EQ(std::count(names.begin(), names.end(), "quill:transfer-completed"), 1);
  EXPECT_NE(first("quill:active-connection-count"), static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_EQ(done_and_total(events[static_cast<std::size_t>(progress)].payload).second, content.size());
  // The last connection count is 0: the receiver is gone.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == "quill:active-connection-count") {
      EXPECT_EQ(it->payload, "0");
      break;
    }
  }
  // Stopping removed the share's folder.
  EXPECT_TRUE(left(quillferry_core::core::outbound::SEND_DIR_PREFIX).empty());
}

TEST_F(TransferE2E, FolderBundleAndEmptyFileArrive) {
  write_file(tmp_ / "data" / "Photos" / "a.jpg", "aaaa");
  write_file(tmp_ / "data" / "Photos" / "sub" / "b.jpg", qf::testing::noise(1'200'000, 3));
  write_file(tmp_ / "data" / "empty.txt", "");
  write_file(tmp_ / "data" / "notes.txt", "notes");
  auto bundle = rt().block_on(quillferry_lib::media::bundle_files_for_transfer(
      {(tmp_ / "data" / "notes.txt").string(), (tmp_ / "data" / "Photos").string()}));
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();

  struct Case {
    fs::path path;
    std::uint64_t total;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {tmp_ / "data" / "Photos", 1'200'004, {"Photos/a.jpg", "Photos/sub/b.jpg"}},
      {*bundle, 1'200'009, {"Photos/a.jpg", "Photos/sub/b.jpg", "notes.txt"}},
      {tmp_ / "data" / "empty.txt", 0, {"empty.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(out());
    fs::create_directories(out());
    Sender sender(c.path);
    receive_all(sender, c.total, c.names);
    for (const auto& name : c.names) {
      const fs::path source = c.path == *bundle ? c.path / name : c.path.parent_path() / name;
      EXPECT_EQ(read_file(out() / name), read_file(source)) << name;
    }
    EXPECT_EQ(sender.stop(SIGINT), 0);
  }
}

TEST_F(TransferE2E, CompressedFolderIsUnpackedOnArrival) {
  write_file(tmp_ / "data" / "My Photos" / "a.jpg", "aaaa");
  write_file(tmp_ / "data" / "My Photos" / "deep" / "b.jpg", qf::testing::noise(50'000, 9));
  auto app = std::make_shared<qf::testing::RecordingHandle>();
  auto archive = rt().block_on(quillferry_lib::media::compress_for_transfer(app, (tmp_ / "data" / "My Photos").string()));
  ASSERT_TRUE(archive.ok()) << archive.error().message();

  Sender sender(*archive);
  const std::string archive_name = fs::path(*archive).filename().string();
  receive_all(sender, fs::file_size(*archive), {archive_name});
  EXPECT_FALSE(fs::exists(out() / archive_name));
  EXPECT_EQ(read_file(out() / "My Photos" / "a.jpg"), "aaaa");
  EXPECT_EQ(read_file(out() / "My Photos" / "deep" / "b.jpg"), qf::testing::noise(50'000, 9));
  EXPECT_EQ(sender.stop(), 0);
}

TEST_F(TransferE2E, SecondReceiveOfATicketTakesTheNextFreeName) {
  write_file(tmp_ / "data" / "a.txt", "alpha");
  Sender sender(tmp_ / "data" / "a.txt");
  receive_all(sender, 5, {"a.txt"});
  receive_all(sender, 5, {"a.txt"});
  EXPECT_EQ(read_file(out() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(out() / "a (1).txt"), "alpha");
  EXPECT_EQ(sender.stop(), 0);
}

// A receiver killed while it writes a file leaves nothing under the file's
// name; the next receive removes the leftover part and writes the file under
// its own name.
TEST_F(TransferE2E, ReceiverKilledDuringExportLeavesNoCutOffFile) {
  make_sparse(tmp_ / "data" / "big.bin", 96 << 20);
  Sender sender(tmp_ / "data" / "big.bin");
  // The part name lasts only while the export makes the file durable, a few
  // milliseconds where the download went straight to disk: a receive whose
  // export ends before the kill lands is run again.
  bool interrupted = false;
  for (int attempt = 0; attempt < 30 && !interrupted; ++attempt) {
    qf::testing::LineChild receiver(QF_TRANSFER_EXE, {"receive", "--loopback", sender.ticket(), out().string()});
    const auto until = std::chrono::steady_clock::now() + qf::testing::patient(60s);
    while (names_with(out(), quillferry_core::core::inbound::PART_PREFIX).empty() && !fs::exists(out() / "big.bin")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
    }
    receiver.stop(SIGKILL, qf::testing::patient(10s));
    if (fs::exists(out() / "big.bin")) {
      fs::remove(out() / "big.bin");
      continue;
    }
    interrupted = true;
  }
  ASSERT_TRUE(interrupted) << "every export ended before it could be interrupted";
  EXPECT_EQ(names_with(out(), quillferry_core::core::inbound::PART_PREFIX).size(), 1u);

  DriverRun run = run_driver({"receive", "--loopback", sender.ticket(), out().string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.lines.back().rfind("done Downloaded 1 files, ", 0), 0u) << run.lines.back();
  EXPECT_EQ(names_of(events_of(run.lines)).back(), "quill:receive-completed");
  EXPECT_EQ(sender.stop(), 0);
  EXPECT_EQ(fs::file_size(out() / "big.bin"), 96u << 20);
  EXPECT_FALSE(fs::exists(out() / "big (1).bin"));
  EXPECT_TRUE(names_with(out(), quillferry_core::core::inbound::PART_PREFIX).empty());
  EXPECT_TRUE(left(quillferry_core::core::inbound::RECV_DIR_PREFIX).empty());
}

// An output folder the files cannot go to fails before anything is fetched:
// no "started" event, no temporary store.
TEST_F(TransferE2E, UnusableOutputFolderFailsBeforeConnecting) {
  write_file(tmp_ / "data" / "a.txt", "alpha");
  write_file(tmp_ / "blocked", "a file where the output folder should go");
  Sender sender(tmp_ / "data" / "a.txt");
  const struct {
    std::string folder;
    std::string ends;
  } cases[] = {
      {(tmp_ / "blocked").string(), " is not a folder"},
      {(tmp_ / "blocked" / "out").string(), " is not a folder"},
      {"relative/out", ": path is not absolute"},
  };
  for (const auto& c : cases) {
    DriverRun failed = run_driver({"receive", "--loopback", sender.ticket(), c.folder});
    EXPECT_EQ(failed.exit_code, 1);
    ASSERT_EQ(failed.lines.size(), 1u) << ::testing::PrintToString(failed.lines);
    EXPECT_TRUE(failed.lines.back().starts_with("error Failed to receive file: output folder " + c.folder + ": "))
        << failed.lines.back();
    EXPECT_TRUE(failed.lines.back().ends_with(c.ends)) << failed.lines.back();
  }
  EXPECT_TRUE(left(quillferry_core::core::inbound::RECV_DIR_PREFIX).empty());

  EXPECT_EQ(sender.stop(), 0);
}

TEST_F(TransferE2E, CancelDuringADownloadAnswersCancelled) {
  {
    // Large and quick to make: a sparse file.
    const int fd = ::open((tmp_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  Sender sender(tmp_ / "big.bin");
  auto app = std::make_shared<qf::testing::RecordingHandle>();
  auto state = quillferry_lib::app_state::make_app_state();
  auto options = quillferry_lib::commands::receive_file_options(out().string());
  options.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  options.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
  auto task = qf::runtime::spawn(quillferry_lib::commands::receive_file_in(app, state, sender.ticket(), options));

  // Cancel once bytes are flowing.
  const auto until = std::chrono::steady_clock::now() + qf::testing::patient(20s);
  while (app->events_named("quill:receive-progress").size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  rt().block_on(quillferry_lib::commands::cancel_receive_in(app, state));
  auto answer = rt().block_on(task.join());
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message(), "cancelled");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->events_named("quill:receive-completed").empty());
  EXPECT_EQ(app->events_named("quill:receive-cancelled").size(), 1u);
  EXPECT_FALSE(fs::exists(out() / "big.bin"));
  EXPECT_EQ(sender.stop(), 0);
}

// A file of `size` bytes that differ from group to group, written in pieces.
void make_noise_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::uint64_t kPiece = 1 << 20;
  std::uint32_t x = 12345;
  std::vector<char> piece(kPiece);
  for (std::uint64_t done = 0; done < size; done += kPiece) {
    for (auto& c : piece) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(kPiece, size - done)));
  }
  ASSERT_TRUE(out.good());
}

// Whether the files `a` and `b` hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  std::vector<char> pa(1 << 20), pb(1 << 20);
  while (fa && fb) {
    fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
    fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(pa.begin(), pa.begin() + fa.gcount(), pb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

// The number after "<name>=" in the log line holding `line`, or none.
std::optional<std::uint64_t> logged_figure(const std::string& log, std::string_view line, std::string_view name) {
  const auto at = log.find(line);
  if (at == std::string::npos) return std::nullopt;
  const auto field = log.find(std::string(name) + "=", at);
  if (field == std::string::npos) return std::nullopt;
  return std::stoull(log.substr(field + name.size() + 1));
}

// A receiver killed outright (kill -9) half-way keeps what it had verified,
// also across the start of the program, whose sweep of leftovers keeps the
// download and drops its stale lock: the next receive fetches only what the
// first had not recorded.
TEST_F(TransferE2E, ReceiveKilledHalfWayResumesAfterTheProgramStartsAgain) {
  constexpr std::uint64_t kSize = 256 << 20;
  make_noise_file(tmp_ / "data" / "big.bin", kSize);
  Sender sender(tmp_ / "data" / "big.bin");
  std::uint64_t killed_at = 0;
  {
    qf::testing::LineChild receiver(QF_TRANSFER_EXE, {"receive", "--loopback", sender.ticket(), out().string()});
    const auto until = std::chrono::steady_clock::now() + qf::testing::patient(60s);
    while (killed_at < kSize / 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
      for (const auto& e : events_of(receiver.lines())) {
        if (e.name == "quill:receive-progress") killed_at = std::max(killed_at, done_and_total(e.payload).first);
      }
    }
    receiver.stop(SIGKILL, qf::testing::patient(10s));
  }
  ASSERT_LT(killed_at, kSize) << "the receive ended before it could be killed";
  const auto stores = left(quillferry_core::core::inbound::RECV_DIR_PREFIX);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_TRUE(fs::exists(quillferry_core::core::inbound::store_lock_path(stores.front())));

  // What the killed receive had recorded: its store is asked for what it
  // misses. Recording follows the writes by a sync of the disk, so on a busy
  // machine it lags the progress events; it is never nothing at half-way.
  std::uint64_t missing = 0;
  {
    auto ticket = quillferry_core::core::TransferTicket::parse(sender.ticket());
    ASSERT_TRUE(ticket.ok());
    auto store = qf::blobs::Store::load(stores.front());
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto info = (*store)->local_info({ticket->hash(), ticket->format()});
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->children.has_value()) << "the list of files was lost";
    for (const auto& [index, groups] : info->children_missing) {
      ASSERT_EQ(groups.kind, qf::blobs::RangeSpec::Kind::Groups) << "child " << index << " starts afresh";
      missing += groups.groups.count() * qf::blobs::kGroupSize;
    }
  }
  ASSERT_LT(missing, kSize) << "killed at " << killed_at;
  quillferry_lib::LeftoverPolicy roomy;  // whatever the test machine's disk holds
  roomy.min_free_bytes = 0;
  roomy.min_free_share = 0;
  quillferry_lib::sweep_orphaned_temp_dirs({store_folder()}, roomy);
  EXPECT_EQ(left(quillferry_core::core::inbound::RECV_DIR_PREFIX), stores);
  EXPECT_FALSE(fs::exists(quillferry_core::core::inbound::store_lock_path(stores.front())));

  DriverRun run;
  {
    ScopedEnv log("QUILLFERRY_LOG", "quillferry_core::core::inbound=debug");
    ScopedEnv plain("NO_COLOR", "1");
    run = run_driver({"receive", "--loopback", sender.ticket(), out().string()});
  }
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto fetched = logged_figure(run.stderr_text, "download finished", "bytes_read");
  ASSERT_TRUE(fetched.has_value()) << run.stderr_text;
  // Nothing recorded is fetched again; the rest comes with its proofs.
  EXPECT_LE(*fetched, missing + (4 << 20)) << "killed at " << killed_at << ", recorded up to " << kSize - missing;
  EXPECT_TRUE(same_bytes(out() / "big.bin", tmp_ / "data" / "big.bin"));
  EXPECT_TRUE(left(quillferry_core::core::inbound::RECV_DIR_PREFIX).empty());
  EXPECT_EQ(sender.stop(), 0);
}

TEST_F(TransferE2E, SenderThatIsGoneFailsWithTheConnectionError) {
  write_file(tmp_ / "data" / "a.txt", "alpha");
  Sender sender(tmp_ / "data" / "a.txt");
  ASSERT_EQ(sender.stop(), 0);

  DriverRun run = run_driver({"receive", "--loopback", sender.ticket(), out().string()});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "event quill:receive-started null");
  EXPECT_TRUE(run.lines[1].starts_with("error Failed to receive file: error: Connection failed: ")) << run.lines[1];
  std::size_t at = 0;
  for (const char* line : {"Connection failed: ", "Error details: ", "Tried to connect to node: ", "With relay: []",
                           "With direct addrs: ["}) {
    at = run.stderr_text.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
  EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(TransferE2E, PreviewAnswersTheSharesMetadata) {
  write_file(tmp_ / "data" / "Report.pdf", "pdf!");
  Sender sender(tmp_ / "data" / "Report.pdf");
  DriverRun run = run_driver({"preview", "--loopback", sender.ticket()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.lines.size(), 1u);
  const auto metadata = nlohmann::json::parse(run.lines[0]);
  EXPECT_EQ(metadata["file_name"], "Report.pdf");
  EXPECT_EQ(metadata["size"], 4);
  EXPECT_EQ(sender.stop(), 0);
}

TEST_F(TransferE2E, PreviewAnswersOnItsSecondAttempt) {
  write_file(tmp_ / "data" / "Report.pdf", "pdf!");
  Sender sender(tmp_ / "data" / "Report.pdf");
  // A sender that does not answer lets the first attempt time out; it is
  // back by the time the second attempt dials.
  sender.signal(SIGSTOP);
  qf::testing::LineChild preview(QF_TRANSFER_EXE, {"preview", "--loopback", sender.ticket()}, true);
  const bool resumed = preview
                           .wait_for_line_where(
                               [](const std::string& line) {
                                 return line.find("connecting to sender") != std::string::npos &&
                                        line.find("attempt=2") != std::string::npos;
                               },
                               qf::testing::patient(30s))
                           .has_value();
  sender.signal(SIGCONT);
  ASSERT_TRUE(resumed) << ::testing::PrintToString(preview.lines());
  auto answer = preview.wait_for_line("{", qf::testing::patient(20s));
  ASSERT_TRUE(answer) << ::testing::PrintToString(preview.lines());
  EXPECT_EQ(nlohmann::json::parse(*answer)["file_name"], "Report.pdf");
  EXPECT_EQ(preview.stop(0, qf::testing::patient(10s)), 0);
  const auto lines = preview.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("received metadata") != std::string::npos && l.find("attempt=2") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(sender.stop(), 0);
}

TEST_F(TransferE2E, SendOfAMissingPathPrintsError) {
  DriverRun run = run_driver({"send", "--loopback", (tmp_ / "missing.txt").string()});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with("error ")) << run.lines[0];
}

}  // namespace

namespace {

// Both sides use one relay on loopback; the receiver gets a ticket that keeps
// only the relay, so every packet goes through it.
TEST_F(TransferE2E, RelayOnlyTicketReceivesAndPreviewsThroughTheRelay) {
  qf::runtime::Runtime relay_rt(1, 1);
  qf::relay::ServerOptions options;
  options.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto relay = qf::relay::Server::start(relay_rt.executor(), std::move(options));
  ASSERT_TRUE(relay.ok()) << relay.error().detailed();
  const std::string url = "http://127.0.0.1:" + std::to_string((*relay)->tcp_endpoint().port());

  std::string content(3'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  write_file(tmp_ / "data" / "big.bin", content);
  Sender sender(tmp_ / "data" / "big.bin", {"--relay", url});
  auto full = quillferry_core::core::TransferTicket::parse(sender.ticket());
  ASSERT_TRUE(full.ok());
  // The share waited for its home relay, so the ticket names it.
  ASSERT_EQ(full->addr().relay_urls, std::vector<std::string>{url});
  auto addr = full->addr();
  quillferry_core::core::apply_ticket_address_mode(
      addr, quillferry_core::core::TicketAddressMode::RelayOnly);
  ASSERT_TRUE(addr.direct_addresses.empty());
  const std::string relay_only =
      quillferry_core::core::TransferTicket(addr, full->hash(), full->format()).to_string();

  DriverRun preview = run_driver({"preview", "--loopback", "--relay", url, relay_only});
  ASSERT_EQ(preview.exit_code, 0) << preview.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(preview.lines.at(0))["size"], content.size());

  DriverRun run = run_driver({"receive", "--loopback", "--relay", url, relay_only, out().string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  expect_download_events(events_of(run.lines), content.size(), {"big.bin"});
  EXPECT_EQ(read_file(out() / "big.bin"), content);
  EXPECT_EQ(sender.stop(), 0);

  // Without relays the same ticket has no way to the sender.
  DriverRun none = run_driver({"preview", "--loopback", "--no-relay", relay_only});
  EXPECT_EQ(none.exit_code, 1);
  (*relay)->stop();
}

TEST_F(TransferE2E, DriverRejectsABadRelayOption) {
  EXPECT_EQ(run_driver({"preview", "--relay", "ftp://x", "blobx"}).lines,
            std::vector<std::string>{"error invalid relay URL: ftp://x"});
  EXPECT_EQ(run_driver({"preview", "--relay", "http://a:1", "--no-relay", "blobx"}).exit_code, 2);
}

}  // namespace
