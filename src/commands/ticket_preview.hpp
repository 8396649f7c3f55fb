#pragma once
// The command that previews a ticket before it is received.

#include <cstdint>
#include <optional>
#include <string>

#include "core/inbound/receive_options.hpp"
#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_lib::commands {

// Answers the sender's FileMetadata as a JSON object text (to be passed to
// the web interface as JSON, not as a string), or fails with
// "Failed to fetch metadata: " + the cause's outermost message.
// The application previews with the default relays (ticket_preview_options).
qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata(std::string ticket);

// The size the last preview of `ticket`'s content in this process showed
// (for a packed folder, its contents' size), if one succeeded.
std::optional<std::uint64_t> previewed_size(const std::string& ticket);

// What the application always asks for: the default relays, no bind addresses.
quillferry_core::core::inbound::ReceiveOptions ticket_preview_options();

// The command's body with the endpoint's options (tests and tools bind
// loopback or choose the relays); the application passes ticket_preview_options().
qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata_in(
    std::string ticket, quillferry_core::core::inbound::ReceiveOptions options);

}  // namespace quillferry_lib::commands
