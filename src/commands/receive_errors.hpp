#pragma once
// Why a receive or a preview failed, as a short word the interface decides by
// (it shows its own text for each); the error's message stays for the log.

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

// The kind of a failed `receive_file` for `ticket`, from its answer.
std::string_view receive_error_kind(std::string_view ticket, const qf::Error& error);

// The kind of a failed `fetch_ticket_metadata` for `ticket`.
std::string_view preview_error_kind(std::string_view ticket, const qf::Error& error);

// Whether `ticket` is a ticket text this program can receive from (no blanks
// around it; a password-locked text is not one).
bool is_ticket_text(std::string_view ticket);

}  // namespace quillferry_lib::commands
