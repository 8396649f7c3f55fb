// The receive session end to end against a blob sender on loopback: events and
// their order, the store short-cut, free names on a second receive, failures
// of the ticket, the connection and the data, and the store folder left or
// removed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "core/inbound/receive.hpp"
#include "core/text.hpp"
#include "core/work_folder.hpp"
#include "platform/log/log.hpp"
#include "support/blob_sender.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillferry_core::core;
using namespace quillferry_core::core::inbound;
using qf::testing::BlobSender;
using qf::testing::SenderFile;

// A payload of nullopt marks an event sent through emit, which keeps it distinct from one sent
// with an empty payload.
struct Event {
  std::string name;
  std::optional<std::string> payload;
};

// Keeps events in the order they were emitted, which the order checks in the tests rely on. A
// receive runs on the runtime and may emit from another thread than the test's, so both emit calls
// append under the mutex and readers work on a copy.
class RecordingSink : public outbound::EventSink {
 public:
  qf::Result<void> emit(std::string_view name) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::nullopt});
    return {};
  }
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::string(payload)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Goes through events(), which locks and hands back a copy. Taking mu_ here as well would
  // deadlock, as std::mutex is not recursive; the same holds for progress().
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // The payload is dereferenced without a test, so a progress event has to come in through
      // emit_with_payload.
      if (e.name == kReceiveProgress) out.push_back(*e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Collects log lines for as long as the object lives. The callback holds this, so the object must
// stay where it was built; the mutex member rules out copying and moving it. Line ends are
// stripped so that tests can compare with ends_with.
class CapturedLog {
 public:
  CapturedLog()
      : capture_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
          lines_.emplace_back(line);
        }) {}
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Keeps a line if it carries both ERROR and the inbound namespace. Errors logged by other parts,
  // such as the test's own sender, therefore don't upset the exact counts and positions the tests
  // check.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("ERROR") != std::string::npos && l.find("quillferry_core::core::inbound") != std::string::npos)
        out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Has to stay the last member: members are built in declaration order and destroyed in reverse,
  // so the mutex and the vector exist before the first line can arrive and outlive the capture.
  qf::log::ScopedCapture capture_;
};

// Fills n bytes from a 32-bit linear congruential generator, so one size and seed give the same
// content on each run, while the differing seeds keep test files from sharing a content hash.
std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after very short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class ReceiveTest : public ::testing::Test {
 protected:
  // The output folder has to exist before a test lists it or checks that it is empty, also where
  // the receive fails before it would write there.
  ReceiveTest() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }

  fs::path out() const { return tmp_ / "out"; }

  ReceiveOptions options() const {
    ReceiveOptions o;
    o.relay.value = quillferry_core::core::RelayChoice::Disabled{};
    o.output_dir = out();
    // Port 0 lets the system pick a free port for each socket, so several receives can run at once
    // without clashing. Loopback addresses and the disabled relay keep the traffic on this
    // machine.
    o.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    o.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    return o;
  }

  // Blocks the test thread until the receive has ended, so the sink, the log and the folders can
  // be checked right after it returns. A null sink is allowed.
  CoreResult<ReceiveSummary> receive(const std::string& ticket, outbound::EventSinkPtr sink) {
    return qf::runtime::Runtime::global().block_on(receive_with_cancel(ticket, options(), std::move(sink)));
  }

  // Where the stores of this test's receives live.
  static fs::path stores() { return *work_folder(); }

  // Matches by name alone and doesn't check the type, so a link or a foreign folder planted under
  // such a name is listed too. Tests that expect an empty list thereby also rule out leftovers
  // that are not folders.
  std::vector<fs::path> store_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(stores())) {
      if (e.path().filename().string().starts_with(RECV_DIR_PREFIX)) out.push_back(e.path());
    }
    return out;
  }

  // Declared before tmpdir_, which is built from its path and is destroyed first; swapping the two
  // would read a member that is not yet built.
  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;
};

TEST_F(ReceiveTest, DownloadsExportsAndReportsInOrder) {
  const std::string big = bytes(2'500'000, 1);
  BlobSender sender(tmp_ / "sender", {{"a/big.bin", big}, {"a/small.txt", "hello"}});
  auto sink = std::make_shared<RecordingSink>();

  auto summary = receive(sender.ticket(), sink);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->text, "Downloaded 2 files, 2500005 bytes");
  EXPECT_EQ(summary->export_folder, out());
  EXPECT_EQ(qf::testing::read_file(out() / "a" / "big.bin"), big);
  EXPECT_EQ(qf::testing::read_file(out() / "a" / "small.txt"), "hello");
  EXPECT_TRUE(store_dirs().empty()) << "the temporary store is removed after success";

  const auto names = sink->names();
  // Five is the least a normal receive gives: started, a first and a last progress, the file names
  // and completed. It is an ASSERT because the lines below index back from the end.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), kReceiveStarted);
  EXPECT_EQ(names[names.size() - 2], kReceiveFileNames);
  EXPECT_EQ(names.back(), kReceiveCompleted);
  // The names travel as a JSON array with their path inside the collection, in the collection's
  // order.
  EXPECT_EQ(sink->events()[names.size() - 2].payload, R"(["a/big.bin","a/small.txt"])");

  const auto progress = sink->progress();
  ASSERT_GE(progress.size(), 2u);
  // The payload reads done:total:speed, with the speed in thousandths. The first report comes with
  // nothing done yet, so the total 2500005 (2,500,000 + 5) is known before the content is fetched.
  EXPECT_EQ(progress.front(), "0:2500005:0");
  EXPECT_TRUE(std::regex_match(progress.back(), std::regex("2500005:2500005:[0-9]+"))) << progress.back();
  // At most one per 1,000,000 new bytes, plus the first and the last.
  EXPECT_LE(progress.size(), 2u + 2u);
  std::uint64_t last = 0;
  // Compares the first field of successive payloads: the count may stand still but must not fall,
  // nor pass the total.
  for (const auto& p : progress) {
    const std::uint64_t done = std::stoull(p.substr(0, p.find(':')));
    EXPECT_GE(done, last);
    EXPECT_LE(done, 2'500'005u);
    last = done;
  }
}

TEST_F(ReceiveTest, EmptyFileAndSecondReceiveTakeFreeNames) {
  BlobSender sender(tmp_ / "sender", {{"empty.txt", ""}, {"report.pdf", "pdf"}});
  auto first = std::make_shared<RecordingSink>();
  auto summary = receive(sender.ticket(), first);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->text, "Downloaded 2 files, 3 bytes");
  // The empty file adds nothing to the total, so the 3 bytes are those of report.pdf.
  EXPECT_EQ(first->progress().front(), "0:3:0");

  EXPECT_EQ(summary->saved_names, (std::vector<std::string>{"empty.txt", "report.pdf"}));

  // The output folder still holds the first receive's files, so both names are taken. The store
  // was removed after the first success, so the sender is asked again.
  auto second = receive(sender.ticket(), nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The number goes before the extension, and saved_names reports the name on disk, not the one
  // the sender gave.
  EXPECT_EQ(second->saved_names, (std::vector<std::string>{"empty (1).txt", "report (1).pdf"}));
  EXPECT_EQ(qf::testing::read_file(out() / "empty (1).txt"), "");
  EXPECT_EQ(qf::testing::read_file(out() / "report (1).pdf"), "pdf");
  EXPECT_EQ(qf::testing::read_file(out() / "report.pdf"), "pdf");
}

// The files below a folder, as the folder holds them: relative path → content.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Folders themselves are passed over, so an empty subfolder would go unnoticed when two trees
    // are compared.
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = qf::testing::read_file(e.path());
  }
  return out;
}

// A folder whose name is taken in the output folder arrives whole under the
// first free collision name, never mixed into the folder there; so do two
// different folders of one name received at once.
TEST_F(ReceiveTest, AFolderArrivesWholeUnderAFreeName) {
  const std::map<std::string, std::string> twin = {
      {"data.bin", "one"}, {"sub dir/readme.txt", "first"}, {"big.bin", bytes(1'500'000, 6)}};
  std::vector<SenderFile> files;
  for (const auto& [name, content] : twin) files.push_back({"twin/" + name, content});
  BlobSender sender(tmp_ / "sender", files);
  // The first round finds the name free and the second finds it taken by the first, so the same
  // ticket yields twin and then twin (1).
  for (const char* name : {"twin", "twin (1)"}) {
    auto r = receive(sender.ticket(), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // For a folder, saved_names holds one entry, the top folder as it was renamed, and not one per
    // file inside.
    EXPECT_EQ(r->saved_names, std::vector<std::string>{name});
  }
  EXPECT_EQ(tree_of(out() / "twin"), twin);
  EXPECT_EQ(tree_of(out() / "twin (1)"), twin);

  // Both folders have a data.bin that differs and one file the other lacks, so a mix of the two
  // would match neither map.
  const std::map<std::string, std::string> pair_a = {{"data.bin", "A"}, {"a-only.txt", "a"}};
  const std::map<std::string, std::string> pair_b = {{"data.bin", "B"}, {"b-only.txt", "b"}};
  std::vector<std::unique_ptr<BlobSender>> senders;
  for (const auto* pair : {&pair_a, &pair_b}) {
    std::vector<SenderFile> f;
    for (const auto& [name, content] : *pair) f.push_back({"pair/" + name, content});
    // Each sender gets a store folder of its own: senders.size() is read before the push, giving
    // pair0 and then pair1.
    senders.push_back(std::make_unique<BlobSender>(tmp_ / ("pair" + std::to_string(senders.size())), f));
  }
  std::vector<qf::runtime::JoinHandle<CoreResult<ReceiveSummary>>> running;
  // Both receives are spawned before the first join below; joining inside this loop would run them
  // one after the other and lose the race for the name.
  for (const auto& s : senders) running.push_back(qf::runtime::spawn(receive_with_cancel(s->ticket(), options(), nullptr)));
  std::set<std::string> saved;
  for (auto& r : running) {
    // Two results are nested here: the outer one tells whether the task itself ended properly, the
    // inner one whether the receive succeeded. Both need a check before the summary is read.
    auto done = qf::runtime::Runtime::global().block_on(r.join());
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(done->ok()) << done->error().message();
    ASSERT_EQ((*done)->saved_names.size(), 1u);
    saved.insert((*done)->saved_names.front());
  }
  // Which receive wins the plain name depends on timing, so the names are compared as a set and
  // the contents in either pairing.
  EXPECT_EQ(saved, (std::set<std::string>{"pair", "pair (1)"}));
  const auto first = tree_of(out() / "pair");
  const auto second = tree_of(out() / "pair (1)");
  EXPECT_TRUE((first == pair_a && second == pair_b) || (first == pair_b && second == pair_a));
  // The four entries are twin, twin (1), pair and pair (1). A staging folder left behind by a
  // receive would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 4) << "nothing else is left";
}

TEST_F(ReceiveTest, OnlyEmptyFilesReportZeroProgress) {
  BlobSender sender(tmp_ / "sender", {{"empty", ""}});
  auto sink = std::make_shared<RecordingSink>();
  auto summary = receive(sender.ticket(), sink);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->text, "Downloaded 1 files, 0 bytes");
  const auto progress = sink->progress();
  // With a total of zero the first and the last report are still both sent, and they are equal. A
  // receive that finds its content in the store sends no progress at all.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.front(), "0:0:0");
  EXPECT_EQ(progress.back(), "0:0:0");
  EXPECT_TRUE(fs::exists(out() / "empty"));
}

TEST_F(ReceiveTest, ContentAlreadyInTheStoreNeedsNoSender) {
  // The first sender, in the probe folder, exists just to learn the content's hash. The second
  // then uses the folder named after that hash as its own store, which leaves it filled with the
  // content. Its ticket outlives it, so a connection attempt would find no one.
  std::string ticket;
  {
    // The same content in the store this receive opens; then the sender goes away.
    BlobSender sender(*receive_store_dir(BlobSender(tmp_ / "probe", {{"x.txt", "xyz"}}).hash()),
                      {{"x.txt", "xyz"}});
    ticket = sender.ticket();
  }
  auto sink = std::make_shared<RecordingSink>();
  auto summary = receive(ticket, sink);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  // The count is of bytes fetched, not of bytes saved: x.txt has 3 bytes, yet none came over the
  // network.
  EXPECT_EQ(summary->text, "Downloaded 1 files, 0 bytes");
  // Completed once, after the export.
  EXPECT_EQ(sink->names(), (std::vector<std::string>{std::string(kReceiveStarted), std::string(kReceiveFileNames),
                                                     std::string(kReceiveCompleted)}));
  EXPECT_EQ(qf::testing::read_file(out() / "x.txt"), "xyz");
}

// A folder the files cannot go to fails the receive before it connects (no
// "started") or creates a store.
TEST_F(ReceiveTest, OutputFolderIsRefusedBeforeConnecting) {
  BlobSender sender(tmp_ / "sender", {{"a.txt", "a"}});
  // A plain file stands where a folder is needed, once as the output folder itself and once as its
  // parent.
  qf::testing::write_file(tmp_ / "file", "in the way");
  const struct {
    fs::path folder;
    std::string ends;
  } cases[] = {
      {"relative/out", ": path is not absolute"},
      {tmp_ / "file", " is not a folder"},
      {tmp_ / "file" / "out", " is not a folder"},
  };
  for (const auto& c : cases) {
    // Starts from working options and changes the folder alone, with a live sender behind the
    // ticket, so the refusal can come from nothing else.
    auto o = options();
    o.output_dir = c.folder;
    auto sink = std::make_shared<RecordingSink>();
    auto r = qf::runtime::Runtime::global().block_on(receive_with_cancel(sender.ticket(), o, sink));
    ASSERT_FALSE(r.ok()) << c.folder;
    // The two checks may overlap: in "output folder relative/out: path is not absolute" the colon
    // after the path belongs to both the expected start and the expected end.
    EXPECT_TRUE(r.error().message().starts_with("output folder " + c.folder.string() + ": ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.ends)) << r.error().message();
    EXPECT_TRUE(sink->names().empty()) << c.folder;
    EXPECT_TRUE(store_dirs().empty()) << c.folder;
  }
}

// Receives of one ticket at the same time each get a store of their own and
// all succeed, into the same folder too.
TEST_F(ReceiveTest, ThreeReceivesOfOneTicketAtOnceAllSucceed) {
  const std::string big = bytes(12'000'000, 3);
  BlobSender sender(tmp_ / "sender", {{"big.bin", big}, {"s.txt", "small"}});
  std::vector<qf::runtime::JoinHandle<CoreResult<ReceiveSummary>>> running;
  // The handles are gathered first and joined afterwards, so the three receives overlap. Each
  // holds its own store slot, as the claims in StoreSlotsPreferALeftDownloadAndIgnoreStaleLocks
  // show.
  for (int i = 0; i < 3; ++i) running.push_back(qf::runtime::spawn(receive_with_cancel(sender.ticket(), options(), nullptr)));
  for (auto& r : running) {
    auto done = qf::runtime::Runtime::global().block_on(r.join());
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(done->ok()) << done->error().message();
    // Since the text counts fetched bytes, the full 12,000,000 + 5 for each receive shows that
    // none drew on another's store.
    EXPECT_EQ((*done)->text, "Downloaded 2 files, 12000005 bytes");
  }
  // It is open which receive gets which number, but the contents are the same, so checking the
  // three names is enough.
  for (const char* name : {"big.bin", "big (1).bin", "big (2).bin"}) {
    EXPECT_EQ(qf::testing::read_file(out() / name), big) << name;
  }
  for (const char* name : {"s.txt", "s (1).txt", "s (2).txt"}) EXPECT_EQ(qf::testing::read_file(out() / name), "small");
  // Three receives of two files make six entries; partial files left in the folder would add to
  // them.
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 6);
  EXPECT_TRUE(store_dirs().empty());
}

TEST_F(ReceiveTest, InvalidTicketFailsBeforeAnythingIsCreated) {
  // The inputs fail at different stages: no prefix, a wrong prefix, the prefix with characters
  // that can't be decoded, and the prefix with too little behind it. The check accepts any of the
  // three ticket errors and ties no input to one of them.
  for (const std::string ticket : {"", "nope", "blob!!!", "blobaaaa"}) {
    auto r = receive(ticket, nullptr);
    ASSERT_FALSE(r.ok()) << ticket;
    EXPECT_TRUE(r.error().message() == quillferry_core::core::kTicketWrongPrefix ||
                r.error().message() == quillferry_core::core::kTicketBadEncoding ||
                r.error().message() == quillferry_core::core::kTicketBadLayout)
        << r.error().message();
  }
  EXPECT_TRUE(store_dirs().empty());
}

TEST_F(ReceiveTest, SenderThatIsGoneFailsWithFiveErrorLines) {
  std::string ticket;
  {
    BlobSender sender(tmp_ / "sender", {{"a", "b"}});
    // The ticket is a copy, so it still names the address after the sender has been destroyed at
    // the end of this block.
    ticket = sender.ticket();
  }
  // Starts after the sender is gone, so lines from its shutdown stay out of the counts below.
  CapturedLog log;
  auto sink = std::make_shared<RecordingSink>();
  auto r = receive(ticket, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("error: Connection failed: ")) << r.error().message();
  // Started goes out before the connection is tried, and a failure adds no closing event: the
  // caller learns of it from the result.
  EXPECT_EQ(sink->names(), std::vector<std::string>{std::string(kReceiveStarted)});
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 6u) << "five from the driver, one from the session";
  // The lines are matched by position, so their order counts as well. The address is cut off after
  // the colon because the port changes from run to run.
  const char* expected[] = {"Connection failed: ", "Error details: ", "Tried to connect to node: ",
                            "With relay: []", "With direct addrs: [127.0.0.1:", "Download operation failed: "};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(errors[i].find(expected[i]), std::string::npos) << errors[i];
  EXPECT_EQ(store_dirs().size(), 1u) << "a failed receive leaves its store for a later receive to resume from";
}

// Stores live where only this user can reach them, their files too. What
// was planted at a store's name (a link, someone else's folder) is neither
// used nor followed nor removed: the receive takes the next store name.
TEST_F(ReceiveTest, StoresArePrivateAndWhatIsPlantedAtTheirNameIsLeftAlone) {
  BlobSender sender(tmp_ / "sender", {{"a.txt", "a"}, {"big.bin", bytes(300'000, 4)}});
  // The first name a receive of this content would try. The link planted there leads to an empty
  // folder, where anything written through it would show up.
  const fs::path dir = *receive_store_dir(sender.hash());
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir);
  // Giving a folder to another user takes root, so the second name is occupied in that case alone;
  // a run as a normal user covers just the link.
  const bool root = ::geteuid() == 0;
  const fs::path others = dir.string() + "-1";
  if (root) {
    fs::create_directories(others);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  struct stat work {};
  ASSERT_EQ(::stat(stores().c_str(), &work), 0);
  EXPECT_EQ(work.st_mode & 0777, 0700u);

  // The store as it is while the files are in place: every folder of it
  // 0700, every file 0600.
  std::vector<std::pair<fs::path, mode_t>> modes;
  ReceiveOptions o = options();
  // The hook runs once the files are in place but before the store is removed, the one moment when
  // a finished store can be inspected from here. It fills modes by reference, which works because
  // block_on returns before modes goes away. The empty list says that no file was replaced.
  o.after_export.run = [&modes, this](const fs::path&, const std::vector<fs::path>&) -> CoreResult<std::vector<Replaced>> {
    for (const auto& d : store_dirs()) {
      struct stat st {};
      // lstat looks at the link itself, so the planted link fails the folder check, and the
      // planted folder fails the owner check. What remains is the store this receive made.
      if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        modes.emplace_back(d, st.st_mode);
        for (const auto& e : fs::recursive_directory_iterator(d)) {
          if (::lstat(e.path().c_str(), &st) == 0) modes.emplace_back(e.path(), st.st_mode);
        }
      }
    }
    return std::vector<Replaced>{};
  };
  auto r = qf::runtime::Runtime::global().block_on(receive_with_cancel(sender.ticket(), o, nullptr));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(qf::testing::read_file(out() / "a.txt"), "a");
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(modes.empty());
  for (const auto& [path, mode] : modes) {
    // The stored mode still has its type bits, so S_ISDIR can choose between the two expected
    // values: 0700 for a folder, 0600 for a file.
    EXPECT_EQ(mode & 0777, S_ISDIR(mode) ? 0700u : 0600u) << path;
    EXPECT_NE(path, dir);
  }
  struct stat exported {};
  ASSERT_EQ(::stat((out() / "big.bin").c_str(), &exported), 0);
  EXPECT_EQ(exported.st_mode & 0077, 0044u & ~static_cast<unsigned>(::umask(::umask(0)))) << "an exported file is the user's as any other";
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing went through the link";
  if (root) {
    EXPECT_TRUE(fs::is_directory(others));
    EXPECT_TRUE(fs::is_empty(others));
  }
}

// A store kept from an earlier attempt whose data was changed meanwhile (by
// anyone who could write there, a disk fault, a crash): its content is
// checked before any of it is used. What no longer matches is fetched again
// while the sender is there; without the sender the receive fails, and
// nothing unchecked reaches the output folder.
TEST_F(ReceiveTest, AKeptStoreWhoseDataChangedIsFetchedAgainOrFails) {
  const std::string big = bytes(300'000, 5);
  for (const bool sender_there : {true, false}) {
    SCOPED_TRACE(sender_there ? "sender there" : "sender gone");
    // The first round leaves big.bin behind; the second must start from an empty folder for its
    // is_empty check to mean something.
    fs::remove_all(out());
    fs::create_directories(out());
    std::optional<BlobSender> sender;
    if (sender_there) sender.emplace(tmp_ / "sender", std::vector<SenderFile>{{"big.bin", big}});
    std::string ticket;
    {
      // The store a receive of this content left, complete.
      BlobSender kept(*receive_store_dir(BlobSender(tmp_ / "probe", {{"big.bin", big}}).hash()), {{"big.bin", big}});
      // Both tickets carry the same content hash and so lead to the same kept store. They differ
      // in the address: the first sender is still up, while kept is gone when this block ends.
      ticket = sender ? sender->ticket() : kept.ticket();
    }
    std::size_t changed = 0;
    // Overwrites the content with zeros of the same length, so the size still fits and only a
    // check of the content itself can find the change.
    for (const auto& e : fs::recursive_directory_iterator(store_dirs().at(0))) {
      if (e.is_regular_file() && e.path().extension() == ".data" && e.file_size() == big.size()) {
        qf::testing::write_file(e.path(), std::string(big.size(), '\0'));
        ++changed;
      }
    }
    // Makes sure the damage hit exactly one file; with none changed, the rounds would test an
    // intact store.
    ASSERT_EQ(changed, 1u);
    auto r = receive(ticket, nullptr);
    if (sender_there) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(qf::testing::read_file(out() / "big.bin"), big);
      EXPECT_TRUE(store_dirs().empty());
    } else {
      ASSERT_FALSE(r.ok());
      // A connection error shows that the receive turned to the sender for the data instead of
      // exporting what lay in the store.
      EXPECT_TRUE(r.error().message().starts_with("error: Connection failed: ")) << r.error().message();
      EXPECT_TRUE(fs::is_empty(out()));
      // A failed receive keeps its store for resuming, so the test clears it away itself.
      for (const auto& d : store_dirs()) fs::remove_all(d);
    }
  }
}

TEST_F(ReceiveTest, CorruptDataFailsWithoutExportingAnything) {
  // The sender answers, but the content it sends doesn't match its hashes, so the failure comes
  // from checking the data and not from the connection.
  BlobSender sender(tmp_ / "sender", {{"big.bin", bytes(300'000, 2)}, {"z.txt", "z"}}, qf::testing::Downloads::Corrupted);
  CapturedLog log;
  auto sink = std::make_shared<RecordingSink>();
  auto r = receive(sender.ticket(), sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("error: decoding error: ")) << r.error().message();
  EXPECT_TRUE(fs::is_empty(out()));
  // Started and progress may have gone out by then. What must not appear are the two events that
  // announce saved files.
  for (const auto& e : sink->names()) {
    EXPECT_NE(e, kReceiveCompleted);
    EXPECT_NE(e, kReceiveFileNames);
  }
  const auto errors = log.errors();
  ASSERT_GE(errors.size(), 3u);
  // The first error line names the kind of download error and the second gives its text. Both are
  // matched by position, so their order is part of the check.
  EXPECT_NE(errors[0].find("Download error: DownloadError::Decoding"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("decoding error: "), std::string::npos) << errors[1];
}

// Files of one group arrive whole with their sizes: the download after that
// asks for none of them again. A sender that spoils every answer after the
// sizes (past its first 4 KiB) would fail a receive that fetched them twice.
TEST_F(ReceiveTest, SmallFilesArriveWithTheirSizesAndAreNotFetchedAgain) {
  std::vector<qf::testing::SenderFile> files;
  // Seeds 10 to 13 give four different contents, so the files are separate blobs and none is a
  // repeat of another.
  for (unsigned i = 0; i < 4; ++i) files.push_back({"s/f" + std::to_string(i), bytes(3000, 10 + i)});
  // One whole group exactly, and nothing at all: both are whole in the sizes answer too.
  files.push_back({"s/group", bytes(16 * 1024, 20)});
  files.push_back({"s/empty", ""});
  BlobSender sender(tmp_ / "sender", files, qf::testing::Downloads::Corrupted);
  auto sink = std::make_shared<RecordingSink>();
  auto summary = receive(sender.ticket(), sink);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  // The sum is 4 × 3000 + 16 × 1024 + 0 = 28384. Files that came along with the sizes still count
  // as downloaded.
  EXPECT_EQ(summary->text, "Downloaded 6 files, 28384 bytes");
  for (const auto& f : files) EXPECT_EQ(qf::testing::read_file(out() / f.name), f.content) << f.name;
  const auto progress = sink->progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), "0:28384:0");
  EXPECT_TRUE(progress.back().starts_with("28384:28384:")) << progress.back();
}

TEST_F(ReceiveTest, SenderThatStopsMidwayReadsAsTheLostConnection) {
  BlobSender sender(tmp_ / "sender", {{"big.bin", bytes(300'000, 3)}}, qf::testing::Downloads::Hangup);
  auto sink = std::make_shared<RecordingSink>();
  auto r = receive(sender.ticket(), sink);
  ASSERT_FALSE(r.ok());
  // The broken stream alone would read as a decoding error, as in the corrupt data test. Here the
  // connection itself has ended, so the message leads with that and keeps the peer's close as the
  // cause.
  EXPECT_TRUE(r.error().message().starts_with("error: Connection to the sender was lost: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("closed by peer"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_empty(out()));
}

// Once the files are in place, a temporary store that cannot be removed is
// no failure of the receive: it is logged and left to the next start's sweep.
TEST_F(ReceiveTest, AStoreThatCannotBeRemovedIsOnlyReported) {
  BlobSender sender(tmp_ / "sender", {{"a.txt", "hello"}});
  // The test's stores are fresh, so the receive takes the first name and the path can be worked
  // out beforehand.
  const fs::path store = *receive_store_dir(sender.hash());
  const fs::path kept = store / "kept";
  // A file in the store that nobody may remove, not even root (where the
  // file system and the rights allow setting that).
  const auto set_immutable = [](const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // SETFLAGS replaces the whole set, so the present flags are read first and just the one bit is
    // changed. If the read fails, the write is skipped, as it would store flags that were never
    // read.
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  };
  // Tells the test whether the file was really pinned. It is shared and atomic because the hook
  // keeps its own copy of the pointer and may run on a runtime thread.
  auto pinned = std::make_shared<std::atomic<bool>>(false);
  ReceiveOptions o = options();
  o.after_export.run = [kept, pinned, set_immutable](const fs::path&,
                                                     const std::vector<fs::path>&) -> CoreResult<std::vector<Replaced>> {
    // Written from the hook, when the store exists and the export is done, so the one step it can
    // disturb is the removal.
    qf::testing::write_file(kept, "kept");
    pinned->store(set_immutable(kept, true));
    return std::vector<Replaced>{};
  };
  CapturedLog log;
  auto r = qf::runtime::Runtime::global().block_on(receive_with_cancel(sender.ticket(), o, nullptr));
  // Has to come before the checks: a failing ASSERT or the skip leaves the test at once, and the
  // temporary folder could not be deleted with a pinned file in it.
  if (pinned->load()) set_immutable(kept, false);
  if (!pinned->load()) GTEST_SKIP() << "no immutable files here";
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "Downloaded 1 files, 5 bytes");
  EXPECT_EQ(qf::testing::read_file(out() / "a.txt"), "hello");
  // Looks for a warning that names this store's path, so a warning about something else doesn't
  // count.
  bool reported = false;
  for (const auto& line : log.all()) {
    reported = reported || (line.find("WARN") != std::string::npos &&
                            line.find("Could not remove " + store.string()) != std::string::npos);
  }
  EXPECT_TRUE(reported);
}

// How a failed download reads, by how the connection to the sender ended;
// the download's own error stays beneath as the cause.
TEST(ReceiveFailureWording, ASilentSenderStoppedResponding) {
  using qf::blobs::DownloadError;
  using qf::blobs::DownloadErrorKind;
  const DownloadError decoding{DownloadErrorKind::Decoding, qf::Error("connection timed out")};
  // The second argument tells how the connection ended, and it decides the wording. A timeout
  // replaces the message altogether, which is why the decoding error is looked for at the end of
  // the chain.
  const auto silent = download_failure(decoding, qf::Error("connection timed out"));
  EXPECT_EQ(silent.message(), "The sender stopped responding");
  EXPECT_EQ(silent.chain().back(), "decoding error: connection timed out");

  const DownloadError closed{DownloadErrorKind::Decoding, qf::Error("closed by peer: bye (code 0)")};
  EXPECT_EQ(download_failure(closed, qf::Error("closed by peer: bye (code 0)")).message(),
            "Connection to the sender was lost: decoding error: closed by peer: bye (code 0)");
  // With no connection error to report, the download's own message stands without a prefix.
  EXPECT_EQ(download_failure(closed, std::nullopt).message(), "decoding error: closed by peer: bye (code 0)");

  // What the sender said comes escaped: no control or reordering character
  // reaches the screen or the log.
  const DownloadError hostile{DownloadErrorKind::Decoding, qf::Error("closed by peer: \x1b[2J\u202egnp.exe\x07 (code 1)")};
  EXPECT_EQ(download_failure(hostile, qf::Error("closed by peer")).message(),
            "Connection to the sender was lost: decoding error: closed by peer: \\u{1b}[2J\\u{202e}gnp.exe\\u{7} (code 1)");
}

TEST(PeerText, ControlAndReorderingCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"ünïcode ✓ 日本", "ünïcode ✓ 日本"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"tab\tnew\nline\x7f", "tab\\u{9}new\\u{a}line\\u{7f}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},
      {"holiday\u202egpj.exe", "holiday\\u{202e}gpj.exe"},
      {"\u200e\u200f\u061c\u202a\u2066\u2069", "\\u{200e}\\u{200f}\\u{61c}\\u{202a}\\u{2066}\\u{2069}"},
      {"bad \xff\xfe utf8", "bad \xef\xbf\xbd\xef\xbf\xbd utf8"},
      {"a\\b:c", "a\\b:c"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(escape_peer_text(raw), shown) << shown;
    // Holds because a backslash passes through unchanged; if it were escaped too, text escaped at
    // two layers would grow with each pass.
    EXPECT_EQ(escape_peer_text(shown), shown) << "escaping twice changes nothing more: " << shown;
  }
}

// Receives of one content at once each hold a slot of their own. A lock file
// that a killed receive left blocks nothing, and a free slot whose folder an
// interrupted receive left is taken before an empty one.
TEST_F(ReceiveTest, StoreSlotsPreferALeftDownloadAndIgnoreStaleLocks) {
  const ContentHash hash = qf::blobs::blake3_hash(std::vector<std::uint8_t>{1, 2, 3});
  const fs::path first = *receive_store_dir(hash);
  // The file exists but nobody holds a lock on it, as after a killed receive. Its presence alone
  // must not make the slot count as taken.
  qf::testing::write_file(store_lock_path(first), "");
  // Of the three slots claimed below, this is the one with a folder, so the first claim should
  // skip two lower free names to resume here.
  fs::create_directories(first.string() + "-2");
  {
    // The three claims live side by side, so each has to find another slot: first the left folder
    // -2, then the free names from the start, the plain one and -1.
    auto resuming = StoreSlot::claim(hash);
    auto second = StoreSlot::claim(hash);
    auto third = StoreSlot::claim(hash);
    ASSERT_TRUE(resuming.ok() && second.ok() && third.ok());
    EXPECT_EQ(resuming->dir(), first.string() + "-2");
    EXPECT_EQ(second->dir(), first);
    EXPECT_EQ(third->dir(), first.string() + "-1");
    // A slot in use is no error: hold succeeds and returns an empty optional. A failed result is
    // thus left for real faults.
    auto taken = StoreSlot::hold(first);
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(taken->has_value()) << "held by a receive";
  }
  // The slots were released at the end of the block, and their lock files went with them, the
  // stale one included.
  std::vector<std::string> locks;
  for (const auto& e : fs::directory_iterator(stores())) {
    if (e.path().extension() == ".lock") locks.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(locks.empty()) << ::testing::PrintToString(locks);

  const std::string hex = hash.to_hex();
  // The accepted suffixes end at -63. A leading zero or a missing number is refused, so one slot
  // can't be written in two ways, and neither a lock file nor a send folder passes for a receive
  // store.
  const struct {
    std::string name;
    bool is_store;
  } names[] = {{".quillferry-recv-" + hex, true},       {".quillferry-recv-" + hex + "-1", true},
               {".quillferry-recv-" + hex + "-63", true}, {".quillferry-recv-" + hex + "-64", false},
               {".quillferry-recv-" + hex + "-01", false}, {".quillferry-recv-" + hex + "-", false},
               {".quillferry-recv-" + hex + ".lock", false}, {".quillferry-recv-old", false},
               {".quillferry-send-" + hex, false}};
  for (const auto& n : names) {
    const auto parsed = receive_store_hash(n.name);
    EXPECT_EQ(parsed.has_value(), n.is_store) << n.name;
    if (parsed) {
      // The slot number is dropped in parsing: the plain name, -1 and -63 give back the same hash.
      EXPECT_EQ(*parsed, hash);
    }
  }
}

TEST(ReceiveDownloadErrors, EachKindLogsItsLine) {
  using qf::blobs::DownloadError;
  using qf::blobs::DownloadErrorKind;
  // BadRequest is the one kind whose line leaves out the cause, here "boom".
  const std::pair<DownloadErrorKind, std::string> cases[] = {
      {DownloadErrorKind::InitialConnection, "initial connection error: boom"},
      {DownloadErrorKind::Connected, "connected error: boom"},
      {DownloadErrorKind::ReadingBlobHeader, "reading blob header error: boom"},
      {DownloadErrorKind::Decoding, "decoding error: boom"},
      {DownloadErrorKind::SendOverRpc, "error sending over rpc: boom"},
      {DownloadErrorKind::AtClosing, "error at closing: boom"},
      {DownloadErrorKind::LocalFailure, "local failure boom"},
      {DownloadErrorKind::BadRequest, "bad request"},
  };
  for (const auto& [kind, line] : cases) {
    // A new capture for each case, so the count of one below covers this call alone.
    CapturedLog log;
    auto back = log_download_error(DownloadError{kind, qf::Error("boom")});
    // The error is handed back after logging, so a caller can log it and pass it on in one step.
    EXPECT_EQ(back.kind, kind);
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with(line)) << errors[0];
  }
}

TEST(ReceiveProgressEvents, ReportedAfterAMegabyteAndATenthOfASecond) {
  using std::chrono::milliseconds;
  // The columns are bytes now, bytes at the last report, time since then, and whether a report is
  // due. Both limits must be met: more than 1,000,000 new bytes and at least 100 ms. From
  // 3,999,999 to 5,000,000 is 1,000,001 bytes and due; from 4,000,000 it is exactly 1,000,000 and
  // not.
  const std::tuple<std::uint64_t, std::uint64_t, milliseconds, bool> cases[] = {
      {1'000'001, 0, milliseconds(100), true},
      {1'000'000, 0, milliseconds(500), false},      // not more than a step of bytes
      {900'000'000, 0, milliseconds(99), false},     // too soon, however fast
      {5'000'000, 3'999'999, milliseconds(100), true},
      {5'000'000, 4'000'000, milliseconds(100), false},
  };
  for (const auto& [offset, reported, since, due] : cases) {
    EXPECT_EQ(progress_due(offset, reported, since), due) << offset << " after " << reported << ", " << since.count();
  }
}

TEST(ReceiveProgressEvents, PayloadsAndSilenceWithoutSink) {
  auto sink = std::make_shared<RecordingSink>();
  // Done is capped at the total, so 7 of 5 is sent as 5:5, and the speed 2.5 becomes 2500. A speed
  // that is not a number is sent as 0, and without a sink the call does nothing.
  emit_receive_progress(sink, 7, 5, 2.5);
  emit_receive_progress(sink, 0, 10, std::nan(""));
  emit_receive_progress(nullptr, 1, 1, 1.0);
  EXPECT_EQ(sink->progress(), (std::vector<std::string>{"5:5:2500", "0:10:0"}));
  EXPECT_EQ(completion_text(1, 5), "Downloaded 1 files, 5 bytes");
}

}  // namespace
