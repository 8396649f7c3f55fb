#include "platform/p2p/path.hpp"

#include <algorithm>

#include <sodium.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/p2p/addr.hpp"

#include "platform/p2p/relay_proto.hpp"

namespace qf::p2p::detail {
namespace {

constexpr const char* kTarget = "quillferry_p2p::path";

std::string short_id(const std::optional<KeyBytes>& id) {
  if (!id) return "?";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", (*id)[0], (*id)[1], (*id)[2], (*id)[3], (*id)[4]);
}

// Addresses worth sending to; IPv4-mapped IPv6 addresses become plain IPv4,
// because each family has a socket of its own.
std::optional<asio::ip::udp::endpoint> usable(asio::ip::udp::endpoint a) {
  auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    a = asio::ip::udp::endpoint(ip, a.port());
  }
  if (a.port() == 0 || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) return std::nullopt;
  return a;
}

// Time since `then`; zero when the clock has not got there.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() >= relay::kProbeMagic.size() &&
      std::equal(relay::kProbeMagic.begin(), relay::kProbeMagic.end(), datagram.begin()))
    return DatagramKind::AddressProbe;
  // The shortest QUIC packet has a header byte, a connection id and a sample for header protection.
  if (datagram.size() < 21) return DatagramKind::Junk;
  if (std::equal(kPathMagic.begin(), kPathMagic.end(), datagram.begin())) return DatagramKind::PathMessage;
  return DatagramKind::Quic;
}

bool PathTable::Bucket::take(Ns now, double rate, double burst) {
  if (now > at) {
    tokens = std::min(burst, tokens + static_cast<double>(now - at) * rate / 1e9);
    at = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

PathTable::PathTable(const EndpointSecretKey& key) : key_(key), self_(key.public_key().as_bytes()) {}

PathTable::Peer* PathTable::by_id(const KeyBytes& id) {
  for (auto& p : peers_)
    if (p->id == id) return p.get();
  return nullptr;
}

std::uint32_t PathTable::add_slot(Peer& p) {
  for (auto& [i, s] : slots_) {
    if (s.peer == &p) {
      ++s.users;
      return i;
    }
  }
  std::uint32_t index = next_index_++;
  slots_[index] = Slot{&p, 1};
  ++p.slots;
  return index;
}

void PathTable::set_id(Peer& p, const KeyBytes& id) {
  p.id = id;
  // A key that is no valid point can sign nothing we accept: such a peer is never pinged.
  if (auto k = PublicKey::from_bytes(id)) p.key = *k;
  p.round_due = true;
}

std::uint32_t PathTable::for_dial(const KeyBytes& id, std::span<const asio::ip::udp::endpoint> direct, bool relay) {
  Peer* p = by_id(id);
  if (p == nullptr) {
    peers_.push_back(std::make_unique<Peer>());
    p = peers_.back().get();
    set_id(*p, id);
  }
  p->relay = p->relay || relay;
  bool fresh = false;
  for (const auto& a : direct) fresh = add_candidate(*p, a) || fresh;
  if (fresh && !p->direct) p->round_due = true;
  return add_slot(*p);
}

std::uint32_t PathTable::for_incoming(const asio::ip::udp::endpoint& from) {
  for (auto& p : peers_)
    if (p->direct && p->direct->addr == from) return add_slot(*p);
  peers_.push_back(std::make_unique<Peer>());
  Peer& p = *peers_.back();
  add_candidate(p, from);
  return add_slot(p);
}

void PathTable::learn_id(std::uint32_t index, const KeyBytes& id) {
  auto it = slots_.find(index);
  if (it == slots_.end()) return;
  Peer& p = *it->second.peer;
  if (p.id) return;
  Peer* known = by_id(id);
  if (known == nullptr) {
    set_id(p, id);
    return;
  }
  // The peer is known already (we dial it too): one state per peer.
  bool fresh = false;
  for (const auto& c : p.candidates) fresh = add_candidate(*known, c.addr) || fresh;
  if (fresh && !known->direct) known->round_due = true;
  int users = it->second.users;
  drop_peer_slot(p);
  it->second = Slot{known, users};
  ++known->slots;
}

void PathTable::drop_peer_slot(Peer& p) {
  if (--p.slots > 0) return;
  std::erase_if(peers_, [&](const auto& x) { return x.get() == &p; });
}

void PathTable::set_local_candidates(std::vector<asio::ip::udp::endpoint> mine) {
  if (mine.size() > kMaxCallMeMaybe) mine.resize(kMaxCallMeMaybe);
  if (mine == local_) return;
  local_ = std::move(mine);
  for (auto& p : peers_) p->round_due = true;
}

bool PathTable::add_candidate(Peer& p, asio::ip::udp::endpoint addr) {
  auto a = usable(addr);
  if (!a) return false;
  for (const auto& c : p.candidates)
    if (c.addr == *a) return false;
  if (p.candidates.size() >= kMaxCandidates) {
    auto victim = std::find_if(p.candidates.begin(), p.candidates.end(),
                               [&](const Candidate& c) { return !p.direct || c.addr != p.direct->addr; });
    p.candidates.erase(victim);
  }
  p.candidates.push_back(Candidate{*a, std::nullopt});
  return true;
}

void PathTable::send_ping(Peer& p, const asio::ip::udp::endpoint& to, Ns now) {
  if (!p.key || !p.pings.take(now, kPingRate, kPingBurst)) return;
  if (p.outstanding.size() >= kMaxOutstanding) p.outstanding.erase(p.outstanding.begin());
  PingMsg ping;
  randombytes_buf(ping.txid.data(), ping.txid.size());
  p.outstanding.push_back(Outstanding{ping.txid, to, now});
  for (auto& c : p.candidates)
    if (c.addr == to) c.pinged = now;
  outbox_.push_back(PathSend{*p.id, to, encode_path_message(key_, *p.id, ping)});
}

void PathTable::round(Peer& p, Ns now) {
  p.round_due = false;
  std::vector<asio::ip::udp::endpoint> due;
  for (const auto& c : p.candidates)
    if (!c.pinged || since(now, *c.pinged) >= kMinPingGap) due.push_back(c.addr);
  for (const auto& a : due) send_ping(p, a, now);
  // Our pings leave first: the pings the candidate list calls for must find our NAT open.
  if (p.relay) outbox_.push_back(PathSend{*p.id, std::nullopt, encode_path_message(key_, *p.id, CallMeMaybeMsg{local_})});
  if (!p.direct) {
    p.next_round = now + p.retry;
    p.retry = std::min(p.retry * 2, kMaxRetry);
  }
}

void PathTable::confirm(Peer& p, const asio::ip::udp::endpoint& addr, Ns rtt, Ns now) {
  add_candidate(p, addr);
  if (p.direct && p.direct->addr == addr) {
    p.direct->rtt = (3 * p.direct->rtt + rtt) / 4;
    p.direct->heard = now;
    return;
  }
  if (p.direct) {
    // Flapping between two working paths costs more than a slightly longer round trip.
    Ns cur = p.direct->rtt;
    if (!(rtt * 4 < cur * 3 && cur - rtt >= kSwitchMargin)) return;
  }
  QF_DEBUG(kTarget, "direct path confirmed", qf::log::kv("peer", short_id(p.id)),
           qf::log::kv("addr", socket_address_text(addr)), qf::log::kv("rtt_us", rtt / 1000));
  p.direct = Direct{addr, rtt, now, now};
  p.retry = kFirstRetry;
}

void PathTable::on_receive(std::uint32_t index, const asio::ip::udp::endpoint& from, Ns now) {
  auto it = slots_.find(index);
  if (it == slots_.end()) return;
  Peer& p = *it->second.peer;
  if (p.direct && p.direct->addr == from) p.direct->heard = std::max(p.direct->heard, now);
}

void PathTable::on_udp_message(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from,
                               Ns now) {
  auto msg = parse_path_message(datagram);
  if (!msg) return;
  Peer* p = by_id(msg->sender);
  if (p == nullptr || !p->key) return;
  // What can be refused without checking the signature is refused first: replays cost little.
  const Outstanding* answers = nullptr;
  if (const auto* ping = std::get_if<PingMsg>(&msg->body)) {
    // Each ping is answered once per source: replaying it gets nothing more.
    if (std::find(p->answered.begin(), p->answered.end(), std::make_pair(ping->txid, from)) != p->answered.end())
      return;
  } else if (const auto* pong = std::get_if<PongMsg>(&msg->body)) {
    for (const auto& o : p->outstanding)
      if (o.txid == pong->txid && o.to == from && since(now, o.sent) < kPingExpiry) answers = &o;
    if (answers == nullptr) return;
  } else {
    // CallMeMaybe counts only through the relay, which vouches for the sender.
    return;
  }
  if (!verify_path_message(datagram, *p->key, self_)) return;
  if (const auto* ping = std::get_if<PingMsg>(&msg->body)) {
    if (p->answered.size() >= kMaxOutstanding) p->answered.erase(p->answered.begin());
    p->answered.emplace_back(ping->txid, from);
    // The answer goes only to where the ping came from and is barely larger than it.
    if (p->pongs.take(now, kPongRate, kPongBurst))
      outbox_.push_back(PathSend{*p->id, from, encode_path_message(key_, *p->id, PongMsg{ping->txid, from})});
    // The source is the peer's NAT mapping toward us: worth a ping of our own,
    // unless it is our path already or was probed a moment ago. The first ping
    // heard from it is answered with one in any case: a ping of ours sent a
    // moment ago may have met the peer's NAT before this ping opened it.
    add_candidate(*p, from);
    if (!(p->direct && p->direct->addr == from)) {
      auto c = std::find_if(p->candidates.begin(), p->candidates.end(), [&](const Candidate& x) { return x.addr == from; });
      if (c != p->candidates.end()) {
        bool first = !std::exchange(c->heard, true);
        if (first || !c->pinged || since(now, *c->pinged) >= kMinPingGap) send_ping(*p, from, now);
      }
    }
  } else {
    Ns rtt = since(now, answers->sent);
    p->outstanding.erase(p->outstanding.begin() + (answers - p->outstanding.data()));
    confirm(*p, from, rtt, now);
  }
}

void PathTable::on_relay_message(std::span<const std::uint8_t> datagram, const KeyBytes& from, Ns now) {
  auto sender = path_message_sender(datagram);
  if (!sender || *sender != from) return;
  Peer* p = by_id(from);
  if (p == nullptr || !p->key) return;
  auto msg = open_path_message(datagram, *p->key, self_);
  if (!msg) return;
  const auto* cmm = std::get_if<CallMeMaybeMsg>(&msg->body);
  if (cmm == nullptr) return;
  // The peer is pinging us right now: our pings open our NAT toward it.
  for (const auto& c : cmm->candidates) {
    auto a = usable(c);
    if (!a) continue;
    add_candidate(*p, *a);
    send_ping(*p, *a, now);
  }
}

std::vector<PathSend> PathTable::poll(Ns now) {
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (!p.key) continue;
    std::erase_if(p.outstanding, [&](const Outstanding& o) { return since(now, o.sent) >= kPingExpiry; });
    if (p.direct) {
      if (since(now, p.direct->heard) > kPathTimeout) {
        // Back to the relay (or to every candidate), and look for a direct path again.
        QF_DEBUG(kTarget, "direct path lost", qf::log::kv("peer", short_id(p.id)),
                 qf::log::kv("addr", socket_address_text(p.direct->addr)));
        p.direct.reset();
        p.retry = kFirstRetry;
        p.round_due = true;
      } else if (since(now, p.direct->pinged) >= kKeepAlive) {
        p.direct->pinged = now;
        send_ping(p, p.direct->addr, now);
      }
    }
    if (p.round_due || (!p.direct && now >= p.next_round)) round(p, now);
  }
  return std::exchange(outbox_, {});
}

PathTable::Ns PathTable::next_wakeup() const {
  if (!outbox_.empty()) return 0;
  Ns at = UINT64_MAX;
  for (const auto& pp : peers_) {
    const Peer& p = *pp;
    if (!p.key) continue;
    if (p.round_due) return 0;
    if (p.direct) {
      at = std::min({at, p.direct->heard + kPathTimeout + 1, p.direct->pinged + kKeepAlive});
    } else {
      at = std::min(at, p.next_round);
    }
  }
  return at;
}

PathDestinations PathTable::destinations(std::uint32_t index, Ns now) const {
  auto it = slots_.find(index);
  if (it == slots_.end()) return {};
  const Peer& p = *it->second.peer;
  if (p.direct && since(now, p.direct->heard) <= kPathTimeout) return {{p.direct->addr}, false};
  if (p.relay) return {{}, true};
  PathDestinations out;
  for (std::size_t i = 0; i < p.candidates.size() && i < kMaxFanOut; ++i) out.direct.push_back(p.candidates[i].addr);
  return out;
}

std::optional<KeyBytes> PathTable::id(std::uint32_t index) const {
  auto it = slots_.find(index);
  if (it == slots_.end()) return std::nullopt;
  return it->second.peer->id;
}

std::optional<asio::ip::udp::endpoint> PathTable::confirmed(std::uint32_t index) const {
  auto it = slots_.find(index);
  if (it == slots_.end() || !it->second.peer->direct) return std::nullopt;
  return it->second.peer->direct->addr;
}

void PathTable::forget(std::uint32_t index) {
  auto it = slots_.find(index);
  if (it == slots_.end() || --it->second.users > 0) return;
  Peer& p = *it->second.peer;
  slots_.erase(it);
  drop_peer_slot(p);
}

}  // namespace qf::p2p::detail
