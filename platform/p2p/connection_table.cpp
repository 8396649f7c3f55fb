#include "platform/p2p/endpoint_core.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/p2p/endpoint.hpp"

namespace qf::p2p::detail {

void EndpointCore::handle_datagram(std::span<const std::uint8_t> d, const DatagramSource& from,
                                   std::vector<ConnEntry*>& touched) {
  auto kind = classify_datagram(d);
  if (kind == DatagramKind::AddressProbe) {
    // Only the relay's UDP service answers probes; through a relay they mean nothing.
    if (from.relay == nullptr) on_probe_response(d, from.udp);
    return;
  }
  if (kind == DatagramKind::PathMessage) {
    if (from.relay != nullptr) paths_.on_relay_message(d, from.relay->peer.as_bytes(), now_ns());
    else paths_.on_udp_message(d, from.udp, now_ns());
    schedule_paths();
    return;
  }
  if (kind != DatagramKind::Quic) return;
  auto hdr = parse_packet_header(d);
  if (!hdr) return;
  auto it = table_.by_cid.find(hdr->dcid);
  if (it == table_.by_cid.end()) {
    if (hdr->long_header) accept_new(d, from, touched);
    return;
  }
  ConnEntry& e = *it->second;
  // Anyone can send a packet with a known connection id: one that proved to
  // come from the peer only keeps an already confirmed direct path alive.
  if (e.q->on_packet(d, now_ns()) && !e.q->ended() && from.relay == nullptr)
    paths_.on_receive(e.vindex, from.udp, now_ns());
  touched.push_back(&e);
}

void EndpointCore::accept_new(std::span<const std::uint8_t> d, const DatagramSource& from,
                              std::vector<ConnEntry*>& touched) {
  if (config_.alpns.empty() || shut_ || !is_initial_packet(d)) return;
  std::uint32_t vindex = 0;
  if (from.relay != nullptr) {
    // Replies go back through the relay to the sender it named; the handshake
    // must then show that same id.
    vindex = paths_.for_dial(from.relay->peer.as_bytes(), {}, true);
    schedule_paths();
    relay_.routes.try_emplace(vindex, RelayRoute{from.relay->url, from.relay->peer});
  } else {
    vindex = paths_.for_incoming(from.udp);
  }
  const bool loopback = from.relay == nullptr && all_loopback({from.udp});
  auto q = QuicConn::server(settings_for(config_.alpns, loopback), VirtualAddr{vindex}, d, now_ns());
  if (!q) {
    QF_DEBUG(kTarget, "dropping a first packet", qf::log::kv("error", q.error().message()));
    forget_path(vindex);
    return;
  }
  ConnEntry& e = add_conn(std::move(*q), vindex);
  if (from.relay != nullptr) e.relay_sender = from.relay->peer;
  if (!e.q->on_packet(d, now_ns())) {
    // A first packet that does not decrypt (forged or damaged) leaves nothing behind.
    remove_conn(e.key);
    return;
  }
  QF_DEBUG(kTarget, "incoming connection",
           qf::log::kv("from", from.relay ? "relay, peer " + from.relay->peer.fmt_short() : socket_address_text(from.udp)),
           qf::log::kv("conn", e.key));
  touched.push_back(&e);
}

ConnEntry& EndpointCore::add_conn(std::unique_ptr<QuicConn> q, std::uint32_t vindex) {
  auto e = std::make_unique<ConnEntry>();
  e->key = table_.next_key++;
  e->q = std::move(q);
  e->vindex = vindex;
  e->timer = std::make_unique<asio::steady_timer>(ctx);
  auto& ref = *e;
  table_.by_key[ref.key] = std::move(e);
  route_cids(ref);
  return ref;
}

void EndpointCore::route_cids(ConnEntry& e) {
  for (const auto& c : e.q->take_added_cids()) table_.by_cid[c] = &e;
  for (const auto& c : e.q->take_removed_cids()) {
    auto it = table_.by_cid.find(c);
    if (it != table_.by_cid.end() && it->second == &e) table_.by_cid.erase(it);
  }
}

void EndpointCore::service(ConnEntry& e) {
  auto key = e.key;
  if (e.q->established() && !e.established_seen) {
    e.established_seen = true;
    if (e.relay_sender && (!e.q->peer_key() || *e.q->peer_key() != e.relay_sender->as_bytes())) {
      // The relay named one sender and the handshake proved another: replies
      // through the relay would go to the wrong endpoint.
      QF_WARN(kTarget, "closing a relayed connection whose key differs from the sender the relay named",
              qf::log::kv("relay_sender", e.relay_sender->fmt_short()), qf::log::kv("conn", key));
      e.q->close(0, "peer key does not match the relay's sender", now_ns());
      e.handed_out = false;
      flush(e);
      remove_conn(key);
      return;
    }
    if (e.q->peer_key()) {
      paths_.learn_id(e.vindex, *e.q->peer_key());
      schedule_paths();
    }
    QF_DEBUG(kTarget, "connection established", qf::log::kv("conn", key), qf::log::kv("alpn", e.q->alpn()),
             qf::log::kv("server", e.q->is_server()));
    if (e.q->is_server()) {
      table_.accept_queue.push_back(key);
      poll_ops(endpoint_ops_);
      if (entry(key) == nullptr) return;
    }
  }
  poll_ops(e.ops);
  if (e.released && !e.q->ended() && e.q->all_send_drained()) e.q->close(0, "", now_ns());
  route_cids(e);
  flush(e);
  poll_ops(e.ops);
  if (e.q->state() == QuicConn::State::Closed) {
    remove_conn(key);
    return;
  }
  arm_timer(e);
}

void EndpointCore::arm_timer(ConnEntry& e) {
  std::uint64_t at = e.q->expiry();
  if (at == e.timer_at) return;
  // Under load the deadline moves later with nearly every packet (idle and
  // loss timers); moving the armed timer each time costs a system call. A
  // timer that is early fires, finds nothing due and is armed anew.
  if (e.timer_at != UINT64_MAX && at > e.timer_at) return;
  e.timer_at = at;
  if (at == UINT64_MAX) {
    e.timer->cancel();
    return;
  }
  e.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  auto key = e.key;
  e.timer->async_wait([this, key, at](asio::error_code ec) {
    if (ec) return;
    auto* x = entry(key);
    if (x == nullptr || x->timer_at != at) return;
    x->timer_at = UINT64_MAX;
    if (now_ns() < x->q->expiry()) {
      arm_timer(*x);
      return;
    }
    x->q->on_expiry(now_ns());
    service(*x);
  });
}

void EndpointCore::remove_conn(std::uint64_t key) {
  auto it = table_.by_key.find(key);
  if (it == table_.by_key.end()) return;
  ConnEntry& e = *it->second;
  QF_DEBUG(kTarget, "connection ended", qf::log::kv("conn", key),
           qf::log::kv("reason", e.q->error() ? e.q->error()->message() : std::string("closed")));
  poll_ops(e.ops);
  if (e.handed_out && !e.released) table_.ended[key] = e.q->error().value_or(Error("connection closed"));
  for (auto rit = table_.by_cid.begin(); rit != table_.by_cid.end();) {
    if (rit->second == &e) rit = table_.by_cid.erase(rit);
    else ++rit;
  }
  forget_path(e.vindex);
  e.timer->cancel();
  std::erase(table_.accept_queue, key);
  table_.by_key.erase(it);
}

Connection EndpointCore::make_connection(ConnEntry& e) {
  e.handed_out = true;
  auto a = anchor.lock();
  Connection c;
  c.state_ = std::make_shared<ConnState>(a, e.key, *PublicKey::from_bytes(*e.q->peer_key()), e.q->alpn());
  return c;
}

BiStream EndpointCore::make_stream(const std::shared_ptr<ConnState>& conn, std::int64_t id) {
  auto ref = std::make_shared<StreamRef>();
  ref->conn = conn;
  ref->id = id;
  BiStream b;
  b.send.ref_ = ref;
  b.recv.ref_ = ref;
  return b;
}

void EndpointCore::release_conn(std::uint64_t key) {
  table_.ended.erase(key);
  auto* e = entry(key);
  if (e == nullptr) return;
  e->released = true;
  service(*e);
}

void EndpointCore::release_stream(std::uint64_t key, std::int64_t id) {
  auto* e = entry(key);
  if (e == nullptr) return;
  // A stream let go without finish ends cleanly; one not read to the end is stopped.
  (void)e->q->finish(id);
  e->q->stop(id, 0);
  e->q->release(id);
  service(*e);
}

}  // namespace qf::p2p::detail
