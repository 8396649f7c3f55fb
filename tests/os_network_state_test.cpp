/*
 * Checks the local-network verdict on hand-built lists of interface flags and address families, so
 * the result does not depend on the interfaces of the machine running the test.
 */
#include "platform/os/network_state.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace {

using qf::os::any_local_network;
using qf::os::InterfaceAddress;

// Both flags are required: the cases below that set just one of them expect false.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(LocalNetwork, OnlyAnIpAddressOfARunningInterfaceBesideTheLoopbackCounts) {
  struct Case {
    const char* what;
    // Each entry is interface flags, then address family. One qualifying entry is enough: in the
    // IPv4 case the loopback listed first does not stop the second from counting.
    std::vector<InterfaceAddress> addresses;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing listed", {}, false},
      {"the loopback alone", {{kUp | IFF_LOOPBACK, AF_INET}, {kUp | IFF_LOOPBACK, AF_INET6}}, false},
      {"an IPv4 address on a running interface", {{kUp | IFF_LOOPBACK, AF_INET}, {kUp | IFF_BROADCAST, AF_INET}}, true},
      {"an IPv6 address alone", {{kUp, AF_INET6}}, true},
      {"up but without carrier", {{IFF_UP | IFF_BROADCAST, AF_INET}}, false},
      {"running but taken down", {{IFF_RUNNING, AF_INET}}, false},
      {"a running interface without an address", {{kUp, AF_UNSPEC}, {kUp, AF_PACKET}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(any_local_network(c.addresses), c.expected) << c.what;
  }
}

}  // namespace
