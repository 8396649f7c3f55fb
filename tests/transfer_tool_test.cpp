// The headless transfer driver as a second process: it receives from a blob
// sender in this process over loopback and prints the command's events and
// answer line by line.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/inbound/receive.hpp"
#include "core/ticket.hpp"
#include "platform/runtime/process.hpp"
#include "support/blob_sender.hpp"
#include "support/temp_folder.hpp"
#include "core/work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using qf::testing::BlobSender;

// What one run of the driver left behind: its exit code and its standard output cut into lines.
// The tests read both, because the driver reports success and failure through the pair.
struct Run {
  int exit_code = -1;
  std::vector<std::string> lines;
};

// Runs the driver to its end and collects its output, with a limit of 60 seconds. A run that
// run_process itself reports as failed throws, which gtest records as a failure of the calling
// test, so a returned Run always comes from a process that was run.
Run run_tool(const std::vector<std::string>& args) {
  qf::runtime::ProcessOptions options;
  options.capture_stdout = true;
  options.timeout = std::chrono::seconds(60);
  auto out = qf::runtime::run_process(QF_TRANSFER_EXE, args, options);
  if (!out.ok()) throw std::runtime_error(out.error().message);
  Run run;
  // A process that ended without an exit code becomes -1, which matches neither the 0 nor the 1
  // that the tests expect.
  run.exit_code = out->exit_code.value_or(-1);
  std::istringstream in(out->stdout_data);
  // getline drops the newline and still yields a last line that lacks one; empty output gives no
  // lines at all.
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// Gives each test a temporary folder of its own with an "out" folder inside it, and points the
// temporary directory there, so that whatever the driver stores on the way can be looked for
// afterwards.
class TransferToolTest : public ::testing::Test {
 protected:
  TransferToolTest() : tmpdir_(tmp_.path()) { fs::create_directories(out()); }
  fs::path out() const { return tmp_ / "out"; }
  // Looks for an entry in the work folder whose name starts with the receive prefix. The directory
  // iterator throws when the folder does not exist, so false means that the folder was there and
  // held no such entry.
  bool store_left() const {
    for (const auto& e : fs::directory_iterator(*quillferry_core::core::work_folder_in(tmp_.path()))) {
      if (e.path().filename().string().starts_with(quillferry_core::core::inbound::RECV_DIR_PREFIX)) return true;
    }
    return false;
  }

  // Must stay declared before tmpdir_, which is built from its path. Members are destroyed in
  // reverse, so tmpdir_ goes first, while this folder still exists.
  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;  // inherited by the child
};

TEST_F(TransferToolTest, ReceivesAFolderAndPrintsEventsThenDone) {
  BlobSender sender(tmp_ / "sender", {{"docs/a.txt", "alpha"}, {"docs/sub/b.txt", "beta!"}});
  auto run = run_tool({"receive", "--loopback", sender.ticket(), out().string()});
  ASSERT_EQ(run.exit_code, 0);
  // Order matters here: the lines are compared by position. The total of 10 is the five bytes of
  // "alpha" plus the five of "beta!".
  const std::vector<std::string> expected = {
      "event quill:receive-started null",
      "event quill:receive-progress \"0:10:0\"",
      "event quill:receive-progress \"10:10:",  // the speed follows
      "event quill:receive-file-names \"[\\\"docs/a.txt\\\",\\\"docs/sub/b.txt\\\"]\"",
      "event quill:receive-completed null",
      "saved docs",
      "done Downloaded 2 files, 10 bytes",
  };
  // Stops the test on a different count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(run.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(run.lines[i].starts_with(expected[i])) << run.lines[i];
  EXPECT_EQ(qf::testing::read_file(out() / "docs" / "sub" / "b.txt"), "beta!");
  EXPECT_FALSE(store_left());
}

// Both paths share the bundle folder as their first part, and only that part goes: "one.txt" lands
// directly in the output folder, while the nested "two" is kept.
TEST_F(TransferToolTest, BundleFolderIsDroppedOnArrival) {
  BlobSender sender(tmp_ / "sender", {{".quillferry-bundle-42/one.txt", "1"}, {".quillferry-bundle-42/two/x", "2"}});
  auto run = run_tool({"receive", "--loopback", sender.ticket(), out().string()});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines.back(), "done Downloaded 2 files, 2 bytes");
  EXPECT_EQ(qf::testing::read_file(out() / "one.txt"), "1");
  EXPECT_EQ(qf::testing::read_file(out() / "two" / "x"), "2");
}

TEST_F(TransferToolTest, InvalidTicketPrintsErrorAndExitsOne) {
  // The hyphen and the exclamation mark lie outside the base32 alphabet, so decoding fails. The
  // single line expected below also shows that no event is printed before the error.
  auto run = run_tool({"receive", "--loopback", "blobnot-base32!", out().string()});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "error Failed to receive file: invalid ticket encoding: expected base32 without padding");
  EXPECT_FALSE(store_left());
}

TEST_F(TransferToolTest, PreviewOfAnInvalidTicketPrintsError) {
  auto run = run_tool({"preview", "--loopback", "nope"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with("error Failed to fetch metadata: ")) << run.lines[0];
}

// The relay-only form keeps the id, the content and the relay URL and drops
// every direct address; a ticket without a relay is refused rather than
// stripped to one that names no way to the sender.
TEST(TransferToolTicketStrip, KeepsOnlyTheRelayUrl) {
  using namespace quillferry_core::core;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto id = qf::p2p::EndpointSecretKey::from_bytes(seed).public_key();
  ContentHash hash;
  hash.bytes.fill(9);
  const asio::ip::udp::endpoint direct(asio::ip::make_address("10.1.0.2"), 4242);
  const TransferTicket full({id, {"http://203.0.113.1:3340/"}, {direct}}, hash, BlobFormat::HashSeq);

  auto run = run_tool({"ticket-strip", "--relay-only", full.to_string()});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  ASSERT_TRUE(run.lines[0].starts_with("ticket ")) << run.lines[0];
  // Skips the seven characters of "ticket ", checked just above, and parses the rest.
  auto stripped = TransferTicket::parse(run.lines[0].substr(7));
  ASSERT_TRUE(stripped.ok()) << stripped.error().message();
  // Comparing whole tickets checks both sides at once: id, hash, format and relay URL are
  // unchanged, and the list of direct addresses is empty.
  EXPECT_EQ(*stripped, TransferTicket({id, {"http://203.0.113.1:3340/"}, {}}, hash, BlobFormat::HashSeq));

  const TransferTicket no_relay({id, {}, {direct}}, hash, BlobFormat::HashSeq);
  run = run_tool({"ticket-strip", "--relay-only", no_relay.to_string()});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "error the ticket carries no relay URL");
}

}  // namespace
