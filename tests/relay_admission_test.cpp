// Who the relay lets hold a connection: the admission decisions over tables
// of connections, and a flood run against them on a simulated clock.

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admission.hpp"
#include "relay/server.hpp"
#include "relay/token_bucket.hpp"

namespace {

using qf::relay::admit_client;
using qf::relay::admit_connection;
using qf::relay::AdmissionLimits;
using qf::relay::ConnectionTable;
using qf::relay::Decision;
using qf::relay::Limit;
using qf::relay::source_of;
using RawId = qf::p2p::relay::RawId;

qf::relay::Source from(const std::string& address) { return source_of(asio::ip::make_address(address)); }

RawId id(std::uint8_t n) {
  RawId out{};
  out[0] = n;
  return out;
}

// A connection of a table: its id, where from, since when, and the client
// it authenticated as (0: still authenticating).
struct Held {
  std::uint64_t conn;
  const char* address;
  double since;
  std::uint8_t client = 0;
};

ConnectionTable table_of(const std::vector<Held>& held) {
  ConnectionTable table;
  for (const auto& h : held) {
    table.add(h.conn, from(h.address), h.since);
    if (h.client) table.authenticate(h.conn, id(h.client));
  }
  return table;
}

std::string text(const Decision& d) {
  constexpr const char* kVerdicts[] = {"admit", "refuse", "admit_closing"};
  return fmt::format("{} close={} limit={}", kVerdicts[static_cast<int>(d.verdict)], d.close, static_cast<int>(d.limit));
}

TEST(RelayAdmission, SourcesAreGroupedByBlockAndIpv6BySiteToo) {
  struct Case {
    const char* address;
    qf::relay::Source expected;
  };
  const Case cases[] = {
      {"192.0.2.77", {"192.0.2.77", "192.0.2.0/24", ""}},
      {"::ffff:192.0.2.77", {"192.0.2.77", "192.0.2.0/24", ""}},
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"}},
      // Another /56 of the same /48: another block, the same site.
      {"2001:db8:1:ff00::1", {"2001:db8:1:ff00::1", "2001:db8:1:ff00::/64", "2001:db8:1::/48"}},
  };
  for (const auto& c : cases) {
    const auto s = from(c.address);
    EXPECT_EQ(s.address, c.expected.address) << c.address;
    EXPECT_EQ(s.block, c.expected.block) << c.address;
    EXPECT_EQ(s.site, c.expected.site) << c.address;
  }
}

TEST(RelayAdmission, NewConnections) {
  // Blocks A (10.0.1/24), B (10.0.2/24) and C (10.0.3/24), and one IPv6 site
  // of four /64s.
  const std::vector<Held> young = {
      {1, "10.0.1.1", 9}, {2, "10.0.1.1", 9}, {3, "10.0.2.1", 9.2}, {4, "10.0.2.2", 9.5}, {5, "10.0.1.3", 0, 1},
  };
  const std::vector<Held> uneven = {
      // A holds the most; its old ones go before B's older one.
      {1, "10.0.1.1", 3}, {2, "10.0.1.2", 1}, {3, "10.0.1.3", 9}, {4, "10.0.2.1", 0}, {5, "10.0.2.2", 9},
  };
  const std::vector<Held> fullest_young = {
      // A holds the most but none of them old enough: B's old one goes.
      {1, "10.0.1.1", 9}, {2, "10.0.1.2", 9}, {3, "10.0.1.3", 9}, {4, "10.0.2.1", 5}, {5, "10.0.2.2", 9},
  };
  const std::vector<Held> even = {
      // As many in each block, all old: the older of equals goes.
      {1, "10.0.1.1", 2}, {2, "10.0.1.2", 1}, {3, "10.0.2.1", 4}, {4, "10.0.2.2", 3},
  };
  const std::vector<Held> site = {
      // One /48, four /64s: as a site it holds more than block A.
      {1, "2001:db8:5:1::1", 1}, {2, "2001:db8:5:2::1", 1}, {3, "2001:db8:5:3::1", 0.5}, {4, "2001:db8:5:4::1", 1},
      {5, "10.0.1.1", 0}, {6, "10.0.1.2", 0},
  };
  std::vector<Held> site_full;
  for (std::uint64_t i = 0; i < 12; ++i) {
    site_full.push_back({i + 1, i % 2 ? "2001:db8:7:1::1" : "2001:db8:7:2::2", 0});
  }
  // Per address 2, per block 3 (so per site 12), the floor 2 s; `bound` and
  // `now` by case.
  struct Case {
    const char* name;
    const std::vector<Held>& table;
    const char* newcomer;
    std::size_t bound;
    double now;
    Decision expected;
  };
  const Case cases[] = {
      {"below the bound", young, "10.0.4.1", 6, 10, Decision::admit()},
      {"clients do not count", young, "10.0.4.1", 5, 10, Decision::admit()},
      {"an address at its share", young, "10.0.1.1", 100, 10,
       Decision::refuse(Limit::unauthenticated_per_address)},
      {"a block at its share", uneven, "10.0.1.9", 100, 10, Decision::refuse(Limit::unauthenticated_per_block)},
      {"a site at its share", site_full, "2001:db8:7:3::1", 100, 10,
       Decision::refuse(Limit::unauthenticated_per_site)},
      {"at the bound, all young", young, "10.0.4.1", 4, 10, Decision::refuse(Limit::unauthenticated)},
      {"at the bound, one exactly at the floor", young, "10.0.4.1", 4, 11,
       Decision::admit_closing(1, Limit::unauthenticated)},
      {"the fullest block goes first", uneven, "10.0.4.1", 5, 10, Decision::admit_closing(2, Limit::unauthenticated)},
      {"past a fullest block of young ones", fullest_young, "10.0.4.1", 5, 10,
       Decision::admit_closing(4, Limit::unauthenticated)},
      {"not for a block holding as many", fullest_young, "10.0.2.9", 5, 10, Decision::refuse(Limit::unauthenticated)},
      {"not for the newcomer's own block", even, "10.0.1.9", 4, 10, Decision::refuse(Limit::unauthenticated)},
      {"for an emptier block, the older of equals", even, "10.0.3.1", 4, 10,
       Decision::admit_closing(2, Limit::unauthenticated)},
      {"a site counts as one block", site, "10.0.4.1", 6, 10, Decision::admit_closing(3, Limit::unauthenticated)},
      {"nor for the site's own /64s", site, "2001:db8:5:9::1", 6, 10, Decision::refuse(Limit::unauthenticated)},
  };
  for (const auto& c : cases) {
    const auto table = table_of(c.table);
    const AdmissionLimits limits{c.bound, 2, 3, 2.0, 100, 100};
    const auto decision = admit_connection(table, from(c.newcomer), c.now, limits);
    EXPECT_EQ(decision, c.expected) << c.name << ": " << text(decision);
  }
}

TEST(RelayAdmission, NewClients) {
  // Clients 1 and 2 in block A, 3 in block B; connection 9 is still
  // authenticating, from block A unless the case says otherwise.
  const std::vector<Held> clients = {{1, "10.0.1.1", 0, 1}, {2, "10.0.1.2", 0, 2}, {3, "10.0.2.1", 0, 3}};
  std::vector<Held> site = {{9, "2001:db8:5:9::1", 0}};
  for (std::uint8_t i = 1; i <= 8; ++i) site.push_back({i, i % 2 ? "2001:db8:5:1::1" : "2001:db8:5:2::1", 0, i});
  struct Case {
    const char* name;
    const std::vector<Held>& table;
    const char* address;  // of connection 9
    std::uint8_t as;
    std::size_t max_clients;
    Decision expected;
  };
  const Case cases[] = {
      {"room everywhere", clients, "10.0.3.1", 7, 4, Decision::admit()},
      {"the relay full", clients, "10.0.3.1", 7, 3, Decision::refuse(Limit::clients)},
      {"its block full", clients, "10.0.1.3", 7, 100, Decision::refuse(Limit::clients_per_block)},
      {"its site full", site, nullptr, 9, 100, Decision::refuse(Limit::clients_per_site)},
      {"an id replaces its own, the relay full", clients, "10.0.3.1", 3, 3, Decision::admit_closing(3, Limit::none)},
      {"an id replaces its own, its block full", clients, "10.0.1.3", 2, 100, Decision::admit_closing(2, Limit::none)},
      {"an id moving into a full block", clients, "10.0.1.3", 3, 100, Decision::refuse(Limit::clients_per_block)},
  };
  for (const auto& c : cases) {
    auto held = c.table;
    if (c.address) held.push_back({9, c.address, 0});
    const auto table = table_of(held);
    const AdmissionLimits limits{100, 100, 100, 2.0, c.max_clients, 2};
    const auto decision = admit_client(table, 9, id(c.as), limits);
    EXPECT_EQ(decision, c.expected) << c.name << ": " << text(decision);
  }
  // A connection closed meanwhile (or already a client) is not made one.
  const auto table = table_of(clients);
  EXPECT_EQ(admit_client(table, 9, id(7), {100, 100, 100, 2.0, 100, 100}), Decision::refuse(Limit::none));
  EXPECT_EQ(admit_client(table, 1, id(1), {100, 100, 100, 2.0, 100, 100}), Decision::refuse(Limit::none));
}

TEST(RelayAdmission, TheTableFollowsConnectionsThroughTheirLives) {
  ConnectionTable table;
  table.add(1, from("10.0.1.1"), 0);
  table.add(2, from("10.0.1.2"), 1);
  table.add(3, from("2001:db8:5:1::1"), 2);
  EXPECT_EQ(table.unauthenticated_in("10.0.1.0/24"), 2u);
  EXPECT_EQ(table.unauthenticated_in("2001:db8:5::/48"), 1u);
  // Authenticating moves a connection out of the ones that may be closed.
  table.authenticate(1, id(1));
  EXPECT_EQ(table.unauthenticated(), 2u);
  EXPECT_EQ(table.clients_in("10.0.1.0/24"), 1u);
  EXPECT_EQ(table.unauthenticated_in("10.0.1.1"), 0u);
  ASSERT_TRUE(table.oldest_in_fullest(10).has_value());
  EXPECT_EQ(table.oldest_in_fullest(10)->conn, 2u);
  // A newer connection of the same id takes over; the older one leaving
  // later does not take the newer one with it.
  table.authenticate(2, id(1));
  EXPECT_EQ(table.connection_of(id(1)), 2u);
  table.remove(1);
  EXPECT_EQ(table.connection_of(id(1)), 2u);
  EXPECT_EQ(table.clients(), 1u);
  table.remove(2);
  table.remove(3);
  table.remove(3);
  EXPECT_EQ(table.clients(), 0u);
  EXPECT_EQ(table.unauthenticated(), 0u);
  EXPECT_FALSE(table.oldest_in_fullest(10).has_value());
  EXPECT_EQ(table.unauthenticated_in("10.0.1.0/24") + table.clients_in("10.0.1.0/24"), 0u);
}

TEST(RelayAdmission, TheDerivedBoundsFitTheDescriptorLimit) {
  for (const std::size_t descriptors : {64u, 1024u, 20000u, 1u << 20}) {
    qf::relay::ServerOptions options;
    qf::relay::derive_bounds(options, descriptors);
    EXPECT_LT(options.max_unauthenticated + options.max_clients, descriptors) << descriptors;
    EXPECT_GE(options.max_clients, 1u) << descriptors;
    // Thousands of connections may authenticate at once where the limit
    // allows, beyond what 64 blocks hold at their share.
    if (descriptors >= 20000) {
      EXPECT_GT(options.max_unauthenticated, 64 * options.max_unauthenticated_per_block) << descriptors;
    }
    // No one block fills the relay, where there is room for more than one.
    if (options.max_clients > 16) {
      EXPECT_LT(options.max_clients_per_block, options.max_clients) << descriptors;
    }
  }
  // Bounds given are kept.
  qf::relay::ServerOptions given;
  given.max_unauthenticated = 3;
  given.max_clients = 5;
  given.max_clients_per_block = 2;
  qf::relay::derive_bounds(given, 20000);
  EXPECT_EQ(given.max_unauthenticated, 3u);
  EXPECT_EQ(given.max_clients, 5u);
  EXPECT_EQ(given.max_clients_per_block, 2u);
}

// The flood: 64 /24 blocks of four addresses each, every block within its
// rate (18 new connections a second, 1,152 in all), none ever
// authenticating, each closed by the relay after the authentication time;
// meanwhile clients from blocks of their own arrive every quarter second and
// take a second to authenticate. Every one of them gets in.
TEST(RelayAdmission, AFloodFromManyBlocksWithinTheirRatesLeavesRoomForASlowClient) {
  qf::relay::ServerOptions options;
  qf::relay::derive_bounds(options, 20000);
  const AdmissionLimits limits{options.max_unauthenticated,
                               options.max_unauthenticated_per_address,
                               options.max_unauthenticated_per_block,
                               2.0,
                               options.max_clients,
                               options.max_clients_per_block};
  qf::relay::TokenBuckets per_address(options.auth_rate, options.auth_burst, 4096);
  qf::relay::TokenBuckets per_block(options.block_auth_rate, options.block_auth_burst, 4096);
  constexpr int kAuthTimeout = 5;
  constexpr int kPerSecond = 64 * 18;
  ConnectionTable table;
  // By tick: when the relay closes a flood connection, and when a slow
  // client has answered.
  std::deque<std::pair<int, std::uint64_t>> timeouts;
  std::deque<std::pair<int, std::uint64_t>> slow;
  std::uint64_t next = 1;
  int admitted = 0;
  int attempts = 0;
  const auto arrive = [&](const std::string& address, double now) -> std::optional<std::uint64_t> {
    const auto source = from(address);
    if (!per_address.take(source.address, now) || !per_block.take(source.block, now)) return std::nullopt;
    const auto d = admit_connection(table, source, now, limits);
    if (d.verdict == Decision::Verdict::refuse) return std::nullopt;
    if (d.verdict == Decision::Verdict::admit_closing) table.remove(d.close);
    table.add(next, source, now);
    return next++;
  };
  for (int tick = 0; tick < 12 * kPerSecond; ++tick) {
    const double now = static_cast<double>(tick) / kPerSecond;
    while (!timeouts.empty() && timeouts.front().first <= tick) {
      table.remove(timeouts.front().second);
      timeouts.pop_front();
    }
    while (!slow.empty() && slow.front().first <= tick) {
      const auto conn = slow.front().second;
      slow.pop_front();
      if (admit_client(table, conn, id(static_cast<std::uint8_t>(conn)), limits) == Decision::admit()) {
        table.remove(conn);
        ++admitted;
      }
    }
    const int block = tick % 64;
    const int address = (tick / 64) % 4;
    if (auto conn = arrive(fmt::format("10.{}.{}.{}", 1 + block / 16, block % 16, 1 + address), now)) {
      timeouts.emplace_back(tick + kAuthTimeout * kPerSecond, *conn);
    }
    if (tick % (kPerSecond / 4) == 0 && tick >= kPerSecond) {
      ++attempts;
      if (auto conn = arrive(fmt::format("172.16.{}.1", attempts), now)) slow.emplace_back(tick + kPerSecond, *conn);
    }
  }
  EXPECT_GT(attempts, 40);
  EXPECT_EQ(admitted + static_cast<int>(slow.size()), attempts);
  // The flood held all it may: the test is of a full flood.
  EXPECT_EQ(table.unauthenticated() - slow.size(), 64 * options.max_unauthenticated_per_block);
}

}  // namespace
