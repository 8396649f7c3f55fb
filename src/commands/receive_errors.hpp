#pragma once
// Why a receive or a preview failed, as a short word the interface decides by
// (it shows its own text for each); the error's message stays for the log.

#include <array>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::commands {

inline constexpr std::string_view kErrorInvalidTicket = "invalid-ticket";
inline constexpr std::string_view kErrorSenderUnreachable = "sender-unreachable";
inline constexpr std::string_view kErrorShareNotOffered = "share-not-offered";
inline constexpr std::string_view kErrorFolderNotWritable = "folder-not-writable";
inline constexpr std::string_view kErrorDiskFull = "disk-full";
inline constexpr std::string_view kErrorConnectionLost = "connection-lost";
inline constexpr std::string_view kErrorSenderStalled = "sender-stalled";
inline constexpr std::string_view kErrorCancelled = "cancelled";
inline constexpr std::string_view kErrorOther = "other";

// Every kind above, in their order: the interface's contract lists the same.
inline constexpr std::array kWireErrorKinds = {kErrorInvalidTicket,   kErrorSenderUnreachable, kErrorShareNotOffered,
                                               kErrorFolderNotWritable, kErrorDiskFull,          kErrorConnectionLost,
                                               kErrorSenderStalled,   kErrorCancelled,         kErrorOther};

// The word for an error of `kind`, as a failed `receive_file` or
// `fetch_ticket_metadata` names it; the kind was set where the failure happened.
std::string_view wire_error_kind(qf::ErrorKind kind);

// Whether `ticket` is a ticket text this program can receive from (no blanks
// around it; a password-locked text is not one).
bool is_ticket_text(std::string_view ticket);

}  // namespace quillferry_lib::commands
