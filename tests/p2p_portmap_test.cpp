// Port mapping without a network: which binds may ask for a mapping, which
// gateway answers count as a public address, and finding the default gateway
// in a route table. The mapping itself runs against fake gateways in
// p2p_portmap_netns_test.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/p2p/portmap.hpp"
#include "support/log_lines.hpp"
#include "support/p2p_harness.hpp"

namespace qf::p2p {
namespace {

using asio::ip::make_address_v4;
using asio::ip::udp;

// Checks the port mapping decisions in four tests that share no state. Three feed literal tables
// to functions whose answer depends on their arguments: a bind endpoint, an IPv4 address, or route
// table text. The remaining one binds a real endpoint and reads the log to learn whether a mapper
// was started. Where a table holds structs, SCOPED_TRACE names the failing row.
TEST(PortMapping, OnlyNonLoopbackIpv4BindsAskForAMapping) {
  struct Case {
    bool enabled;
    const char* address;
    std::uint16_t port;
    bool maps;
  } cases[] = {
      {true, "0.0.0.0", 5000, true},        // wildcard
      {true, "192.168.1.20", 6000, true},   // one interface
      {true, "127.0.0.1", 5000, false},     // loopback
      {true, "127.8.9.1", 5000, false},     // anywhere in 127/8
      {false, "0.0.0.0", 5000, false},      // switched off
      {true, "0.0.0.0", 0, false},          // not bound yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    auto config = port_mapping_for(c.enabled, udp::endpoint(make_address_v4(c.address), c.port));
    // An ASSERT leaves the whole test, so the rows after a mismatch are not run.
    ASSERT_EQ(config.has_value(), c.maps);
    if (!config) continue;
    EXPECT_EQ(config->local_port, c.port);
    EXPECT_EQ(config->local_address, make_address_v4(c.address));
  }
}

TEST(PortMapping, ALoopbackEndpointStartsNoMapper) {
  // Created ahead of bind(), so that lines logged during the bind can be seen.
  qf::testing::Lines log;
  auto config = testing::loopback_config();
  // Mapping must be switched on here; otherwise the missing log line would say nothing about the
  // loopback rule.
  ASSERT_TRUE(config.port_mapping);
  auto ep = Endpoint::bind(config);
  ASSERT_TRUE(ep) << ep.error().message();
  // The mapper is created inside bind(), so its absence is known once bind returned.
  EXPECT_TRUE(log.with("port mapper").empty());
  for (const auto& a : ep->addr().direct_addresses) {
    if (a.address().is_v4()) {
      EXPECT_TRUE(a.address().is_loopback()) << socket_address_text(a);
    }
  }
  testing::run(ep->close());
}

TEST(PortMapping, PublicAddressesOnly) {
  const char* public_ones[] = {"1.1.1.1",         "5.6.7.8",      "100.63.255.255", "100.128.0.1",
                               "172.15.255.255",  "172.32.0.1",   "192.167.255.255", "223.255.255.255",
                               "9.255.255.255",   "192.0.1.255",  "192.0.3.1",      "198.17.255.255",
                               "198.20.0.1",      "203.0.112.255"};
  const char* refused[] = {"0.0.0.0",     "0.1.2.3",       "10.0.0.1",        "100.64.0.1",
                           "100.127.1.1", "127.0.0.1",     "169.254.10.10",   "172.16.0.1",
                           "172.31.255.1", "192.168.0.1",  "224.0.0.1",       "239.255.255.250",
                           "240.0.0.1",   "255.255.255.255", "192.0.0.9",     "192.0.2.2",
                           "198.18.0.1",  "198.19.255.255",  "198.51.100.1",  "203.0.113.7"};
  for (auto a : public_ones) EXPECT_TRUE(is_public_ipv4(make_address_v4(a))) << a;
  for (auto a : refused) EXPECT_FALSE(is_public_ipv4(make_address_v4(a))) << a;
}

// Gateways are hex with the lowest byte first: 0102A8C0 is read from the right as C0 A8 02 01,
// giving 192.168.2.1. Flag bit 1 means up and bit 2 means via a gateway, so 0003 qualifies while
// 0002 and 0001 do not. With metrics 600 and 100 the second row wins, so row order does not
// decide.
TEST(PortMapping, DefaultGatewayFromTheRouteTable) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> gateway;
  } cases[] = {
      {"one default route",
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "192.168.2.1"},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"no default route", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"a route that is down", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"a default without a gateway", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"malformed rows",
       "eth0\t0000\t0102A8C0\t0003\t0\t0\t0\t00000000\n"
       "eth0\t00000000\tZZ02A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\n"
       "\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header precedes the rows in each case, so "empty" means a table with a header alone.
    auto gw = default_gateway_from_routes(header + c.rows);
    // Comparing presence first makes the dereference of c.gateway below valid.
    ASSERT_EQ(gw.has_value(), c.gateway.has_value());
    if (gw) {
      EXPECT_EQ(gw->to_string(), *c.gateway);
    }
  }
}

}  // namespace
}  // namespace qf::p2p
