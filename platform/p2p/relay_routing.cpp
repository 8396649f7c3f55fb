/*
 * Connects the endpoint to its relays: it takes in datagrams that arrive through them, picks a
 * relay for outgoing ones and publishes the current home relay. Incoming datagrams go through
 * handle_datagram at once, while the connections they touched are served later in one posted pass.
 * Outgoing lookups prefer a route recorded in relay_.routes and fall back to the home relay.
 */
#include "platform/p2p/endpoint_core.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace qf::p2p::detail {

void EndpointCore::start_relays() {
  if (config_.relay_mode.is_disabled()) return;
  auto map = config_.relay_mode.relays();
  RelayLinks::Callbacks cb;
  cb.on_datagram = [this](const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d) {
    on_relay_datagram(url, from, d);
  };
  cb.on_home = [this](const std::optional<RelayNode>& home) { on_home_relay(home); };
  // Even without relays of our own, peers homed at a relay are reached through it.
  relay_.links = std::make_unique<RelayLinks>(ctx.get_executor(), config_.secret_key, std::move(map), std::move(cb));
  relay_.links->start();
}

void EndpointCore::on_relay_datagram(const std::string& url, const EndpointId& from, std::span<const std::uint8_t> d) {
  if (shut_) return;
  // source points at this local origin, so it is valid only during the handle_datagram call.
  RelayOrigin origin{url, from};
  DatagramSource source{{}, &origin};
  std::vector<ConnEntry*> touched;
  handle_datagram(d, source, touched);
  // Keys, not entries: a connection may end before the pass below.
  for (auto* e : touched)
    if (std::find(relay_.touched.begin(), relay_.touched.end(), e->key) == relay_.touched.end())
      relay_.touched.push_back(e->key);
  if (relay_.service_posted || relay_.touched.empty()) return;
  // One pass serves a whole burst: three datagrams for one connection that arrive before it runs
  // leave one key and cause one service() call.
  relay_.service_posted = true;
  // Serve after the datagrams already queued have been taken in, as a socket read does.
  asio::post(ctx, [this] {
    // Flag and list are reset before serving, so a datagram taken in from here on posts a new pass
    // and cannot alter the keys being walked.
    relay_.service_posted = false;
    auto keys = std::move(relay_.touched);
    relay_.touched.clear();
    if (shut_) return;
    for (auto k : keys)
      if (auto* e = entry(k)) service(*e);
  });
}

// Routes are keyed by vindex, not by peer, hence the scan; the first match wins.
bool EndpointCore::send_via_relay(const EndpointId& peer, std::span<const std::uint8_t> bytes) {
  if (!relay_.links) return false;
  for (const auto& [vindex, route] : relay_.routes)
    if (route.peer == peer) return relay_.links->send(route.url, peer, bytes);
  if (const auto& home = relay_.links->home()) return relay_.links->send(home->url, peer, bytes);
  return false;
}

std::optional<RelayRoute> EndpointCore::relay_route_for(std::uint32_t vindex) const {
  if (!relay_.links) return std::nullopt;
  if (auto it = relay_.routes.find(vindex); it != relay_.routes.end()) return it->second;
  // A connection that joined a peer known through a relay has no route of its own.
  auto id = paths_.id(vindex);
  if (!id) return std::nullopt;
  for (const auto& [other, route] : relay_.routes)
    if (route.peer.as_bytes() == *id) return route;
  const auto& home = relay_.links->home();
  auto key = PublicKey::from_bytes(*id);
  if (!home || !key) return std::nullopt;
  return RelayRoute{home->url, *key};
}

void EndpointCore::forget_path(std::uint32_t vindex) {
  paths_.forget(vindex);
  // An index that paths_ still knows after the forget keeps its relay route.
  if (!paths_.known(vindex)) relay_.routes.erase(vindex);
}

void EndpointCore::on_home_relay(const std::optional<RelayNode>& home) {
  if (shut_) return;
  {
    std::lock_guard lock(published_.mu);
    published_.addr.relay_urls.clear();
    if (home) published_.addr.relay_urls.push_back(home->url);
  }
  QF_DEBUG(kTarget, "endpoint address changed", qf::log::kv("addr", addr().debug_text()));
  poll_ops(endpoint_ops_);
  addr_published();
  // State from the previous home's probe is dropped before a new one starts; without a home, none
  // is started here.
  probe_.target.reset();
  probe_.pending.clear();
  if (probe_.timer) probe_.timer->cancel();
  if (home) probe_home_relay(*home);
}

}  // namespace qf::p2p::detail
