// The path layer without sockets: the message codec against hostile bytes,
// and peers behind simulated NATs finding (and losing) a direct path through
// a simulated relay on a simulated clock.

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/p2p/path.hpp"

namespace qf::p2p::detail {
namespace {

using Ep = asio::ip::udp::endpoint;
using Ns = PathTable::Ns;
constexpr Ns kMs = PathTable::kMs;
constexpr Ns kSec = 1000 * kMs;

Ep ep(const char* ip, std::uint16_t port) { return Ep(asio::ip::make_address(ip), port); }

std::optional<PathMessage> open_for(std::span<const std::uint8_t> d, const EndpointSecretKey& from,
                                    const EndpointSecretKey& to) {
  return open_path_message(d, from.public_key(), to.public_key().as_bytes());
}

// ---- Codec ----

TEST(PathMessage, RoundTripsEveryType) {
  auto a = EndpointSecretKey::generate();
  auto b = EndpointSecretKey::generate();
  std::vector<Ep> many;
  for (std::uint16_t i = 1; i <= 40; ++i) many.push_back(i % 2 ? ep("203.0.113.7", i) : ep("2001:db8::7", i));
  const std::vector<PathBody> bodies = {
      PingMsg{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      PongMsg{{9}, ep("198.51.100.1", 65535)},
      PongMsg{{}, ep("2001:db8::1", 1)},
      CallMeMaybeMsg{},
      CallMeMaybeMsg{{ep("10.0.0.1", 4000), ep("2001:db8::2", 4001)}},
  };
  for (const auto& body : bodies) {
    auto d = encode_path_message(a, b.public_key().as_bytes(), body);
    EXPECT_EQ(classify_datagram(d), DatagramKind::PathMessage);
    EXPECT_EQ(path_message_sender(d), a.public_key().as_bytes());
    auto m = open_for(d, a, b);
    ASSERT_TRUE(m.has_value()) << "type " << body.index();
    EXPECT_EQ(m->sender, a.public_key().as_bytes());
    EXPECT_EQ(m->body, body);
  }
  // A longer list is cut to what one message may carry.
  auto d = encode_path_message(a, b.public_key().as_bytes(), CallMeMaybeMsg{many});
  auto m = open_for(d, a, b);
  ASSERT_TRUE(m.has_value());
  auto got = std::get<CallMeMaybeMsg>(m->body).candidates;
  EXPECT_EQ(got, std::vector<Ep>(many.begin(), many.begin() + kMaxCallMeMaybe));
  // A pong is barely larger than the ping it answers: answering is no amplifier.
  auto ping = encode_path_message(a, b.public_key().as_bytes(), PingMsg{});
  auto pong = encode_path_message(b, a.public_key().as_bytes(), PongMsg{{}, ep("2001:db8::1", 1)});
  EXPECT_LE(pong.size(), ping.size() + 19);
}

// Signs `unsigned_part` the way the codec does, so that malformed bodies reach the parser.
std::vector<std::uint8_t> resign(const EndpointSecretKey& key, const EndpointSecretKey& to,
                                 std::vector<std::uint8_t> unsigned_part) {
  constexpr std::string_view context = "quillferry path message v1";
  std::vector<std::uint8_t> m(context.begin(), context.end());
  const auto& r = to.public_key().as_bytes();
  m.insert(m.end(), r.begin(), r.end());
  m.insert(m.end(), unsigned_part.begin(), unsigned_part.end());
  auto sig = key.sign(m);
  unsigned_part.insert(unsigned_part.end(), sig.as_bytes().begin(), sig.as_bytes().end());
  return unsigned_part;
}

TEST(PathMessage, RejectsHostileInput) {
  auto a = EndpointSecretKey::generate();
  auto b = EndpointSecretKey::generate();
  auto c = EndpointSecretKey::generate();
  const auto& bid = b.public_key().as_bytes();
  auto ping = encode_path_message(a, bid, PingMsg{{7}});
  auto pong = encode_path_message(a, bid, PongMsg{{7}, ep("198.51.100.1", 9)});
  auto cmm = encode_path_message(a, bid, CallMeMaybeMsg{{ep("198.51.100.1", 9)}});
  auto body = [](const std::vector<std::uint8_t>& d) { return std::vector<std::uint8_t>(d.begin(), d.end() - 64); };
  auto with = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t v) {
    d.at(at) = v;
    return d;
  };
  auto plus = [](std::vector<std::uint8_t> d, std::vector<std::uint8_t> more) {
    d.insert(d.end(), more.begin(), more.end());
    return d;
  };
  constexpr std::size_t kType = 7, kBody = 40;
  // 33 addresses where at most 32 may come.
  auto too_many = body(encode_path_message(a, bid, CallMeMaybeMsg{}));
  too_many.back() = 33;
  for (int i = 0; i < 33; ++i) too_many = plus(too_many, {4, 198, 51, 100, 1, 0, 9});
  // Signed by c but naming a as the sender.
  auto forged = encode_path_message(c, bid, PingMsg{{7}});
  std::copy(a.public_key().as_bytes().begin(), a.public_key().as_bytes().end(), forged.begin() + 8);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> d;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"magic only", {kPathMagic.begin(), kPathMagic.end()}},
      {"unknown type 0", resign(a, b, with(body(ping), kType, 0))},
      {"unknown type 4", resign(a, b, with(body(ping), kType, 4))},
      {"unknown type 255", resign(a, b, with(body(ping), kType, 255))},
      {"ping with a trailing byte", resign(a, b, plus(body(ping), {0}))},
      {"ping txid cut short", resign(a, b, std::vector<std::uint8_t>(ping.begin(), ping.begin() + kBody + 11))},
      {"pong without its address", resign(a, b, std::vector<std::uint8_t>(pong.begin(), pong.begin() + kBody + 12))},
      {"pong address family 5", resign(a, b, with(body(pong), kBody + 12, 5))},
      {"pong IPv6 family on IPv4 bytes", resign(a, b, with(body(pong), kBody + 12, 6))},
      {"pong port cut short", resign(a, b, std::vector<std::uint8_t>(pong.begin(), pong.end() - 65))},
      {"call-me-maybe count beyond its addresses", resign(a, b, with(body(cmm), kBody, 2))},
      {"call-me-maybe with 33 addresses", resign(a, b, too_many)},
      {"signed for another recipient", encode_path_message(a, c.public_key().as_bytes(), PingMsg{{7}})},
      {"signed by someone else", forged},
      {"signature damaged", with(ping, ping.size() - 1, ping.back() ^ 1)},
      {"body damaged", with(ping, kBody + 3, ping[kBody + 3] ^ 1)},
      {"magic damaged", with(ping, 1, 'q')},
  };
  for (const auto& k : cases) EXPECT_FALSE(open_for(k.d, a, b).has_value()) << k.name;
  // Every truncation of a valid message fails, whatever is cut.
  for (const auto* whole : {&ping, &pong, &cmm})
    for (std::size_t n = 0; n < whole->size(); ++n)
      EXPECT_FALSE(open_for(std::span(*whole).first(n), a, b).has_value()) << "cut to " << n;
  ASSERT_TRUE(open_for(ping, a, b).has_value());
}

// ---- Simulated network ----

// One endpoint: a path table, a socket address and optionally a NAT in front
// of it with an endpoint-independent mapping that lets in only replies from
// addresses the endpoint sent to.
struct Node {
  EndpointSecretKey key = EndpointSecretKey::generate();
  PathTable table{key};
  Ep inside;
  std::optional<Ep> nat;
  bool udp_blocked = false;
  std::set<Ep> nat_open;
  // Its UDP datagrams leave this long after the table hands them over (a busy
  // host), so relayed messages may overtake them.
  Ns udp_delay = 0;
  std::uint32_t index = 0;
  int udp_sent = 0, relay_sent = 0;

  Ep outside() const { return nat.value_or(inside); }
  KeyBytes id() const { return key.public_key().as_bytes(); }
  std::vector<Ep> candidates() const { return nat ? std::vector<Ep>{inside, *nat} : std::vector<Ep>{inside}; }
};

struct Sim {
  Ns now = 0;
  std::vector<Node*> nodes;
  bool link_down = false;
  Ns udp_latency = 20 * kMs;
  Ns relay_latency = 60 * kMs;
  // Sees every UDP datagram a node sends, with its translated source.
  std::function<void(const Node& from, const Ep& src, const Ep& to, const std::vector<std::uint8_t>&)> tap;
  std::map<Ep, int> to_strangers;

  struct Packet {
    Ns at;
    Node* to;
    Ep from;
    std::optional<KeyBytes> relayed_from;
    std::vector<std::uint8_t> d;
  };
  std::vector<Packet> air;
  std::vector<std::tuple<Ns, Node*, PathSend>> leaving;

  Node* by_outside(const Ep& a) {
    for (auto* n : nodes)
      if (n->outside() == a) return n;
    return nullptr;
  }
  Node* by_id(const KeyBytes& id) {
    for (auto* n : nodes)
      if (n->id() == id) return n;
    return nullptr;
  }

  void send(Node& a, PathSend s) {
    if (!s.to) {
      ++a.relay_sent;
      if (auto* b = by_id(s.peer)) air.push_back({now + relay_latency, b, {}, a.id(), std::move(s.datagram)});
      return;
    }
    if (a.udp_delay > 0) {
      leaving.emplace_back(now + a.udp_delay, &a, std::move(s));
      return;
    }
    leave(a, std::move(s));
  }

  void leave(Node& a, PathSend s) {
    ++a.udp_sent;
    if (a.udp_blocked || link_down) return;
    if (a.nat) a.nat_open.insert(*s.to);
    if (tap) tap(a, a.outside(), *s.to, s.datagram);
    if (auto* b = by_outside(*s.to)) air.push_back({now + udp_latency, b, a.outside(), std::nullopt, std::move(s.datagram)});
    else ++to_strangers[*s.to];
  }

  void deliver(Packet& p) {
    Node& b = *p.to;
    if (p.relayed_from) return b.table.on_relay_message(p.d, *p.relayed_from, now);
    if (b.udp_blocked || link_down) return;
    if (b.nat && !b.nat_open.count(p.from)) return;
    b.table.on_udp_message(p.d, p.from, now);
  }

  void step() {
    std::vector<Packet> due;
    for (auto it = air.begin(); it != air.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = air.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& p : due) deliver(p);
    for (auto it = leaving.begin(); it != leaving.end();) {
      if (std::get<0>(*it) <= now) {
        leave(*std::get<1>(*it), std::move(std::get<2>(*it)));
        it = leaving.erase(it);
      } else {
        ++it;
      }
    }
    for (auto* n : nodes)
      for (auto& s : n->table.poll(now)) send(*n, std::move(s));
    now += 5 * kMs;
  }
  void run_until(Ns t) {
    while (now < t) step();
  }
  // Runs until `done` holds or `limit` passes; answers whether it held.
  bool run_until(Ns limit, const std::function<bool()>& done) {
    while (now < limit && !done()) step();
    return done();
  }
};

// Two peers dialling each other with a relay: `a` knows `b`'s candidates,
// `b` was reached through the relay and knows nothing of `a` yet.
void connect_pair(Node& a, Node& b) {
  a.table.set_local_candidates(a.candidates());
  b.table.set_local_candidates(b.candidates());
  auto bc = b.candidates();
  a.index = a.table.for_dial(b.id(), bc, true);
  b.index = b.table.for_dial(a.id(), {}, true);
}

bool on_direct(const Node& n, const Node& peer, Ns now) {
  auto d = n.table.destinations(n.index, now);
  return !d.relay && d.direct == std::vector<Ep>{peer.outside()};
}
bool on_relay(const Node& n, Ns now) {
  auto d = n.table.destinations(n.index, now);
  return d.relay && d.direct.empty();
}

struct NatCase {
  const char* name;
  bool a_nat, b_nat;
};

TEST(PathPunch, EndpointIndependentNatsFindTheDirectPath) {
  for (auto c : {NatCase{"no NAT", false, false}, NatCase{"one NAT", true, false}, NatCase{"both NAT", true, true}}) {
    SCOPED_TRACE(c.name);
    Node a, b;
    a.inside = ep("10.0.0.1", 1000);
    b.inside = c.b_nat ? ep("10.0.1.1", 2000) : ep("203.0.113.2", 2000);
    if (c.a_nat) a.nat = ep("198.51.100.1", 40001);
    if (c.b_nat) b.nat = ep("203.0.113.1", 50002);
    if (!c.a_nat) a.inside = ep("198.51.100.9", 1000);
    Sim sim{.nodes = {&a, &b}};
    connect_pair(a, b);
    EXPECT_TRUE(on_relay(a, 0));
    EXPECT_TRUE(sim.run_until(5 * kSec, [&] { return on_direct(a, b, sim.now) && on_direct(b, a, sim.now); }));
    EXPECT_EQ(a.table.confirmed(a.index), b.outside());
    EXPECT_EQ(b.table.confirmed(b.index), a.outside());
    // Keep-alives hold it for as long as the peers stay connected.
    sim.run_until(sim.now + 60 * kSec);
    EXPECT_TRUE(on_direct(a, b, sim.now));
    EXPECT_TRUE(on_direct(b, a, sim.now));
  }
}

// The relay delivers the dialler's candidate list before the dialler's own
// pings have left, so the acceptor's first pings meet a closed NAT. The
// dialler's pings then reach the acceptor, which pings back at once: both
// sides come to the direct path without waiting for another round.
TEST(PathPunch, AcceptorFindsThePathWhenRelayedMessagesOvertakePings) {
  Node a, b;
  a.inside = ep("10.0.0.1", 1000);
  a.nat = ep("198.51.100.1", 40001);
  b.inside = ep("10.0.1.1", 2000);
  b.nat = ep("203.0.113.1", 50002);
  a.udp_delay = 30 * kMs;
  Sim sim{.nodes = {&a, &b}, .relay_latency = 1 * kMs};
  connect_pair(a, b);
  // A round's pings go before its candidate list.
  auto first = a.table.poll(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].to && first[1].to);
  EXPECT_FALSE(first.back().to.has_value());
  for (auto& s : first) sim.send(a, std::move(s));
  EXPECT_TRUE(sim.run_until(PathTable::kFirstRetry, [&] { return on_direct(a, b, sim.now) && on_direct(b, a, sim.now); }));
}

TEST(PathPunch, BlockedUdpStaysOnTheRelayAndBacksOff) {
  Node a, b;
  a.inside = ep("10.0.0.1", 1000);
  a.nat = ep("198.51.100.1", 40001);
  b.inside = ep("203.0.113.2", 2000);
  b.udp_blocked = true;
  Sim sim{.nodes = {&a, &b}};
  connect_pair(a, b);
  sim.run_until(120 * kSec);
  EXPECT_TRUE(on_relay(a, sim.now));
  EXPECT_TRUE(on_relay(b, sim.now));
  EXPECT_FALSE(a.table.confirmed(a.index).has_value());
  // Rounds at 0, 1, 3, 7, 15, 31, 61, 91 s, each a few pings and one
  // candidate list: without back-off it would be hundreds.
  EXPECT_LE(a.udp_sent, 40);
  EXPECT_LE(b.udp_sent, 60);
  EXPECT_LE(a.relay_sent, 10);
  EXPECT_GE(a.relay_sent, 5);
}

TEST(PathPunch, LostDirectPathFallsBackToTheRelayAndRecovers) {
  Node a, b;
  a.inside = ep("10.0.0.1", 1000);
  a.nat = ep("198.51.100.1", 40001);
  b.inside = ep("10.0.1.1", 2000);
  b.nat = ep("203.0.113.1", 50002);
  Sim sim{.nodes = {&a, &b}};
  connect_pair(a, b);
  ASSERT_TRUE(sim.run_until(5 * kSec, [&] { return on_direct(a, b, sim.now) && on_direct(b, a, sim.now); }));

  sim.link_down = true;
  const Ns cut = sim.now;
  // Packets of the connection still arriving over the relay do not keep the direct path.
  sim.run_until(cut + PathTable::kPathTimeout - 2 * PathTable::kKeepAlive);
  EXPECT_TRUE(on_direct(a, b, sim.now)) << "gave up before the timeout";
  sim.run_until(cut + PathTable::kPathTimeout + 200 * kMs);
  EXPECT_TRUE(on_relay(a, sim.now));
  EXPECT_TRUE(on_relay(b, sim.now));
  EXPECT_FALSE(a.table.confirmed(a.index).has_value());

  sim.run_until(sim.now + 10 * kSec);
  sim.link_down = false;
  EXPECT_TRUE(sim.run_until(sim.now + PathTable::kMaxRetry + 2 * kSec,
                            [&] { return on_direct(a, b, sim.now) && on_direct(b, a, sim.now); }));
}

TEST(PathPunch, QuicTrafficOnTheConfirmedPathKeepsItAlive) {
  Node a, b;
  a.inside = ep("198.51.100.9", 1000);
  b.inside = ep("203.0.113.2", 2000);
  Sim sim{.nodes = {&a, &b}};
  connect_pair(a, b);
  ASSERT_TRUE(sim.run_until(5 * kSec, [&] { return on_direct(a, b, sim.now); }));
  // Pongs stop (say the peer's answers are lost) but its packets keep coming.
  b.udp_blocked = true;
  for (Ns end = sim.now + 20 * kSec; sim.now < end;) {
    a.table.on_receive(a.index, b.outside(), sim.now);
    sim.step();
  }
  EXPECT_TRUE(on_direct(a, b, sim.now));
  // A packet from another address counts for nothing.
  for (Ns end = sim.now + 10 * kSec; sim.now < end;) {
    a.table.on_receive(a.index, ep("192.0.2.66", 6666), sim.now);
    sim.step();
  }
  EXPECT_TRUE(on_relay(a, sim.now));
}

// Someone at a third address replays what it overheard, or forges messages
// in the peer's name: the confirmed path stays where the peer is.
TEST(PathPunch, ReplayedOrForgedMessagesDoNotMoveThePath) {
  Node a, b;
  a.inside = ep("198.51.100.9", 1000);
  b.inside = ep("203.0.113.2", 2000);
  const Ep stranger = ep("192.0.2.66", 6666);
  Sim sim{.nodes = {&a, &b}};
  std::vector<std::vector<std::uint8_t>> overheard;
  // The stranger races each datagram b sends to a with a copy from its own address.
  sim.tap = [&](const Node& from, const Ep&, const Ep& to, const std::vector<std::uint8_t>& d) {
    if (&from != &b || to != a.outside()) return;
    overheard.push_back(d);
    a.table.on_udp_message(d, stranger, sim.now);
  };
  connect_pair(a, b);
  sim.run_until(3 * kSec);
  ASSERT_GT(overheard.size(), 2u);
  EXPECT_EQ(a.table.confirmed(a.index), b.outside());
  EXPECT_TRUE(on_direct(a, b, sim.now));
  sim.tap = nullptr;

  // Forged in b's name: nothing is answered and nothing changes.
  auto c = EndpointSecretKey::generate();
  const KeyBytes bid = b.id();
  auto forged = encode_path_message(c, a.id(), PingMsg{{1}});
  std::copy(bid.begin(), bid.end(), forged.begin() + 8);
  auto forged_pong = encode_path_message(c, a.id(), PongMsg{{1}, stranger});
  std::copy(bid.begin(), bid.end(), forged_pong.begin() + 8);
  auto strangers_own = encode_path_message(c, a.id(), PingMsg{{2}});
  for (const auto* d : {&forged, &forged_pong, &strangers_own}) a.table.on_udp_message(*d, stranger, sim.now);
  for (const auto& s : a.table.poll(sim.now)) {
    auto m = open_for(s.datagram, a.key, b.key);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(std::holds_alternative<PongMsg>(m->body) && s.to == stranger) << "answered a forgery";
  }

  // Replays of b's genuine messages, again and again; packets too.
  for (Ns end = sim.now + 30 * kSec; sim.now < end;) {
    for (const auto& d : overheard) a.table.on_udp_message(d, stranger, sim.now);
    a.table.on_receive(a.index, stranger, sim.now);
    sim.step();
    ASSERT_TRUE(on_direct(a, b, sim.now) && on_direct(b, a, sim.now)) << "at " << sim.now / kMs << " ms";
  }
  EXPECT_EQ(a.table.confirmed(a.index), b.outside());
}

// Pongs answer pings only at the pings' own source, and at a bounded rate
// whatever arrives; pings toward any address are bounded the same way.
TEST(PathPunch, AnswersAndProbesAreRateLimited) {
  Node a, b;
  a.inside = ep("198.51.100.9", 1000);
  b.inside = ep("203.0.113.2", 2000);
  connect_pair(a, b);
  std::vector<std::vector<std::uint8_t>> pings;
  for (int i = 0; i < 1000; ++i)
    pings.push_back(encode_path_message(b.key, a.id(), PingMsg{{static_cast<std::uint8_t>(i), 1}}));
  Ns now = 1 * kSec;
  for (const auto& p : pings) a.table.on_udp_message(p, b.outside(), now);
  int pongs = 0;
  for (const auto& s : a.table.poll(now)) {
    auto m = open_for(s.datagram, a.key, b.key);
    ASSERT_TRUE(m.has_value());
    if (std::holds_alternative<PongMsg>(m->body)) {
      ++pongs;
      EXPECT_EQ(s.to, b.outside());
      EXPECT_EQ(std::get<PongMsg>(m->body).observed, b.outside());
    }
  }
  EXPECT_LE(pongs, static_cast<int>(PathTable::kPongBurst));
  EXPECT_GT(pongs, 0);

  // A candidate list naming 32 addresses, sent again and again.
  std::vector<Ep> victims;
  for (std::uint16_t i = 1; i <= 32; ++i) victims.push_back(ep("192.0.2.1", i));
  auto cmm = encode_path_message(b.key, a.id(), CallMeMaybeMsg{victims});
  int sent = 0;
  for (Ns t = now; t < now + 10 * kSec; t += 10 * kMs) {
    a.table.on_relay_message(cmm, b.id(), t);
    sent += static_cast<int>(a.table.poll(t).size());
  }
  EXPECT_LE(sent, static_cast<int>(PathTable::kPingBurst + 11 * PathTable::kPingRate + 20));
  // Only through the relay, and only from the peer the relay names.
  const Ns later = now + 20 * kSec;
  (void)a.table.poll(later);
  a.table.on_relay_message(cmm, a.id(), later);
  a.table.on_udp_message(cmm, b.outside(), later);
  EXPECT_EQ(a.table.poll(later).size(), 0u);
}

// Without a relay, packets go to every candidate until a pong confirms one;
// the acceptor starts probing once the handshake named the dialler.
TEST(PathPunch, WithoutRelayFanOutUntilConfirmed) {
  Node a, b;
  a.inside = ep("198.51.100.9", 1000);
  b.inside = ep("203.0.113.2", 2000);
  Sim sim{.nodes = {&a, &b}};
  std::vector<Ep> b_addrs;
  for (std::uint16_t i = 1; i <= 11; ++i) b_addrs.push_back(ep("192.0.2.9", i));
  b_addrs.push_back(b.outside());
  a.index = a.table.for_dial(b.id(), b_addrs, false);
  auto fan = a.table.destinations(a.index, 0);
  EXPECT_FALSE(fan.relay);
  EXPECT_EQ(fan.direct, std::vector<Ep>(b_addrs.begin(), b_addrs.begin() + PathTable::kMaxFanOut));
  b.index = b.table.for_incoming(a.outside());
  EXPECT_EQ(b.table.destinations(b.index, 0).direct, std::vector<Ep>{a.outside()});
  sim.step();
  b.table.learn_id(b.index, a.id());
  EXPECT_TRUE(sim.run_until(3 * kSec, [&] { return on_direct(a, b, sim.now) && on_direct(b, a, sim.now); }));
  EXPECT_EQ(a.relay_sent + b.relay_sent, 0);
}

// A second path is taken only when its round trip is clearly shorter.
TEST(PathPunch, SwitchesOnlyToAClearlyFasterPath) {
  auto a_key = EndpointSecretKey::generate();
  auto b_key = EndpointSecretKey::generate();
  PathTable a(a_key);
  const Ep slow = ep("198.51.100.2", 1), fast = ep("2001:db8::2", 1);
  const std::vector<Ep> both = {slow, fast};
  auto ix = a.for_dial(b_key.public_key().as_bytes(), both, false);
  // b answers each ping after the round trip `rtt_of` gives for its address.
  auto answer = [&](Ns now, const std::map<Ep, Ns>& rtt_of) {
    std::vector<std::pair<Ns, PathSend>> queue;
    for (auto& s : a.poll(now)) queue.emplace_back(now + rtt_of.at(*s.to), std::move(s));
    std::sort(queue.begin(), queue.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [at, s] : queue) {
      auto m = open_for(s.datagram, a_key, b_key);
      ASSERT_TRUE(m.has_value());
      auto txid = std::get<PingMsg>(m->body).txid;
      a.on_udp_message(encode_path_message(b_key, a_key.public_key().as_bytes(), PongMsg{txid, *s.to}), *s.to, at);
    }
  };
  answer(0, {{slow, 30 * kMs}, {fast, 40 * kMs}});
  EXPECT_EQ(a.confirmed(ix), slow);
  // Slightly faster does not move it; clearly faster does.
  a.set_local_candidates({ep("198.51.100.1", 5)});
  answer(1 * kSec, {{slow, 30 * kMs}, {fast, 25 * kMs}});
  EXPECT_EQ(a.confirmed(ix), slow);
  a.set_local_candidates({ep("198.51.100.1", 6)});
  answer(2 * kSec, {{slow, 30 * kMs}, {fast, 5 * kMs}});
  EXPECT_EQ(a.confirmed(ix), fast);
}

}  // namespace
}  // namespace qf::p2p::detail
