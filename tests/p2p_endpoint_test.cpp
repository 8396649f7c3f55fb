// Endpoints on loopback: identities checked both ways, ALPN selection, streams,
// flow control under a large transfer, many connections, closing and aborts,
// datagrams that are not what they claim, and a connection moving to
// another path when its own goes silent.

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/p2p/loop_threads.hpp"
#include "platform/p2p/path.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/p2p_halves.hpp"
#include "support/p2p_harness.hpp"
#include "support/p2p_hashing.hpp"
#include "support/raw_udp.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the harness: run, opt, within, loopback_*

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Endpoint bind_or_die(EndpointConfig c) {
  auto ep = Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error().detailed());
  return *ep;
}

// Echoes the first stream of `conn` and waits for the dialler to close.
asio::awaitable<Result<std::string>> serve_echo(Connection conn) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return bi.error();
  auto data = co_await bi->recv.read_to_end(1 << 20);
  if (!data) co_return data.error();
  QF_CO_TRY(co_await bi->send.write_all(*data));
  QF_CO_TRY(co_await bi->send.finish());
  (void)co_await conn.closed();
  co_return conn.alpn() + ":" + conn.remote_id().fmt_short();
}

asio::awaitable<Result<std::string>> echo_once(Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return conn.error();
  co_return co_await serve_echo(*conn);
}

TEST(P2pEndpoint, ConnectsPerAlpnAndBothSidesKnowEachOther) {
  auto server = bind_or_die(loopback_config({"alpha/1", "beta/1"}));
  auto client = bind_or_die(loopback_config());
  for (std::string alpn : {"alpha/1", "beta/1"}) {
    auto seen = run([&]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      auto dial = [&]() -> asio::awaitable<std::string> {
        auto conn = co_await client.connect(loopback_addr(server), alpn);
        if (!conn) co_return "connect: " + conn.error().detailed();
        EXPECT_EQ(conn->remote_id(), server.id());
        EXPECT_EQ(conn->alpn(), alpn);
        auto bi = co_await conn->open_bi();
        if (!bi) co_return "open: " + bi.error().message();
        auto msg = bytes_of("hello " + alpn);
        EXPECT_TRUE(co_await bi->send.write_all(msg));
        EXPECT_TRUE(co_await bi->send.finish());
        auto back = co_await bi->recv.read_to_end(1024);
        if (!back) co_return "read: " + back.error().message();
        EXPECT_EQ(*back, msg);
        conn->close(0, "done");
        co_return "ok";
      };
      auto [dialled, served] = co_await (dial() && opt(echo_once(server)));
      EXPECT_EQ(dialled, "ok");
      co_return *served ? **served : served->error().message();
    }());
    EXPECT_EQ(seen, alpn + ":" + client.id().fmt_short());
  }
  run(server.close());
  run(client.close());
}

TEST(P2pEndpoint, HandshakeFailuresOpenNoConnection) {
  auto server = bind_or_die(loopback_config({"alpha/1"}));
  auto client = bind_or_die(loopback_config());
  struct Case {
    const char* name;
    EndpointAddr addr;
    std::string alpn;
    std::string error_part;
  };
  auto wrong = loopback_addr(server);
  wrong.id = EndpointSecretKey::generate().public_key();
  std::vector<Case> cases = {
      {"wrong id", wrong, "alpha/1", "instead of the endpoint dialled"},
      {"unknown alpn", loopback_addr(server), "gamma/1", "does not accept this ALPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(client.connect(c.addr, c.alpn));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().detailed();
    // The detailed form names what was dialled.
    EXPECT_NE(r.error().detailed().find(c.addr.id.to_string()), std::string::npos);
    auto accepted = run(within(server.accept(), 300ms));
    EXPECT_FALSE(accepted.has_value()) << "the acceptor surfaced a failed handshake";
  }
  // An endpoint without ALPNs accepts nothing.
  auto r = run(within(server.connect(loopback_addr(client), "alpha/1"), 1500ms));
  EXPECT_TRUE(!r || !*r);
  run(server.close());
  run(client.close());
}

TEST(P2pEndpoint, LargeTransferArrivesIntactWithFlowControl) {
  constexpr std::size_t kSize = 96u << 20;  // well past every receive window
  auto server = bind_or_die(loopback_config({"bulk/1"}));
  auto client = bind_or_die(loopback_config());
  std::vector<std::uint8_t> data(kSize);
  randombytes_buf(data.data(), data.size());
  const Hash32 sent_hash = hash_of(data);
  Hash32 got_hash{};
  std::optional<EndpointId> from;
  std::uint64_t received = run([&]() -> asio::awaitable<std::uint64_t> {
    using namespace asio::experimental::awaitable_operators;
    auto [ok, total] = co_await (send_acknowledged(client, loopback_addr(server), "bulk/1", data) &&
                                 receive_acknowledged(server, got_hash, from));
    EXPECT_TRUE(ok);
    co_return total;
  }(), 120s);
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(got_hash, sent_hash);
  run(server.close());
  run(client.close());
}

TEST(P2pEndpoint, FiftyConnectionsAtOnce) {
  constexpr int kConns = 50;
  auto server = bind_or_die(loopback_config({"many/1"}));
  auto client = bind_or_die(loopback_config());
  int ok = run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0, good = 0;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kConns; ++i) {
        auto conn = co_await server.accept();
        if (!conn) co_return;
        asio::co_spawn(ex, opt(serve_echo(*conn)), asio::detached);
      }
    }, asio::detached);
    for (int i = 0; i < kConns; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto conn = co_await client.connect(loopback_addr(server), "many/1");
        if (conn) {
          auto bi = co_await conn->open_bi();
          auto msg = bytes_of("connection " + std::to_string(i));
          if (bi && co_await bi->send.write_all(msg) && co_await bi->send.finish()) {
            auto back = co_await bi->recv.read_to_end(1024);
            if (back && *back == msg) ++good;
          }
        }
        ++done;
      }, asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < kConns) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return good;
  }());
  EXPECT_EQ(ok, kConns);
  run(server.close());
  run(client.close());
}

// A connected pair with one stream open from the client, for stream behaviour.
// A UDP port of loopback where nothing listens: its host answers "port unreachable".
asio::ip::udp::endpoint dead_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no UDP socket");
  ::close(fd);
  return {asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
}

// A dial gives up an address whose host answers its first packets with "port
// unreachable", and fails at once when no address is left; another address
// that answers still gets the connection.
TEST(P2pEndpoint, DialsGiveUpAddressesThatRefuse) {
  auto server = bind_or_die(loopback_config({"alpha/1"}));
  auto client = bind_or_die(loopback_config());
  const auto dead = dead_loopback_port();
  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> addresses;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"only a refusing address", {dead}, false},
      {"a refusing address beside one that answers", {dead, loopback_addr(server).direct_addresses.front()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndpointAddr addr{server.id(), {}, c.addresses};
    auto r = run(client.connect(addr, "alpha/1"));
    EXPECT_EQ(r.ok(), c.connects) << (r ? "" : r.error().detailed());
    if (r) {
      r->close(0, "done");
    } else {
      EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().detailed();
    }
  }
  run(server.close());
  run(client.close());
}

struct Pair {
  Endpoint server = bind_or_die(loopback_config({"pair/1"}));
  Endpoint client = bind_or_die(loopback_config());
  ~Pair() {
    run(server.close());
    run(client.close());
  }
  asio::awaitable<std::pair<BiStream, BiStream>> streams() {
    using namespace asio::experimental::awaitable_operators;
    auto [oc, os] = co_await (opt(client.connect(loopback_addr(server), "pair/1")) && opt(server.accept()));
    auto& c = *oc;
    auto& s = *os;
    if (!c || !s) throw std::runtime_error("no connection");
    auto cb = co_await c->open_bi();
    if (!cb) throw std::runtime_error("no stream");
    // The acceptor sees the stream once something was sent on it.
    std::array<std::uint8_t, 1> hello{7};
    (void)co_await cb->send.write_all(hello);
    auto sb = co_await s->accept_bi();
    if (!sb) throw std::runtime_error("no accepted stream");
    std::array<std::uint8_t, 1> got{};
    (void)co_await sb->recv.read_exact(got);
    conns.push_back(*c);
    conns.push_back(*s);
    co_return std::pair{*cb, *sb};
  }
  std::vector<Connection> conns;
};

TEST(P2pEndpoint, FinishIsEndOfStreamAndResetIsAnError) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    auto [c, s] = co_await p.streams();
    EXPECT_TRUE(co_await c.send.write_all(bytes_of("abc")));
    EXPECT_TRUE(co_await c.send.finish());
    auto second = co_await c.send.finish();
    EXPECT_FALSE(second) << "finishing twice must fail";
    std::array<std::uint8_t, 5> buf{};
    auto exact = co_await s.recv.read_exact(buf);
    EXPECT_FALSE(exact);
    if (!exact) {
      EXPECT_EQ(exact.error().message(), "early eof");
    }
    auto end = co_await s.recv.read(buf);
    EXPECT_TRUE(end && !end->has_value()) << "after the data, end of stream";

    // The other direction: a reset is an error for the reader, with the code.
    EXPECT_TRUE(co_await s.send.write_all(bytes_of("xyz")));
    s.send.reset(42);
    std::optional<Error> failure;
    for (int i = 0; i < 10 && !failure; ++i) {
      auto r = co_await c.recv.read(buf);
      if (!r) {
        failure = r.error();
      } else if (!r->has_value()) {
        break;
      }
    }
    EXPECT_TRUE(failure.has_value());
    if (failure) {
      EXPECT_NE(failure->message().find("reset by peer: code 42"), std::string::npos) << failure->message();
    }
  }());
}

// A sender learns what its peer acknowledged as it happens, and when the peer
// has everything; a stream the peer stopped is never delivered.
TEST(P2pEndpoint, DeliveryFollowsThePeersAcknowledgements) {
  for (const bool reader_stops : {false, true}) {
    SCOPED_TRACE(reader_stops ? "the reader stops the stream" : "the reader reads it all");
    Pair p;
    run([&]() -> asio::awaitable<void> {
      auto [c, s] = co_await p.streams();
      auto acked = std::make_shared<std::atomic<std::uint64_t>>(0);
      c.send.on_acknowledged([acked](std::uint64_t n) { acked->store(n); });
      // A stopped reader's data is more than the stream's window: the sender
      // cannot get it all out before the stop reaches it.
      const std::vector<std::uint8_t> data(reader_stops ? 24 << 20 : 3 << 20, 0x5a);
      if (reader_stops) s.recv.stop(9);
      auto written = co_await c.send.write_all(data);
      if (written) written = co_await c.send.finish();
      auto delivered = co_await c.send.delivered();
      EXPECT_EQ(delivered.ok(), !reader_stops);
      // The byte the pair's set-up wrote comes first.
      if (!reader_stops) {
        EXPECT_EQ(acked->load(), data.size() + 1);
      }
    }());
  }
}

TEST(P2pEndpoint, AbortedWaitsEndCleanlyAndCloseReachesThePeer) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    auto [c, s] = co_await p.streams();
    std::array<std::uint8_t, 4> buf{};
    // Nothing arrives: the read is cancelled by the time limit and the stream stays usable.
    auto timed_out = co_await within(s.recv.read(buf), 100ms);
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(co_await c.send.write_all(bytes_of("late")));
    auto late = co_await s.recv.read_exact(buf);
    EXPECT_TRUE(late) << (late ? "" : late.error().message());
    EXPECT_FALSE(co_await within(p.server.accept(), 100ms));

    // Closing with a code and reason: the peer's waits end with them.
    p.conns[0].close(7, "bye");
    auto why = co_await within(p.conns[1].closed(), 5s);
    EXPECT_TRUE(why.has_value());
    if (why) {
      EXPECT_EQ(why->message(), "closed by peer: bye (code 7)");
    }
    auto r = co_await s.recv.read(buf);
    EXPECT_FALSE(r);
  }());
  // A dial to a silent address is aborted cleanly by its caller.
  asio::io_context dummy;
  asio::ip::udp::socket silent(dummy, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EndpointAddr nowhere{EndpointSecretKey::generate().public_key(), {}, {silent.local_endpoint()}};
  auto r = run(within(p.client.connect(nowhere, "pair/1"), 300ms));
  EXPECT_FALSE(r.has_value());
}

TEST(P2pEndpoint, AddressesAndIpv6) {
  auto any = bind_or_die([] {
    EndpointConfig c;
    c.relay_mode = RelayMode::disabled();
    // A wildcard bind would ask the real network's gateway for a mapping.
    c.port_mapping = false;
    return c;
  }());
  auto addr = any.addr();
  EXPECT_EQ(addr.id, any.id());
  ASSERT_FALSE(addr.direct_addresses.empty());
  auto port = any.bound_sockets().front().port();
  bool has_loopback = false;
  for (const auto& a : addr.direct_addresses) {
    EXPECT_FALSE(a.address().is_unspecified());
    if (a.address().is_v4()) {
      EXPECT_EQ(a.port(), port);
    }
    has_loopback |= a.address().is_loopback();
  }
  EXPECT_TRUE(has_loopback);
  // The address stays what it is: a watch waits.
  EXPECT_FALSE(run(within(any.addr_changed(addr), 100ms)).has_value());
  run(any.close());

  EndpointConfig v6 = loopback_config({"six/1"});
  v6.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
  auto server = Endpoint::bind(v6);
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error().message();
  auto client = bind_or_die([] {
    EndpointConfig c;
    c.relay_mode = RelayMode::disabled();
    c.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    c.port_mapping = false;
    return c;
  }());
  EndpointAddr only6{server->id(), {}, {}};
  for (const auto& s : server->bound_sockets())
    if (s.address().is_v6()) only6.direct_addresses.push_back(s);
  ASSERT_EQ(only6.direct_addresses.size(), 1u);
  auto served = run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [oc, os] = co_await (opt(client.connect(only6, "six/1")) && opt(server->accept()));
    auto& c = *oc;
    auto& s = *os;
    if (!c) co_return c.error().detailed();
    co_return s ? s->remote_id().to_string() : s.error().message();
  }());
  EXPECT_EQ(served, client.id().to_string());
  run(server->close());
  run(client.close());
}

// Closing ends the endpoint's thread and joins it; what is asked of the
// endpoint or of its connections afterwards is answered at once.
TEST(P2pEndpoint, CloseJoinsItsThreadAndLaterCallsAnswerAtOnce) {
  auto server = bind_or_die(loopback_config({"alpha/1"}));
  auto client = bind_or_die(loopback_config());
  auto conn = run(client.connect(loopback_addr(server), "alpha/1"));
  ASSERT_TRUE(conn) << conn.error().detailed();
  auto& threads = detail::LoopThreads::instance();
  const auto running = threads.count();
  run(client.close());
  EXPECT_EQ(threads.count(), running - 1);
  EXPECT_TRUE(client.is_closed());
  auto accepted = run(within(client.accept(), 5s));
  ASSERT_TRUE(accepted.has_value());
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->error().message(), "endpoint closed");
  auto bi = run(within(conn->open_bi(), 5s));
  ASSERT_TRUE(bi.has_value());
  EXPECT_FALSE(*bi);
  // Letting go of the connection after the loop ended releases it at once, too.
  conn = Error("released");
  run(client.close());
  run(server.close());
  EXPECT_EQ(threads.count(), running - 2);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  randombytes_buf(v.data(), v.size());
  return v;
}

// Datagrams from a stranger (garbage, path messages, forged or damaged copies
// of the connection's own packets) are dropped: they open no connection, do not
// move the peer's path to the stranger, and the endpoint goes on working.
TEST(P2pEndpoint, ForeignAndMalformedDatagramsAreDroppedWithoutHarm) {
  auto server = bind_or_die(loopback_config({"echo/1"}));
  auto client = bind_or_die(loopback_config());
  auto server_sock = loopback_addr(server).direct_addresses.at(0);
  Tap tap(server_sock);
  EndpointAddr via_tap{server.id(), {}, {tap.sock.addr()}};
  auto [cc, sc] = run([&]() -> asio::awaitable<std::pair<Connection, Connection>> {
    using namespace asio::experimental::awaitable_operators;
    auto [oc, os] = co_await (opt(client.connect(via_tap, "echo/1")) && opt(server.accept()));
    if (!*oc || !*os) throw std::runtime_error("no connection through the tap");
    co_return std::pair{**oc, **os};
  }());
  // The handshake's last packets, short headers among them, pass the tap.
  ASSERT_TRUE(qf::testing::eventually([&] { return !tap.first(0x80, 0x00).empty(); }));
  auto initial = tap.first(0xc0, 0xc0);
  auto short_pkt = tap.first(0x80, 0x00);
  ASSERT_GE(initial.size(), 1200u);
  ASSERT_GT(short_pkt.size(), 1u + 16u);

  auto with_live_id = [&](std::size_t size) {
    auto d = random_bytes(size);
    d[0] = 0x40 | (d[0] & 0x3f);
    std::copy_n(short_pkt.begin() + 1, 16, d.begin() + 1);
    return d;
  };
  auto damaged = [](std::vector<std::uint8_t> d, std::size_t at) {
    d[at] ^= 0x20;
    return d;
  };
  std::vector<std::uint8_t> path_msg(detail::kPathMagic.begin(), detail::kPathMagic.end());
  path_msg.resize(64, 0x11);
  auto unknown_version = random_bytes(1200);
  unknown_version[0] = 0xc0;
  unknown_version[1] = 0x0a;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {0x40}},
      {"zeros", std::vector<std::uint8_t>(40, 0)},
      {"path message", path_msg},
      {"long header of an unknown version", unknown_version},
      {"the live connection's first packet again", initial},
      {"a first packet for another id, damaged", damaged(damaged(initial, 6), initial.size() - 40)},
      {"a live packet, damaged", damaged(short_pkt, short_pkt.size() - 1)},
      {"the live id, random rest (small)", with_live_id(60)},
      {"the live id, random rest (large)", with_live_id(8000)},
      {"random, nearly the largest datagram", random_bytes(65000)},
  };
  RawSocket stranger;
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) stranger.send(c.datagram, server_sock);

  EXPECT_FALSE(run(within(server.accept(), 300ms)).has_value()) << "a stranger's datagram opened a connection";
  // The acceptor speaks first: its packets must still go to the dialler's path.
  auto got = run([&, sc = sc, cc = cc]() mutable -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> asio::awaitable<bool> {
      auto bi = co_await sc.open_bi();
      co_return bi && co_await bi->send.write_all(bytes_of("still here")) && co_await bi->send.finish();
    };
    auto receive = [&]() -> asio::awaitable<std::string> {
      auto bi = co_await cc.accept_bi();
      if (!bi) co_return "accept: " + bi.error().message();
      auto data = co_await bi->recv.read_to_end(1024);
      co_return data ? std::string(data->begin(), data->end()) : "read: " + data.error().message();
    };
    auto exchange = [&]() -> asio::awaitable<std::string> {
      auto [sent, text] = co_await (send() && receive());
      co_return sent ? text : "send failed";
    };
    auto r = co_await within(exchange(), 3s);
    co_return r ? *r : "timed out";
  }());
  EXPECT_EQ(got, "still here");
  auto leaked = stranger.receive(200ms);
  EXPECT_FALSE(leaked.has_value()) << "the endpoint sent " << leaked->size() << " bytes to the stranger";

  // New connections are served as before.
  auto echoed = run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto dial = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await client.connect(loopback_addr(server), "echo/1");
      if (!conn) co_return "connect: " + conn.error().message();
      auto bi = co_await conn->open_bi();
      if (!bi) co_return "open: " + bi.error().message();
      (void)co_await bi->send.write_all(bytes_of("again"));
      (void)co_await bi->send.finish();
      auto back = co_await bi->recv.read_to_end(1024);
      conn->close(0, "done");
      co_return back ? std::string(back->begin(), back->end()) : "read: " + back.error().message();
    };
    auto [text, served] = co_await (dial() && opt(echo_once(server)));
    co_return text;
  }());
  EXPECT_EQ(echoed, "again");
  run(server.close());
  run(client.close());
}

// A direct path is confirmed by ping and pong through the first forwarder;
// when it goes silent the connection carries on over another path.
// Sets a flag when destroyed: shows that a coroutine's frame is gone.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  FrameGone(FrameGone&&) noexcept = default;
  ~FrameGone() {
    if (flag) flag->store(true);
  }
};

// A read whose buffer lives in the coroutine's frame, and that nothing answers.
asio::awaitable<void> read_into_frame(RecvStream recv, FrameGone, std::shared_ptr<std::atomic<bool>> started) {
  std::array<std::uint8_t, 4> buf{};
  started->store(true);
  (void)co_await recv.read(buf);
  ADD_FAILURE() << "the read was answered after its caller's context was destroyed";
}

// A wait whose caller's context is destroyed first (its owner stopped running
// it, as a runtime torn down at exit does) is ended on the endpoint's thread,
// and its frame goes with the context: nothing is posted into the context
// afterwards, no data lands in the frame's buffer, and the stream carries on.
TEST(P2pEndpoint, WaitsEndWithTheContextOfTheirCaller) {
  Pair p;
  auto [c, s] = run(p.streams());
  for (const bool on_runtime : {false, true}) {
    SCOPED_TRACE(on_runtime ? "a runtime's task" : "a plain io_context");
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    if (on_runtime) {
      qf::runtime::Runtime rt(1, 1);
      (void)qf::runtime::spawn(rt.executor(), read_into_frame(s.recv, FrameGone(gone), started));
      for (int i = 0; i < 1000 && !started->load(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(started->load());
    } else {
      asio::io_context io;
      asio::co_spawn(io, read_into_frame(s.recv, FrameGone(gone), started), asio::detached);
      io.poll();  // the read is waiting on the endpoint now
      ASSERT_TRUE(started->load());
    }
    EXPECT_TRUE(gone->load()) << "the frame outlived its context";
    // What arrives now is for the next read, not for the dead one.
    EXPECT_TRUE(run(c.send.write_all(bytes_of("late"))));
    std::array<std::uint8_t, 4> buf{};
    auto late = run(within(s.recv.read_exact(buf), 10s));
    ASSERT_TRUE(late.has_value() && late->ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "late");
  }
}

TEST(P2pEndpoint, ConnectionCarriesOnOverAnotherPathWhenItsOwnGoesSilent) {
  auto server = bind_or_die(loopback_config({"bulk/1"}));
  auto client = bind_or_die(loopback_config());
  const auto server_sock = loopback_addr(server).direct_addresses.at(0);
  Tap first(server_sock), second(server_sock, false);
  const EndpointAddr via{server.id(), {}, {first.sock.addr(), second.sock.addr()}};
  std::vector<std::uint8_t> data(4u << 20);
  randombytes_buf(data.data(), data.size());
  int first_probes_in = 0, first_probes_out = 0;

  auto got = run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [oc, os] = co_await (opt(client.connect(via, "bulk/1")) && opt(server.accept()));
    if (!*oc || !*os) co_return "no connection";
    auto cut = [&]() -> asio::awaitable<void> {
      // Both sides have pinged and answered over the first gate by now.
      co_await pause(1500ms);
      first_probes_in = first.probes_in;
      first_probes_out = first.probes_out;
      first.open = false;
      second.open = true;
    };
    auto r = co_await send_in_halves(**oc, **os, data, cut);
    (*oc)->close(0, "done");
    co_return r;
  }(), 90s);
  EXPECT_EQ(got, "sent intact");
  EXPECT_GE(first_probes_in, 2) << "the dialler's pings and pongs did not pass";
  EXPECT_GE(first_probes_out, 2) << "the acceptor's pings and pongs did not pass";
  EXPECT_GT(second.packets_in, 0);
  EXPECT_GT(second.probes_in, 0);
  run(server.close());
  run(client.close());
}

}  // namespace
}  // namespace qf::p2p
