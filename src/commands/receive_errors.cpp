#include "src/commands/receive_errors.hpp"

#include <initializer_list>

#include "core/inbound/receive.hpp"
#include "core/ticket.hpp"
#include "src/commands/receiving.hpp"

namespace quillferry_lib::commands {
namespace {

bool mentions_any(const qf::Error& error, std::initializer_list<std::string_view> marks) {
  for (const std::string& message : error.chain()) {
    for (std::string_view mark : marks) {
      if (message.find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

// The failures of the save folder and of its disk: the texts the export and
// the store write for ENOSPC/EDQUOT and for EACCES/EROFS, and the folder checks.
std::string_view local_kind(const qf::Error& error) {
  if (mentions_any(error, {"No space left on device", "(os error 28)", "the disk is full", "database or disk is full",
                           "Disk quota exceeded", "(os error 122)"})) {
    return kErrorDiskFull;
  }
  if (error.message().starts_with(PERMISSION_DENIED_TEXT) ||
      mentions_any(error, {"output folder ", "(os error 13)", "Permission denied", "(os error 30)",
                           "Read-only file system"})) {
    return kErrorFolderNotWritable;
  }
  return {};
}

}  // namespace

bool is_ticket_text(std::string_view ticket) {
  return quillferry_core::core::TransferTicket::parse(ticket).ok();
}

std::string_view receive_error_kind(std::string_view ticket, const qf::Error& error) {
  if (error.message() == RECEIVE_CANCELLED) return kErrorCancelled;
  if (!is_ticket_text(ticket)) return kErrorInvalidTicket;
  if (auto local = local_kind(error); !local.empty()) return local;
  if (mentions_any(error, {quillferry_core::core::inbound::SENDER_STOPPED_TEXT})) return kErrorSenderStalled;
  if (mentions_any(error, {quillferry_core::core::inbound::CONNECTION_LOST_TEXT})) return kErrorConnectionLost;
  if (mentions_any(error, {"Connection failed: "})) return kErrorSenderUnreachable;
  return kErrorOther;
}

std::string_view preview_error_kind(std::string_view ticket, const qf::Error& error) {
  if (!is_ticket_text(ticket)) return kErrorInvalidTicket;
  // The sender's endpoint never answered the dial, or its host answered that
  // nothing listens there: it is gone, or its share ended.
  if (mentions_any(error, {"metadata connect timeout", "metadata open_bi timeout", "connection refused"})) {
    return kErrorSenderUnreachable;
  }
  return kErrorOther;
}

}  // namespace quillferry_lib::commands
