#pragma once
// A running share's preview, fetched the way a receiver on this machine
// fetches it.

#include <gtest/gtest.h>

#include "core/file_metadata.hpp"
#include "core/inbound/metadata_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "p2p_harness.hpp"

namespace qf::testing {

// The address of a share's endpoint at its IPv4 loopback port.
inline qf::p2p::EndpointAddr share_loopback_addr(const qf::p2p::Endpoint& endpoint) {
  qf::p2p::EndpointAddr addr{endpoint.id(), {}, {}};
  for (const auto& s : endpoint.bound_sockets()) {
    if (s.address().is_v4()) addr.direct_addresses.emplace_back(asio::ip::address_v4::loopback(), s.port());
  }
  return addr;
}

// The preview served at `addr`; an empty record (and a failed expectation)
// when it cannot be fetched.
inline quillferry_core::core::FileMetadata fetch_preview(const qf::p2p::EndpointAddr& addr) {
  auto client = qf::p2p::Endpoint::bind(qf::p2p::testing::loopback_config());
  EXPECT_TRUE(client.ok());
  if (!client.ok()) return {};
  auto got = qf::runtime::Runtime::global().block_on(
      quillferry_core::core::inbound::fetch_metadata_attempt(*client, 1, "test", addr));
  EXPECT_TRUE(got.ok()) << got.error().detailed();
  return got.ok() ? *got : quillferry_core::core::FileMetadata{};
}

}  // namespace qf::testing
