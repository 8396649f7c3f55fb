// Why a receive or a preview failed: the kind is set where the failure
// happens, travels with the error through every layer that words it anew,
// and becomes the word the page decides by. The page shows its own text for
// each word, so every failure the native side can tell apart must keep its
// kind whatever its message says.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <set>

#include "core/inbound/export_naming.hpp"
#include "core/inbound/part_files.hpp"
#include "core/inbound/receive.hpp"
#include "core/ticket.hpp"
#include "platform/blobs/file_io.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/receive_errors.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace quillferry_lib::commands;
namespace core = quillferry_core::core;
using qf::ErrorKind;

std::string a_ticket() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  core::ContentHash hash;
  hash.bytes.fill(9);
  return core::TransferTicket({qf::p2p::EndpointSecretKey::from_bytes(seed).public_key(), {}, {}}, hash,
                              core::BlobFormat::HashSeq)
      .to_string();
}

TEST(ReceiveErrors, TicketTexts) {
  const std::string ticket = a_ticket();
  EXPECT_TRUE(is_ticket_text(ticket));
  for (const std::string& text : {std::string(""), std::string("hello"), "blob" + std::string(40, '!'),
                                   ticket.substr(0, ticket.size() - 3), " " + ticket, std::string("blob::pw:v1.a.b.c")}) {
    EXPECT_FALSE(is_ticket_text(text)) << text;
    auto parsed = core::TransferTicket::parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidTicket) << text;
  }
}

// A system error is of the kind its number tells, whatever its text.
TEST(ReceiveErrors, SystemErrorsCarryTheirKind) {
  const struct {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOSPC, ErrorKind::DiskFull},         {EDQUOT, ErrorKind::DiskFull},
      {EACCES, ErrorKind::PermissionDenied}, {EPERM, ErrorKind::PermissionDenied},
      {EROFS, ErrorKind::PermissionDenied},  {ENOENT, ErrorKind::Other},
      {EIO, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(qf::blobs::os_error("write").kind(), c.kind) << c.err;
  }

  // A device that is always full: a real write fails with ENOSPC.
  qf::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const std::array<std::uint8_t, 16> bytes{};
  auto written = qf::blobs::pwrite_all(full.get(), 0, bytes);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), ErrorKind::DiskFull) << written.error().message();
}

// A save folder that cannot take files, for whatever reason, is refused with
// the kind that says so.
TEST(ReceiveErrors, UnusableSaveFoldersAreRefused) {
  qf::testing::TempFolder tmp;
  qf::testing::write_file(tmp.path() / "file", "x");
  for (const std::filesystem::path& folder : {std::filesystem::path("relative/out"), tmp.path() / "file",
                                              tmp.path() / "file" / "below"}) {
    auto checked = core::inbound::check_export_folder(folder);
    ASSERT_FALSE(checked.ok()) << folder;
    EXPECT_EQ(checked.error().kind(), ErrorKind::PermissionDenied) << checked.error().message();
  }
  EXPECT_TRUE(core::inbound::check_export_folder(tmp.path() / "new" / "out").ok());
}

// The layers above keep the kind of the cause while they word the error
// anew; a layer that knows more says so.
TEST(ReceiveErrors, KindsTravelThroughTheLayers) {
  const qf::Error cause(ErrorKind::DiskFull, "write: some text the system chose");
  EXPECT_EQ(cause.context("error exporting a.txt").kind(), ErrorKind::DiskFull);
  EXPECT_EQ(qf::Error(cause).context(ErrorKind::ConnectionLost, "lost").kind(), ErrorKind::ConnectionLost);
  EXPECT_EQ(qf::Error(cause).with_kind(ErrorKind::Other).kind(), ErrorKind::Other);
  EXPECT_EQ(core::inbound::disk_text("write: x", ErrorKind::DiskFull), "the disk is full: write: x");
  EXPECT_EQ(core::inbound::disk_text("write: x", ErrorKind::Other), "write: x");

  // The command's answer: the permission text or "Failed to receive file: "
  // in front, the kind unchanged.
  for (const qf::Error& session : {cause, qf::Error(ErrorKind::PermissionDenied, "x: Permission denied (os error 13)"),
                                   qf::Error(ErrorKind::NotOffered, "the provider did not send blob 00")}) {
    auto answer = receive_outcome(core::CoreResult<core::inbound::ReceiveSummary>(session));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind(), session.kind()) << answer.error().message();
  }
  EXPECT_EQ(receive_cancelled().kind(), ErrorKind::Cancelled);
}

TEST(ReceiveErrors, EveryKindHasItsWord) {
  const struct {
    ErrorKind kind;
    std::string_view word;
  } cases[] = {
      {ErrorKind::Other, kErrorOther},
      {ErrorKind::InvalidData, kErrorOther},
      {ErrorKind::DiskFull, kErrorDiskFull},
      {ErrorKind::PermissionDenied, kErrorFolderNotWritable},
      {ErrorKind::InvalidTicket, kErrorInvalidTicket},
      {ErrorKind::Unreachable, kErrorSenderUnreachable},
      {ErrorKind::NotOffered, kErrorShareNotOffered},
      {ErrorKind::ConnectionLost, kErrorConnectionLost},
      {ErrorKind::PeerStalled, kErrorSenderStalled},
      {ErrorKind::Cancelled, kErrorCancelled},
  };
  std::set<std::string_view> words;
  for (const auto& c : cases) {
    EXPECT_EQ(wire_error_kind(c.kind), c.word) << static_cast<int>(c.kind);
    words.insert(c.word);
  }
  // Each word is reached, and none is left out of the list the contract holds.
  EXPECT_EQ(words, std::set<std::string_view>(kWireErrorKinds.begin(), kWireErrorKinds.end()));
}

}  // namespace
