#include "platform/p2p/endpoint_core.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace qf::p2p::detail {

Socket* EndpointCore::socket_for(const asio::ip::udp::endpoint& to) {
  for (auto& s : sockets_)
    if (s->v6 == to.address().is_v6()) return s.get();
  return nullptr;
}

void EndpointCore::receive_loop(Socket& s) {
  s.sock->async_wait(asio::ip::udp::socket::wait_read, [this, &s](asio::error_code ec) {
    if (ec || shut_) return;
    on_readable(s);
    receive_loop(s);
  });
}

void EndpointCore::on_readable(Socket& s) {
  for (const auto& r : s.io->take_refusals()) on_refused(r);
  std::vector<ConnEntry*> touched;
  // A bounded number of rounds keeps timers and other sockets served under load.
  for (int round = 0; round < 8; ++round) {
    auto& got = s.io->receive();
    if (got.empty()) break;
    for (const auto& d : got) {
      DatagramSource from{d.from};
      if (d.segment == 0) {
        handle_datagram(d.data, from, touched);
        continue;
      }
      for (std::size_t off = 0; off < d.data.size(); off += d.segment)
        handle_datagram(d.data.subspan(off, std::min(d.segment, d.data.size() - off)), from, touched);
    }
    if (got.size() < UdpIo::kRecvBatch) break;
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<std::uint64_t> keys;
  for (auto* e : touched) keys.push_back(e->key);
  for (auto k : keys)
    if (auto* e = entry(k)) service(*e);
}

void EndpointCore::flush(ConnEntry& e) {
  auto paths = paths_.destinations(e.vindex, now_ns());
  auto dests = std::move(paths.direct);
  std::erase_if(dests, [this, &e](const auto& to) {
    return dropped(to) || std::find(e.refused.begin(), e.refused.end(), to) != e.refused.end();
  });
  // Without a confirmed direct path, packets go through the peer's relay.
  const auto relayed = paths.relay ? relay_route_for(e.vindex) : std::nullopt;
  e.q->set_relayed(relayed.has_value() && dests.empty());
  for (;;) {
    // Earlier packets still waiting for a socket go first; new ones wait behind them.
    bool blocked = false;
    for (const auto& d : dests)
      if (auto* s = socket_for(d); s != nullptr && !s->backlog.empty()) blocked = true;
    if (blocked) return;
    std::vector<SendBatch> batches;
    std::size_t used = 0, bursts = 0, produced = 0;
    const std::size_t mtu = e.q->max_payload();
    const std::size_t per_burst = std::min<std::size_t>(64, kBurstBytes / mtu);
    while (bursts < kBurstsPerFlush && send_.buf.size() - used >= per_burst * mtu) {
      std::span<std::uint8_t> out(send_.buf.data() + used, per_burst * mtu);
      std::size_t n = e.q->write_packets(out, per_burst, now_ns(), send_.sizes);
      if (n == 0) break;
      ++bursts;
      produced += n;
      std::size_t total = 0;
      for (auto sz : send_.sizes) total += sz;
      // One hand-over to the relay connection per burst.
      if (relayed) (void)relay_.links->send_many(relayed->url, relayed->peer, out.first(total), send_.sizes);
      for (const auto& d : dests) {
        auto* s = socket_for(d);
        if (s == nullptr) continue;
        if (s->io->gso() && n > 1) {
          batches.push_back({d, out.first(total), send_.sizes[0]});
        } else {
          std::size_t off = 0;
          for (auto sz : send_.sizes) {
            batches.push_back({d, out.subspan(off, sz), 0});
            off += sz;
          }
        }
      }
      used += total;
    }
    if (produced == 0) return;
    // Send per socket, keeping order.
    for (auto& s : sockets_) {
      std::vector<SendBatch> mine;
      for (const auto& b : batches)
        if (b.to.address().is_v6() == s->v6) mine.push_back(b);
      if (!mine.empty()) send_batches(*s, mine);
    }
    if (bursts < kBurstsPerFlush) return;
    // A full buffer: more may be ready; let other work run first, then go on.
    if (!e.flush_posted) {
      e.flush_posted = true;
      auto key = e.key;
      asio::post(ctx, [this, key] {
        if (auto* x = entry(key)) {
          x->flush_posted = false;
          service(*x);
        }
      });
    }
    return;
  }
}

// A connection we dial gives up an address whose host answered its first
// packets with "port unreachable", and fails once every address it is sent
// to did: a share that ended is reported at once instead of after the
// handshake's time limit. Only the packets of the setup count, matched by the
// connection id we chose, which they carry and which no host off the path
// can know: an answer to another connection's datagram, or one forged from
// elsewhere, changes nothing, and an established connection is never cut
// this way. A path through a relay is not given up: the relay may still
// reach the peer.
void EndpointCore::on_refused(const Refusal& r) {
  const auto hdr = parse_packet_header(r.quoted);
  if (!hdr || !hdr->long_header) return;
  auto it = table_.by_cid.find(hdr->scid);
  if (it == table_.by_cid.end()) return;
  ConnEntry& e = *it->second;
  if (e.q->is_server() || e.q->state() != QuicConn::State::Handshaking) return;
  const auto paths = paths_.destinations(e.vindex, now_ns());
  if (paths.relay) return;
  if (std::find(paths.direct.begin(), paths.direct.end(), r.to) == paths.direct.end()) return;
  if (std::find(e.refused.begin(), e.refused.end(), r.to) == e.refused.end()) e.refused.push_back(r.to);
  QF_DEBUG(kTarget, "address refused the connection", qf::log::kv("conn", e.key),
           qf::log::kv("addr", socket_address_text(r.to)));
  const bool all_refused = std::all_of(paths.direct.begin(), paths.direct.end(), [&e](const auto& a) {
    return std::find(e.refused.begin(), e.refused.end(), a) != e.refused.end();
  });
  if (!all_refused) return;
  e.q->give_up(Error("connection refused: nothing listens at the peer's address"), now_ns());
  service(e);
}

bool EndpointCore::send_batches(Socket& s, std::span<const SendBatch> batches) {
  std::size_t sent = s.io->send(batches);
  if (sent == batches.size()) return true;
  // Keep a copy of what the kernel did not take and send it when the socket drains.
  std::size_t bytes = 0;
  for (std::size_t i = sent; i < batches.size(); ++i) bytes += batches[i].data.size();
  std::vector<std::uint8_t> copy;
  copy.reserve(bytes);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = sent; i < batches.size(); ++i) {
    spans.emplace_back(copy.size(), batches[i].data.size());
    copy.insert(copy.end(), batches[i].data.begin(), batches[i].data.end());
  }
  s.backlog_bytes = std::move(copy);
  s.backlog.clear();
  for (std::size_t i = sent; i < batches.size(); ++i) {
    auto [off, len] = spans[i - sent];
    s.backlog.push_back({batches[i].to, std::span<const std::uint8_t>(s.backlog_bytes.data() + off, len),
                         batches[i].segment});
  }
  wait_writable(s);
  return false;
}

void EndpointCore::wait_writable(Socket& s) {
  if (s.waiting_write) return;
  s.waiting_write = true;
  s.sock->async_wait(asio::ip::udp::socket::wait_write, [this, &s](asio::error_code ec) {
    s.waiting_write = false;
    if (ec || shut_) return;
    std::size_t sent = s.io->send(s.backlog);
    if (sent < s.backlog.size()) {
      s.backlog.erase(s.backlog.begin(), s.backlog.begin() + static_cast<std::ptrdiff_t>(sent));
      wait_writable(s);
      return;
    }
    s.backlog.clear();
    s.backlog_bytes.clear();
    std::vector<std::uint64_t> keys;
    for (auto& [k, e] : table_.by_key) keys.push_back(k);
    for (auto k : keys)
      if (auto* e = entry(k)) service(*e);
  });
}

}  // namespace qf::p2p::detail
