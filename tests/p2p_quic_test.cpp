// The QUIC engine driven directly, without sockets: packets are handed from
// one side to the other with a simulated clock, so every run is the same.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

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
  std::size_t drop_every = 0;  // once established, every n-th packet is lost (0: none)
  std::size_t counted = 0;
  std::size_t largest[2] = {0, 0};  // the largest packet each way (dir 0: client to server)

  // Moves what one side has to send to the other (dir 0: client to server); true when anything moved.
  bool transfer(int dir) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::size_t> sizes;
    QuicConn* from = dir == 0 ? client.get() : server.get();
    if (from == nullptr) return false;
    bool moved = false;
    for (;;) {
      std::size_t n = from->write_packets(buf, 16, now, sizes);
      if (n == 0) return moved;
      moved = true;
      std::size_t off = 0;
      for (auto sz : sizes) {
        std::span<const std::uint8_t> pkt(buf.data() + off, sz);
        off += sz;
        largest[dir] = std::max(largest[dir], sz);
        if (dir == 0 && !server) {
          auto s = QuicConn::server(server_settings, VirtualAddr{1}, pkt, now);
          EXPECT_TRUE(s) << s.error().message();
          if (!s) return moved;
          server = std::move(*s);
        }
        if (drop_every > 0 && client->established() && ++counted % drop_every == 0) continue;
        (dir == 0 ? server : client)->on_packet(pkt, now);
      }
    }
  }

  // Moves every pending packet across, both ways, until both are quiet.
  void pump(int rounds = 200) {
    for (int r = 0; r < rounds; ++r) {
      bool moved = transfer(0);
      moved |= transfer(1);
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

// A client dialling with both sides sending packets of `payload` bytes; nothing moved yet.
Wire dialling(const Side& a, const Side& b, std::size_t payload) {
  Wire w;
  auto cs = settings(a, {"x/1"});
  cs.expected_peer = b.key.public_key().as_bytes();
  cs.max_payload = payload;
  w.server_settings = settings(b, {"x/1"});
  w.server_settings.max_payload = payload;
  w.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, w.now));
  return w;
}

// Before the first round-trip sample the pacer assumes a long default round
// trip; a large first flight (as on loopback) must not hold the rest of the
// handshake back for it. The wire here is quick and no timer is let run.
TEST(P2pQuic, HandshakeIsNotHeldByPacing) {
  Side a, b;
  for (std::size_t payload : {std::size_t{1280}, std::size_t{8192}}) {
    SCOPED_TRACE(payload);
    Wire w = dialling(a, b, payload);
    for (int r = 0; r < 20; ++r) {
      w.transfer(0);
      w.transfer(1);
      w.now += 100'000;
    }
    ASSERT_TRUE(w.server);
    EXPECT_TRUE(w.client->established());
    EXPECT_TRUE(w.server->established());
  }
}

// A client and server with an established connection.
Wire connected(const Side& a, const Side& b) {
  Wire w;
  auto cs = settings(a, {"x/1"});
  cs.expected_peer = b.key.public_key().as_bytes();
  w.server_settings = settings(b, {"x/1"});
  w.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, w.now));
  w.pump();
  EXPECT_TRUE(w.client->established());
  return w;
}

// Everything `c` holds for stream `id` until its end; "error: ..." when the read fails.
std::string drain(QuicConn& c, std::int64_t id, bool* fin) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = c.read(id, buf);
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.error) return got + "error: " + r.error->message();
    if (r.fin) *fin = true;
    if (r.n == 0) return got;
  }
}

// The answering side of a request/response stream finishes its answer and then
// lets go of the stream without reading the request to its end (as a dropped
// handle does): stopping its own read side must not cost the reader any byte
// of the answer, whether the answer was still queued, in flight, or delivered
// but unacknowledged when the sender gave up.
TEST(P2pQuic, AnswerSurvivesTheSenderLettingGo) {
  Side a, b;
  struct Case {
    const char* name;
    std::size_t size;
    int rounds_before_release;  // -1: the answer goes out one way only, then the sender resets
  };
  const Case cases[] = {
      {"one byte, released at once", 1, 0},
      {"one byte, released in flight", 1, 1},
      {"several flights, released at once", 300'000, 0},
      {"several flights, released in flight", 300'000, 2},
      {"reset after the whole answer arrived", 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = connected(a, b);
    auto id = **w.client->open_bi();
    std::uint8_t req = 1;
    ASSERT_EQ(*w.client->write(id, {&req, 1}), 1u);  // the request's direction stays open
    w.pump();
    auto sid = w.server->take_incoming_bi();
    ASSERT_TRUE(sid);
    bool fin = false;
    EXPECT_EQ(drain(*w.server, *sid, &fin), "\x01");
    std::string answer(c.size, 'A');
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('A' + i % 26);
    auto n = w.server->write(*sid, {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, answer.size());
    ASSERT_TRUE(w.server->finish(*sid));
    if (c.rounds_before_release < 0) {
      w.transfer(1);  // answer and end reach the client; no acknowledgement comes back yet
      w.server->reset(*sid, 9);
    } else {
      w.pump(c.rounds_before_release);
    }
    w.server->stop(*sid, 0);
    w.server->release(*sid);
    w.pump();
    fin = false;
    auto got = drain(*w.client, id, &fin);
    EXPECT_TRUE(got == answer) << got.size() << " bytes of " << answer.size() << ": " << got.substr(0, 60);
    EXPECT_TRUE(fin);
  }
}

// A reader that stops makes the writer's stream fail instead of filling up, and
// the writer's side counts as drained so that its connection can close.
TEST(P2pQuic, PeerStoppingFailsTheWriter) {
  Side a, b;
  Wire w = connected(a, b);
  auto id = **w.client->open_bi();
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  ASSERT_TRUE(w.client->write(id, chunk));
  w.pump();
  auto sid = w.server->take_incoming_bi();
  ASSERT_TRUE(sid);
  w.server->stop(*sid, 7);
  w.pump();
  Result<std::size_t> r = std::size_t{0};
  for (int i = 0; i < 100 && r; ++i) {
    r = w.client->write(id, chunk);
    w.pump(3);
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped by peer"), std::string::npos) << r.error().message();
  EXPECT_TRUE(w.client->send_drained(id));
  // The stopping side's own direction is untouched.
  std::uint8_t byte = 2;
  ASSERT_TRUE(w.server->write(*sid, {&byte, 1}));
  ASSERT_TRUE(w.server->finish(*sid));
  w.pump();
  bool fin = false;
  EXPECT_EQ(drain(*w.client, id, &fin), "\x02");
  EXPECT_TRUE(fin);
}

// Packets that do not come from the peer as it sent them are dropped, are not
// taken for signs of the peer (the path layer moves a peer's path only on
// packets that count), and leave the connection working.
TEST(P2pQuic, DamagedAndForgedPacketsDoNotCount) {
  Side a, b;
  Wire w = connected(a, b);
  auto id = **w.client->open_bi();
  std::uint8_t byte = 5;
  ASSERT_TRUE(w.client->write(id, {&byte, 1}));
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<std::size_t> sizes;
  ASSERT_EQ(w.client->write_packets(buf, 16, w.now, sizes), 1u);
  std::vector<std::uint8_t> real(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(sizes[0]));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"payload byte flipped", [](auto& p) { p[p.size() / 2] ^= 0x40; }},
      {"authentication tag flipped", [](auto& p) { p.back() ^= 0x01; }},
      {"truncated", [](auto& p) { p.resize(p.size() - 20); }},
      {"connection id kept, rest random", [](auto& p) {
         for (std::size_t i = 1 + kCidLen; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = real;
    c.spoil(pkt);
    w.now += 1000;
    EXPECT_FALSE(w.server->on_packet(pkt, w.now));
    EXPECT_TRUE(w.server->established());
  }
  w.now += 1000;
  EXPECT_TRUE(w.server->on_packet(real, w.now)) << "the real packet counts";
  // A replay still decrypts (telling it apart is the path layer's ping/pong
  // confirmation, not this check); QUIC drops it and the data arrives once.
  w.now += 1000;
  (void)w.server->on_packet(real, w.now);
  w.pump();
  auto sid = w.server->take_incoming_bi();
  ASSERT_TRUE(sid);
  bool fin = false;
  EXPECT_EQ(drain(*w.server, *sid, &fin), "\x05");

  // A forged first packet: a client's Initial whose protected part was spoiled
  // passes the header checks but must not leave a connection behind.
  Wire fresh;
  auto cs = settings(a, {"x/1"});
  cs.expected_peer = b.key.public_key().as_bytes();
  fresh.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, fresh.now));
  ASSERT_EQ(fresh.client->write_packets(buf, 16, fresh.now, sizes), 1u);
  std::vector<std::uint8_t> initial(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(sizes[0]));
  initial[initial.size() - 30] ^= 0x10;
  ASSERT_TRUE(is_initial_packet(initial));
  auto forged = QuicConn::server(settings(b, {"x/1"}), VirtualAddr{1}, initial, fresh.now);
  ASSERT_TRUE(forged);
  EXPECT_FALSE((*forged)->on_packet(initial, fresh.now + 1000));
}

// A burst is a run of packets of the configured payload size: only such runs
// form one batched send (UDP GSO), which is what keeps a bulk transfer cheap.
TEST(P2pQuic, BurstsAreRunsOfFullSizePackets) {
  Side a, b;
  for (std::size_t payload : {std::size_t{1280}, std::size_t{8192}}) {
    SCOPED_TRACE(payload);
    Wire w = dialling(a, b, payload);
    w.pump();
    ASSERT_TRUE(w.client->established());
    auto id = **w.client->open_bi();
    std::vector<std::uint8_t> data(1 << 20, 0x33);
    ASSERT_TRUE(w.client->write(id, data));
    std::vector<std::uint8_t> buf(16 * payload);
    std::vector<std::size_t> sizes;
    auto n = w.client->write_packets(buf, 16, w.now, sizes);
    ASSERT_GT(n, 1u);
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(sizes[i], payload) << "packet " << i;
  }
}

// A connection made over a wire that loses every `drop_every`-th packet once
// it is established.
Wire lossy(const Side& a, const Side& b, std::size_t drop_every) {
  Wire w = dialling(a, b, 1452);
  w.drop_every = drop_every;
  w.pump();
  return w;
}

// A pattern that shifts every 4 KiB, so that bytes out of place show.
std::vector<std::uint8_t> stream_bytes(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return data;
}

// How a test streams from client to server: the sizes of the client's writes,
// taken in turn (each capped by what is left), the wire steps per round, the
// reader's buffer, and what runs once half was written.
struct StreamPlan {
  std::vector<std::size_t> write_sizes{300'000};
  int pump_steps = 2;
  std::size_t read_buffer = 50'000;
  int rounds = 20000;
  std::function<void()> midway;
};

struct Streamed {
  std::vector<std::uint8_t> got;  // what the server read, in order
  bool fin = false;
  std::optional<std::int64_t> stream;  // the client's stream
};

// Sends `data` over a new stream, finishes it, and answers what arrived.
Streamed stream_across(Wire& w, const std::vector<std::uint8_t>& data, const StreamPlan& plan = {}) {
  Streamed out;
  auto id = w.client->open_bi();
  EXPECT_TRUE(id && *id);
  if (!id || !*id) return out;
  out.stream = **id;
  std::size_t written = 0, next = 0;
  bool halfway = false;
  std::vector<std::uint8_t> buf(plan.read_buffer);
  std::optional<std::int64_t> sid;
  for (int round = 0; round < plan.rounds && !out.fin; ++round) {
    if (written < data.size()) {
      const std::size_t want =
          std::min(plan.write_sizes[next++ % plan.write_sizes.size()], data.size() - written);
      auto n = w.client->write(**id, std::span(data).subspan(written, want));
      EXPECT_TRUE(n) << n.error().message();
      if (!n) return out;
      written += *n;
      if (written == data.size()) {
        EXPECT_TRUE(w.client->finish(**id));
      }
    }
    if (!halfway && written >= data.size() / 2) {
      halfway = true;
      if (plan.midway) plan.midway();
    }
    w.pump(plan.pump_steps);
    if (!sid) sid = w.server->take_incoming_bi();
    if (!sid) continue;
    for (;;) {
      auto r = w.server->read(*sid, buf);
      out.got.insert(out.got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      EXPECT_FALSE(r.error) << r.error->message();
      if (r.error) return out;
      if (r.fin) out.fin = true;
      if (r.n == 0) break;
    }
  }
  EXPECT_TRUE(out.fin);
  return out;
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
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Every write offers all that is left: the windows alone decide how much goes.
  auto s = stream_across(w, data, {.write_sizes = {data.size()}, .pump_steps = 3, .read_buffer = 10'000, .rounds = 5000});
  EXPECT_TRUE(s.fin);
  EXPECT_EQ(s.got, data);
}

// Writes of every size, each joining a buffer QUIC has partly sent, over a
// wire that loses packets: retransmissions read bytes written long before, and
// buffers freed by acknowledgements come back for new data. Every byte arrives
// once and in order.
TEST(P2pQuic, OddWritesOverALossyWireArriveWhole) {
  Side a, b;
  Wire w = lossy(a, b, 13);
  ASSERT_TRUE(w.client->established());
  const auto data = stream_bytes(3 << 20);
  auto s = stream_across(w, data, {.write_sizes = {1, 4095, 70'000, 262'144, 300'001, 17, 262'143, 9'000}});
  ASSERT_TRUE(s.stream);
  w.pump();
  EXPECT_TRUE(s.fin);
  ASSERT_EQ(s.got.size(), data.size());
  EXPECT_TRUE(s.got == data);
  EXPECT_TRUE(w.client->send_drained(*s.stream));
}

// A path through a relay has no MTU: a side that may send larger packets there
// does, and goes back to its UDP size the moment the path is direct again,
// data lost on the way resent in the smaller packets. A side without the
// larger size (as a peer of an earlier version) keeps its own size, and the
// two still talk.
TEST(P2pQuic, RelayedPathsCarryLargerPacketsAndDirectOnesDoNot) {
  Side a, b;
  Wire w;
  auto cs = settings(a, {"x/1"});
  cs.expected_peer = b.key.public_key().as_bytes();
  cs.max_payload = 1280;
  cs.relay_payload = 16384;
  w.server_settings = settings(b, {"x/1"});
  w.server_settings.max_payload = 1280;
  w.client = std::move(*QuicConn::client(cs, VirtualAddr{1}, w.now));
  // Before the first packet: the handshake runs relayed, too.
  w.client->set_relayed(true);
  w.drop_every = 11;
  w.pump();
  ASSERT_TRUE(w.client->established());
  ASSERT_TRUE(w.server);
  // The handshake keeps to the UDP size: a datagram with an Initial is padded to the size asked for.
  EXPECT_LE(w.largest[0], 1280u);
  w.largest[0] = 0;
  w.server->set_relayed(true);
  EXPECT_EQ(w.client->max_payload(), 16384u);
  EXPECT_EQ(w.server->max_payload(), 1280u);

  const auto data = stream_bytes(4 << 20);
  std::size_t relayed_largest = 0;
  auto s = stream_across(w, data, {.midway = [&] {
                                     relayed_largest = w.largest[0];
                                     w.largest[0] = 0;
                                     w.client->set_relayed(false);
                                   }});
  ASSERT_EQ(s.got.size(), data.size());
  EXPECT_TRUE(s.got == data);
  EXPECT_EQ(relayed_largest, 16384u);
  EXPECT_LE(w.largest[0], 1280u);
  EXPECT_LE(w.largest[1], 1280u);
  EXPECT_EQ(w.client->max_payload(), 1280u);
}

// The endpoint's own ways in and out, mixed over a lossy wire: large writes
// hand over buffers filled elsewhere, between copied small ones; reads wait
// with their buffer as the target of the next bytes (some until it is nearly
// full), and some give up with bytes already in it, which must come back to
// the stream, ahead of later ones. Some reads take whole receive buffers over
// and copy them in afterwards, around bytes copied into the same read.
TEST(P2pQuic, HandedBuffersAndWaitingReadsKeepEveryByteInOrder) {
  Side a, b;
  Wire w = lossy(a, b, 11);
  ASSERT_TRUE(w.client->established());
  auto id = w.client->open_bi();
  ASSERT_TRUE(id && *id);
  const auto data = stream_bytes(3 << 20);
  const std::size_t sizes[] = {300'001, 17, 262'144, 4095, 600'000, 1};
  std::size_t written = 0, next = 0;
  std::deque<std::vector<std::uint8_t>> handed;
  std::vector<std::uint8_t> got, small(3000), large(700'000);
  std::span<std::uint8_t> buf = small;
  std::optional<std::int64_t> sid;
  bool fin = false, finished = false, waiting = false;
  std::size_t given_up = 0, handed_reads = 0;
  for (int round = 0; round < 20000 && !fin; ++round) {
    if (!handed.empty()) {
      auto n = w.client->write_chunks(**id, handed);
      ASSERT_TRUE(n) << n.error().message();
    } else if (written < data.size()) {
      const std::size_t want = std::min(sizes[next++ % std::size(sizes)], data.size() - written);
      const auto part = std::span(data).subspan(written, want);
      if (want >= 100'000) {
        for (std::size_t at = 0; at < part.size();) {
          auto chunk = ChunkPool::shared().take();
          const std::size_t n = std::min(chunk.capacity(), part.size() - at);
          chunk.insert(chunk.end(), part.begin() + static_cast<std::ptrdiff_t>(at),
                       part.begin() + static_cast<std::ptrdiff_t>(at + n));
          handed.push_back(std::move(chunk));
          at += n;
        }
        written += want;
        auto n = w.client->write_chunks(**id, handed);
        ASSERT_TRUE(n) << n.error().message();
      } else {
        auto n = w.client->write(**id, part);
        ASSERT_TRUE(n) << n.error().message();
        written += *n;
      }
    }
    if (!finished && written == data.size() && handed.empty()) {
      ASSERT_TRUE(w.client->finish(**id));
      finished = true;
    }
    w.pump(2);
    if (!sid) sid = w.server->take_incoming_bi();
    if (!sid) continue;
    if (waiting && round % 3 == 0) {
      // Given up: whatever reached the buffer goes back to the stream.
      w.server->cancel_wait(*sid, buf);
      waiting = false;
      ++given_up;
    }
    for (;;) {
      // A waiting read keeps its buffer; a new one picks either.
      if (!waiting) buf = round % 5 < 2 ? std::span<std::uint8_t>(large) : std::span<std::uint8_t>(small);
      // Some reads wait for most of their buffer before they answer.
      const std::size_t at_least = round % 2 == 0 ? 1 : buf.size() * 5 / 6;
      auto r = w.server->read_or_wait(*sid, buf, at_least, round % 3 != 0);
      if (!r.handed.chunks.empty()) ++handed_reads;
      r.handed.copy_into(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      ASSERT_FALSE(r.error) << r.error->message();
      if (r.fin) fin = true;
      waiting = r.n == 0 && !r.fin;
      if (r.n == 0) break;
    }
  }
  w.pump();
  EXPECT_TRUE(fin);
  EXPECT_GT(given_up, 0u);
  EXPECT_GT(handed_reads, 0u);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(w.client->send_drained(**id));
}

// A key update from either side, over a lossy wire: packets of both key
// phases cross each other, lost ones are resent under the new keys, and the
// stream still arrives whole.
TEST(P2pQuic, KeyUpdatesFromEitherSideKeepTheStreamWhole) {
  Side a, b;
  for (bool client_starts : {true, false}) {
    SCOPED_TRACE(client_starts ? "the client updates" : "the server updates");
    Wire w = dialling(a, b, 8192);
    w.drop_every = 17;
    w.pump();
    ASSERT_TRUE(w.client->established());
    std::vector<std::uint8_t> data(2 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
    bool updated = false;
    auto s = stream_across(w, data, {.midway = [&] {
      updated = (client_starts ? w.client : w.server)->update_keys(w.now);
    }});
    EXPECT_TRUE(updated);
    EXPECT_TRUE(s.fin);
    ASSERT_EQ(s.got.size(), data.size());
    EXPECT_TRUE(s.got == data);
  }
}

}  // namespace
}  // namespace qf::p2p::detail
