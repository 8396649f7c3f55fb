#pragma once
// The command that previews a ticket before it is received.

#include <string>

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_lib::api {

// Answers the sender's FileMetadata as a JSON object text (to be passed to
// the web interface as JSON, not as a string), or fails with
// "Failed to fetch metadata: " + the cause's outermost message.
qf::runtime::Task<qf::Result<std::string>> fetch_ticket_metadata(std::string ticket);

}  // namespace quillferry_lib::api
