/*
 * Works out the addresses a peer can reach this endpoint at and publishes them. refresh_addr
 * rebuilds the whole list from the sockets' own addresses, the port mapper's external address and
 * the addresses a relay reported. It runs again on the rescan timer, when the mapper reports, and
 * when a probe answer brings a new address. Probes go out to the home relay and are matched to
 * their answers by transaction id through probe_, while the published list is guarded by
 * published_.mu.
 */
#include "platform/p2p/endpoint_core.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "platform/log/log.hpp"

namespace qf::p2p::detail {
namespace {

// The host's addresses of one family, for a socket bound to the wildcard address.
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the null test must come before sa_family
    // is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      // Link-local addresses need a scope the peer cannot know.
      if (a.is_link_local()) continue;
      out.emplace_back(a);
    }
  }
  freeifaddrs(list);
  // unique removes only neighbouring duplicates, so the sort has to come first. It also gives a
  // fixed order, so the system listing the same addresses differently doesn't look like a change
  // in refresh_addr.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Rebuilds the list from scratch, so an address that has left the interfaces drops out by itself.
// Candidates and paths are updated on every call, but the log line and the notifications follow
// only when the published list differs.
void EndpointCore::refresh_addr() {
  std::vector<asio::ip::udp::endpoint> bound, reachable;
  for (auto& s : sockets_) {
    asio::error_code ec;
    auto local = s->sock->local_endpoint(ec);
    if (ec) continue;
    bound.push_back(local);
    if (local.address().is_unspecified()) {
      for (const auto& a : interface_addresses(s->v6)) reachable.emplace_back(a, local.port());
    } else {
      reachable.push_back(local);
    }
  }
  if (mapped_ && std::find(reachable.begin(), reachable.end(), *mapped_) == reachable.end())
    reachable.push_back(*mapped_);
  // Addresses a relay saw us at, behind a NAT, come after our own.
  for (const auto& a : probe_.discovered)
    if (std::find(reachable.begin(), reachable.end(), a) == reachable.end()) reachable.push_back(a);
  paths_.set_local_candidates(reachable);
  schedule_paths();
  bool changed = false;
  {
    std::lock_guard lock(published_.mu);
    published_.bound = bound;
    // The comparison depends on order as well as content, so the same addresses in another order
    // count as a change.
    if (published_.addr.direct_addresses != reachable) {
      published_.addr.direct_addresses = reachable;
      changed = true;
    }
  }
  // The change is acted on after the lock's block has ended, so the notifications don't run with
  // published_.mu held.
  if (changed) {
    QF_DEBUG(kTarget, "endpoint address changed", qf::log::kv("addr", addr().debug_text()));
    poll_ops(endpoint_ops_);
    addr_published();
  }
}

// Each wait fires once, so the handler arms the next one after refreshing. Cancelling the timer or
// setting shut_ ends the chain.
void EndpointCore::schedule_rescan() {
  if (!rescan_) rescan_ = std::make_unique<asio::steady_timer>(ctx);
  rescan_->expires_after(kAddrRescan);
  rescan_->async_wait([this](asio::error_code ec) {
    if (ec || shut_) return;
    refresh_addr();
    schedule_rescan();
  });
}

void EndpointCore::start_port_mapping() {
  for (auto& s : sockets_) {
    if (s->v6) continue;
    asio::error_code ec;
    auto local = s->sock->local_endpoint(ec);
    auto config = ec ? std::nullopt : port_mapping_for(config_.port_mapping, local);
    if (!config) return;
    // The mapper's thread reports from outside; the address is updated on this one.
    std::weak_ptr<EndpointCore> weak = weak_from_this();
    // The callback holds a weak pointer because the endpoint owns the mapper; a shared one would
    // form a cycle that keeps both alive. An empty external address clears mapped_, and the
    // refresh then drops the old mapping from the list.
    mapper_ = std::make_unique<PortMapper>(*config, [weak](std::optional<asio::ip::udp::endpoint> external) {
      if (auto self = weak.lock()) {
        self->post([core = self.get(), external] {
          if (core->shut_) return;
          core->mapped_ = external;
          core->refresh_addr();
        });
      }
    });
  }
}

// Asks the home relay's UDP service, from every socket, which address it sees.
void EndpointCore::probe_home_relay(RelayNode node) {
  auto url = relay::parse_relay_url(node.url);
  if (!url.ok()) return;
  // A port of 0 in the node means the default probe port.
  const std::uint16_t port = node.quic_port != 0 ? node.quic_port : relay::kDefaultProbePort;
  if (!probe_.resolver) probe_.resolver = std::make_unique<asio::ip::udp::resolver>(ctx);
  probe_.resolver->async_resolve(
      url->host, std::to_string(port),
      [this, node](asio::error_code ec, asio::ip::udp::resolver::results_type results) {
        auto* relays = relay_.links.get();
        // The home relay may have changed while the name resolved.
        if (ec || shut_ || relays == nullptr || !relays->home() || relays->home()->url != node.url) return;
        if (results.empty()) return;
        // The first resolved address is remembered, since on_probe_response accepts answers from
        // this address and port only.
        probe_.target = results.begin()->endpoint();
        send_probes(*probe_.target);
        if (!probe_.timer) probe_.timer = std::make_unique<asio::steady_timer>(ctx);
        // Setting the expiry cancels a wait still pending on this timer, and its handler then
        // returns on the error, so overlapping calls don't leave two probe chains running.
        probe_.timer->expires_after(kProbeEvery);
        probe_.timer->async_wait([this, node](asio::error_code tec) {
          if (tec || shut_) return;
          // Probing repeats, with the name resolved afresh, only while this node is still the home
          // relay.
          if (relay_.links && relay_.links->home() && relay_.links->home()->url == node.url) probe_home_relay(node);
        });
      });
}

void EndpointCore::send_probes(const asio::ip::udp::endpoint& target) {
  for (auto& s : sockets_) {
    // A socket can send only to its own address family, so an IPv4 target is probed from the IPv4
    // sockets alone.
    if (s->v6 != target.address().is_v6()) continue;
    relay::ProbeTxId txid;
    randombytes_buf(txid.data(), txid.size());
    // At most 16 probes are remembered. The oldest is forgotten first, and a late answer to it is
    // then ignored.
    if (probe_.pending.size() >= 16) probe_.pending.erase(probe_.pending.begin());
    probe_.pending.push_back(txid);
    auto request = relay::encode_probe_request(txid);
    asio::error_code ec;
    s->sock->send_to(asio::buffer(request), target, 0, ec);
    if (ec) QF_DEBUG(kTarget, "address probe not sent", qf::log::kv("error", ec.message()));
  }
}

// Takes an answer only from the probed address and with a pending transaction id. The id is
// removed on its first match, so a repeated answer is dropped.
void EndpointCore::on_probe_response(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from) {
  if (!probe_.target || from != *probe_.target) return;
  auto response = relay::parse_probe_response(d);
  if (!response) return;
  auto it = std::find(probe_.pending.begin(), probe_.pending.end(), response->txid);
  if (it == probe_.pending.end()) return;
  probe_.pending.erase(it);
  const auto& seen = response->observed;
  QF_DEBUG(kTarget, "address probe answered", qf::log::kv("addr", socket_address_text(seen)));
  {
    std::lock_guard lock(published_.mu);
    auto& known = published_.addr.direct_addresses;
    // An address already published or bound adds nothing. The lock's block ends before
    // refresh_addr is called below, because that takes the same mutex.
    if (std::find(known.begin(), known.end(), seen) != known.end()) return;
    if (std::find(published_.bound.begin(), published_.bound.end(), seen) != published_.bound.end()) return;
  }
  if (std::find(probe_.discovered.begin(), probe_.discovered.end(), seen) != probe_.discovered.end()) return;
  QF_INFO(kTarget, "the relay sees this endpoint at another address",
          qf::log::kv("addr", socket_address_text(seen)));
  probe_.discovered.push_back(seen);
  refresh_addr();
}

}  // namespace qf::p2p::detail
