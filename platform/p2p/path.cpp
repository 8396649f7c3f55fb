#include "platform/p2p/path.hpp"

#include <algorithm>

#include "platform/p2p/relay_proto.hpp"

namespace qf::p2p::detail {

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() >= relay::kProbeMagic.size() &&
      std::equal(relay::kProbeMagic.begin(), relay::kProbeMagic.end(), datagram.begin()))
    return DatagramKind::AddressProbe;
  // The shortest QUIC packet has a header byte, a connection id and a sample for header protection.
  if (datagram.size() < 21) return DatagramKind::Junk;
  if (std::equal(kPathMagic.begin(), kPathMagic.end(), datagram.begin())) return DatagramKind::PathMessage;
  return DatagramKind::Quic;
}

std::uint32_t PathTable::for_dial(const KeyBytes& id, std::span<const asio::ip::udp::endpoint> direct) {
  std::uint32_t index = 0;
  for (auto& [i, p] : peers_)
    if (p.id && *p.id == id) index = i;
  if (index == 0) {
    index = next_index_++;
    peers_[index].id = id;
  }
  Peer& p = peers_[index];
  ++p.users;
  for (const auto& a : direct)
    if (std::find(p.candidates.begin(), p.candidates.end(), a) == p.candidates.end())
      p.candidates.push_back(a);
  return index;
}

std::uint32_t PathTable::for_incoming(const asio::ip::udp::endpoint& from) {
  for (auto& [i, p] : peers_) {
    if (p.confirmed == from) {
      ++p.users;
      return i;
    }
  }
  std::uint32_t index = next_index_++;
  Peer& p = peers_[index];
  p.users = 1;
  p.candidates.push_back(from);
  p.confirmed = from;
  return index;
}

void PathTable::learn_id(std::uint32_t index, const KeyBytes& id) {
  auto it = peers_.find(index);
  if (it != peers_.end()) it->second.id = id;
}

void PathTable::on_receive(std::uint32_t index, const asio::ip::udp::endpoint& from, std::uint64_t now_ns) {
  auto it = peers_.find(index);
  if (it == peers_.end()) return;
  Peer& p = it->second;
  p.confirmed = from;
  p.last_rx_ns = std::max(p.last_rx_ns, now_ns);
  if (std::find(p.candidates.begin(), p.candidates.end(), from) == p.candidates.end())
    p.candidates.push_back(from);
}

std::vector<asio::ip::udp::endpoint> PathTable::destinations(std::uint32_t index) const {
  auto it = peers_.find(index);
  if (it == peers_.end()) return {};
  const Peer& p = it->second;
  if (p.confirmed) return {*p.confirmed};
  std::vector<asio::ip::udp::endpoint> out(
      p.candidates.begin(), p.candidates.begin() + static_cast<std::ptrdiff_t>(std::min(p.candidates.size(), kMaxFanOut)));
  return out;
}

void PathTable::forget(std::uint32_t index) {
  auto it = peers_.find(index);
  if (it != peers_.end() && --it->second.users <= 0) peers_.erase(it);
}

}  // namespace qf::p2p::detail
