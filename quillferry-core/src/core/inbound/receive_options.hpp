#pragma once
// The options of a receive, and of a ticket preview, which builds the same
// record.

#include <filesystem>
#include <optional>

#include <asio/ip/udp.hpp>

#include "core/secret_key.hpp"

namespace quillferry_core::core::inbound {

struct ReceiveOptions {
  RelayChoice relay;
  // Where the received files go; the Downloads folder when absent.
  std::optional<std::filesystem::path> output_dir;
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
};

}  // namespace quillferry_core::core::inbound
