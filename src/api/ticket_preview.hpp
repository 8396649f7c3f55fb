#pragma once
// The command that previews a ticket before it is received.

#include <string>

#include "core/outbound/secret_key.hpp"

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_lib::api {

// Answers the sender's FileMetadata as a JSON object text (to be passed to
// the web interface as JSON, not as a string), or fails with
// "Failed to fetch metadata: " + the cause's outermost message.
// The application previews with the default relays; the transfer driver may
// choose others.
qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata(
    std::string ticket,
    quillferry_core::core::outbound::RelayChoice relay = {quillferry_core::core::outbound::RelayChoice::Default{}});

}  // namespace quillferry_lib::api
