#pragma once
// The local HTTP endpoint through which other copies send offers, declines
// and texts.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::network {

// Starts the endpoint on its first call and answers its port; later calls
// answer the same port. Fails with "bind local server: <cause>".
qf::Result<std::uint16_t> start_local_server(qf::shell::ApplicationHandlePtr app);
// The endpoint's port, 0 before it has started.
std::uint16_t local_server_port();
// The page is done with the offer or text of that inbox id (shown and
// dismissed, or not kept): its sender's place in the queue is free again.
// Without an id, the page holds nothing (it has just loaded): every place is.
// `declined_sender`: the user declined that offer, which came from this
// address, so that address's offers are refused for a while.
void nearby_inbox_done(std::optional<std::uint64_t> inbox_id, const std::string& declined_sender = {});

}  // namespace quillferry_lib::network
