// The kinds the receive and preview commands give their failures: the page
// shows its own text for each, so every failure the native side can tell
// apart must land on its own kind.

#include <gtest/gtest.h>

#include <array>

#include "core/inbound/receive.hpp"
#include "core/ticket.hpp"
#include "src/commands/receiving.hpp"
#include "src/commands/receive_errors.hpp"

namespace {

using namespace quillferry_lib::commands;
namespace core = quillferry_core::core;

// Builds the text of a well-formed ticket without any sender running. The address has only a
// public key, derived from a seed of 32 sevens, with its other two members empty, and every byte
// of the hash is 9. Fixed bytes give the same key and hash on each run.
std::string a_ticket() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  core::ContentHash hash;
  hash.bytes.fill(9);
  return core::TransferTicket({qf::p2p::EndpointSecretKey::from_bytes(seed).public_key(), {}, {}}, hash,
                              core::BlobFormat::HashSeq)
      .to_string();
}

// A full ticket is accepted, and near misses of it are not.
TEST(ReceiveErrors, TicketTexts) {
  const std::string ticket = a_ticket();
  EXPECT_TRUE(is_ticket_text(ticket));
  // The third text has the "blob" prefix but no valid data after it, and the fourth is a real
  // ticket short of its last three characters, so the prefix alone is not enough. The leading
  // blank shows that the text is not trimmed first.
  for (const std::string& text : {std::string(""), std::string("hello"), "blob" + std::string(40, '!'),
                                   ticket.substr(0, ticket.size() - 3), " " + ticket, std::string("blob::pw:v1.a.b.c")}) {
    EXPECT_FALSE(is_ticket_text(text)) << text;
  }
}

// Each row gives the ticket text and the error of one receive, and the kind that must come out.
TEST(ReceiveErrors, ReceiveKinds) {
  const std::string ticket = a_ticket();
  // Most rows wrap their cause in this prefix, so the kind has to be found inside the message. The
  // cancelled and the permission texts arrive bare.
  const std::string failed = "Failed to receive file: ";
  struct Case {
    std::string ticket;
    qf::Error error;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {ticket, qf::Error(std::string(RECEIVE_CANCELLED)), kErrorCancelled},
      {"garbage", qf::Error(failed + std::string(core::kTicketWrongPrefix)), kErrorInvalidTicket},
      {"blobxyz", qf::Error(failed + "invalid ticket data"), kErrorInvalidTicket},
      {ticket, qf::Error(std::string(PERMISSION_DENIED_TEXT)), kErrorFolderNotWritable},
      {ticket, qf::Error(failed + "output folder /x: path is not absolute"), kErrorFolderNotWritable},
      {ticket, qf::Error(failed + "error: error exporting a.txt: Read-only file system (os error 30)"),
       kErrorFolderNotWritable},
      // An export failure because the disk ran full is not a folder fault.
      {ticket, qf::Error(failed + "error: error exporting a.txt: the disk is full: No space left on device (os error 28)"),
       kErrorDiskFull},
      {ticket, qf::Error(failed + "error: the disk is full: no space left for the received data in /tmp"),
       kErrorDiskFull},
      {ticket, qf::Error(failed + std::string(core::inbound::CONNECTION_LOST_TEXT) + ": reading failed"),
       kErrorConnectionLost},
      {ticket, qf::Error(failed + "The sender stopped responding"), kErrorSenderStalled},
      {ticket, qf::Error(failed + "Connection failed: timed out"), kErrorSenderUnreachable},
      {ticket, qf::Error(failed + "something else"), kErrorOther},
  };
  // EXPECT carries on after a mismatch, so one run prints the message of each row that got the
  // wrong kind.
  for (const Case& c : cases) EXPECT_EQ(receive_error_kind(c.ticket, c.error), c.kind) << c.error.message();
}

// Previews wrap their causes in a different prefix. A timeout and a refused connection share one
// kind, while metadata that arrived but could not be decoded falls to the general one.
TEST(ReceiveErrors, PreviewKinds) {
  const std::string ticket = a_ticket();
  EXPECT_EQ(preview_error_kind("nope", qf::Error("Failed to fetch metadata: wrong prefix, expected blob")),
            kErrorInvalidTicket);
  EXPECT_EQ(preview_error_kind(ticket, qf::Error("Failed to fetch metadata: metadata connect timeout")),
            kErrorSenderUnreachable);
  EXPECT_EQ(preview_error_kind(ticket, qf::Error("Failed to fetch metadata: connection refused: nothing listens at "
                                                 "the peer's address")),
            kErrorSenderUnreachable);
  EXPECT_EQ(preview_error_kind(ticket, qf::Error("Failed to fetch metadata: metadata json decode failed: x")),
            kErrorOther);
}

}  // namespace
