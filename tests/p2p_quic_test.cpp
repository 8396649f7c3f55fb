// The QUIC engine driven directly, without sockets: packets are handed from
// one side to the other with a simulated clock, so every run is the same.

#include <gtest/gtest.h>

#include "platform/p2p/keys.hpp"
#include "platform/p2p/quic_conn.hpp"

namespace qf::p2p::detail {
namespace {

struct Side {
  EndpointSecretKey key = EndpointSecretKey::generate();
  std::shared_ptr<TlsIdentity> identity = *TlsIdentity::create(key.to_bytes(), key.public_key().as_bytes());
};

// Two engines joined by a perfect wire; `now` advances 1 ms per exchange.
struct Wire {
  std::uint64_t now = 1'000'000'000;
  std::unique_ptr<QuicConn> client, server;
  ConnSettings server_settings;

  // Moves every pending packet across, both ways, until both are quiet.
  void pump(int rounds = 200) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::size_t> sizes;
    for (int r = 0; r < rounds; ++r) {
      bool moved = false;
      for (int dir = 0; dir < 2; ++dir) {
        QuicConn* from = dir == 0 ? client.get() : server.get();
        if (from == nullptr) continue;
        for (;;) {
          std::size_t n = from->write_packets(buf, 16, now, sizes);
          if (n == 0) break;
          moved = true;
          std::size_t off = 0;
          for (auto sz : sizes) {
            std::span<const std::uint8_t> pkt(buf.data() + off, sz);
            off += sz;
            if (dir == 0 && !server) {
              auto s = QuicConn::server(server_settings, VirtualAddr{1}, pkt, now);
              ASSERT_TRUE(s) << s.error().message();
              server = std::move(*s);
            }
            (dir == 0 ? server : client)->on_packet(pkt, now);
          }
        }
      }
      if (moved) {
        now += 100'000;  // 0.1 ms of wire time
      } else {
        // Quiet: jump to the next timer (pacing, acks, retransmission) unless it is far off.
        std::uint64_t next = UINT64_MAX;
        for (QuicConn* c : {client.get(), server.get()})
          if (c != nullptr) next = std::min(next, c->expiry());
        if (next > now + 1'000'000'000) break;
        now = std::max(now, next);
      }
      for (QuicConn* c : {client.get(), server.get()})
        if (c != nullptr && c->expiry() <= now) c->on_expiry(now);
    }
  }
};

ConnSettings settings(const Side& s, std::vector<std::string> alpns) {
  ConnSettings c;
  c.identity = s.identity;
  c.alpns = std::move(alpns);
  return c;
}

TEST(P2pQuic, HandshakeChecksBothKeysAndAlpn) {
  Side a, b;
  struct Case {
    const char* name;
    std::optional<EndpointSecretKey> dialled;  // nullopt: b's real key
    std::string alpn;
    bool ok;
    std::string client_error;
  };
  std::vector<Case> cases = {
      {"matching key and alpn", std::nullopt, "x/1", true, ""},
      {"other key", EndpointSecretKey::generate(), "x/1", false, "instead of the endpoint dialled"},
      {"unknown alpn", std::nullopt, "zzz/9", false, "does not accept this ALPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    auto cs = settings(a, {c.alpn});
    cs.expected_peer = c.dialled ? c.dialled->public_key().as_bytes() : b.key.public_key().as_bytes();
    w.server_settings = settings(b, {"x/1", "y/1"});
    w.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, w.now));
    w.pump();
    ASSERT_TRUE(w.server);
    EXPECT_EQ(w.client->established(), c.ok);
    EXPECT_EQ(w.server->established(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*w.server->peer_key(), a.key.public_key().as_bytes());
      EXPECT_EQ(*w.client->peer_key(), b.key.public_key().as_bytes());
      EXPECT_EQ(w.server->alpn(), "x/1");
    } else {
      ASSERT_TRUE(w.client->error());
      EXPECT_NE(w.client->error()->message().find(c.client_error), std::string::npos)
          << w.client->error()->message();
      EXPECT_FALSE(w.server->take_incoming_bi());
    }
  }
}

TEST(P2pQuic, StreamDataFinAndCredit) {
  Side a, b;
  Wire w;
  auto cs = settings(a, {"x/1"});
  cs.expected_peer = b.key.public_key().as_bytes();
  cs.stream_window = 64 * 1024;  // small windows: the transfer must return credit to finish
  cs.conn_window = 128 * 1024;
  w.server_settings = settings(b, {"x/1"});
  w.server_settings.stream_window = 64 * 1024;
  w.server_settings.conn_window = 128 * 1024;
  w.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, w.now));
  w.pump();
  ASSERT_TRUE(w.client->established());
  auto id = w.client->open_bi();
  ASSERT_TRUE(id && *id);
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::size_t written = 0;
  std::vector<std::uint8_t> got, buf(10'000);
  std::optional<std::int64_t> sid;
  bool fin = false;
  for (int round = 0; round < 5000 && !fin; ++round) {
    if (written < data.size()) {
      auto n = w.client->write(**id, std::span(data).subspan(written));
      ASSERT_TRUE(n);
      written += *n;
      if (written == data.size()) {
        ASSERT_TRUE(w.client->finish(**id));
      }
    }
    w.pump(3);
    if (!sid) sid = w.server->take_incoming_bi();
    if (!sid) continue;
    for (;;) {
      auto r = w.server->read(*sid, buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      ASSERT_FALSE(r.error) << r.error->message();
      if (r.fin) fin = true;
      if (r.n == 0) break;
    }
  }
  EXPECT_TRUE(fin);
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace qf::p2p::detail
