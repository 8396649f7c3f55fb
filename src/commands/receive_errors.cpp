#include "src/commands/receive_errors.hpp"

#include "core/ticket.hpp"

namespace quillferry_lib::commands {

bool is_ticket_text(std::string_view ticket) {
  return quillferry_core::core::TransferTicket::parse(ticket).ok();
}

std::string_view wire_error_kind(qf::ErrorKind kind) {
  switch (kind) {
    case qf::ErrorKind::InvalidTicket: return kErrorInvalidTicket;
    case qf::ErrorKind::Unreachable: return kErrorSenderUnreachable;
    case qf::ErrorKind::NotOffered: return kErrorShareNotOffered;
    case qf::ErrorKind::PermissionDenied: return kErrorFolderNotWritable;
    case qf::ErrorKind::DiskFull: return kErrorDiskFull;
    case qf::ErrorKind::ConnectionLost: return kErrorConnectionLost;
    case qf::ErrorKind::PeerStalled: return kErrorSenderStalled;
    case qf::ErrorKind::Cancelled: return kErrorCancelled;
    case qf::ErrorKind::Other:
    case qf::ErrorKind::InvalidData: return kErrorOther;
  }
  return kErrorOther;
}

}  // namespace quillferry_lib::commands
