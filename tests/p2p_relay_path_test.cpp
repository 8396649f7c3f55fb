// Endpoints reaching each other through a relay on loopback: the home relay in
// the endpoint's address, connections and a bulk stream with no direct address
// at all (both the dialling and the accepting side; in large packets), losing and regaining the
// relay, an unreachable relay, a sender the relay names falsely, and the relay
// list setting.

#include <sodium.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/p2p/relay_client.hpp"
#include "platform/p2p/relay_paths.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"
#include "support/dead_ports.hpp"
#include "support/log_lines.hpp"
#include "support/p2p_halves.hpp"
#include "support/p2p_harness.hpp"
#include "support/p2p_hashing.hpp"
#include "support/raw_udp.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;

Endpoint bind_or_die(EndpointConfig c) {
  auto ep = Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error().detailed());
  return *ep;
}

class RelayPath : public ::testing::Test {
 protected:
  void SetUp() override { start_relay(0); }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  void start_relay(std::uint16_t port) {
    qf::relay::ServerOptions o;
    o.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
    o.probe = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), probe_port_);
    auto s = qf::relay::Server::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().detailed();
    relay_ = std::move(*s);
    probe_port_ = relay_->probe_endpoint()->port();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", relay_->tcp_endpoint().port()); }
  RelayMode mode() const { return RelayMode::custom({{{url(), probe_port_}}}); }
  // `homed`: the relay is the endpoint's own; else it has none but may use a peer's.
  EndpointConfig config(std::vector<std::string> alpns = {}, bool homed = true) {
    auto c = loopback_config(std::move(alpns));
    c.relay_mode = homed ? mode() : RelayMode::custom({});
    // Candidates travel through the relay and get pinged: only loopback ones.
    c.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    return c;
  }
  // The address of `ep` once it lists a home relay (bounded).
  static EndpointAddr homed_addr(Endpoint& ep) {
    auto known = ep.addr();
    for (int i = 0; i < 10 && known.relay_urls.empty(); ++i) {
      auto next = run(within(ep.addr_changed(known), 1s));
      if (next && *next) known = **next;
    }
    return known;
  }

  qf::runtime::Runtime rt_{2, 1};
  std::unique_ptr<qf::relay::Server> relay_;
  std::uint16_t probe_port_ = 0;
};

TEST_F(RelayPath, HomeRelayJoinsTheAddressAndWakesTheWatch) {
  qf::testing::Lines log;
  auto ep = bind_or_die(config());
  auto before = ep.addr();
  auto changed = run(within(ep.addr_changed(before), 5s));
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->relay_urls, std::vector<std::string>{url()});
  // The relay sees the loopback socket itself: nothing new to add.
  ASSERT_TRUE(log.wait_for("address probe answered", qf::testing::patient(10s))) << log.text();
  EXPECT_EQ(ep.addr().direct_addresses, before.direct_addresses);
  EXPECT_TRUE(log.with("the relay sees this endpoint at another address").empty()) << log.text();
  EXPECT_EQ(relay_->authenticated_count(), 1u);
  run(ep.close());

  // Without relays nothing connects and nothing is listed.
  auto none = bind_or_die(loopback_config());
  EXPECT_FALSE(run(within(none.addr_changed(none.addr()), 500ms)));
  EXPECT_TRUE(none.addr().relay_urls.empty());
  run(none.close());
}

// Sends `size` random bytes over one stream and answers whether the acceptor
// got them intact and knew the dialler.
bool bulk_through(Endpoint& dialler, Endpoint& acceptor, const EndpointAddr& to, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  randombytes_buf(data.data(), data.size());
  const Hash32 sent_hash = hash_of(data);
  Hash32 got_hash{};
  std::optional<EndpointId> seen;
  std::uint64_t received = run([&]() -> asio::awaitable<std::uint64_t> {
    using namespace asio::experimental::awaitable_operators;
    auto [ok, total] = co_await (send_acknowledged(dialler, to, "bulk/1", data) &&
                                 receive_acknowledged(acceptor, got_hash, seen));
    EXPECT_TRUE(ok);
    co_return total;
  }(), 120s);
  EXPECT_EQ(seen, dialler.id());
  EXPECT_EQ(received, size);
  return received == size && got_hash == sent_hash && seen == dialler.id();
}

TEST_F(RelayPath, StreamIntactThroughTheRelayAloneFromEitherKindOfDialler) {
  struct Case {
    const char* name;
    bool dialler_homed;  // else it opens a connection to the peer's relay on demand
  };
  for (const auto& c : {Case{"dialler homed at the same relay", true}, Case{"dialler without relays", false}}) {
    SCOPED_TRACE(c.name);
    // Punching would find the direct path: UDP between the two is lost.
    auto no_udp = [](const asio::ip::udp::endpoint&) { return true; };
    auto ac = config({"bulk/1"}), dc = config({}, c.dialler_homed);
    ac.drop_udp_to = dc.drop_udp_to = no_udp;
    auto acceptor = bind_or_die(std::move(ac));
    auto dialler = bind_or_die(std::move(dc));
    auto home = homed_addr(acceptor);
    ASSERT_EQ(home.relay_urls, std::vector<std::string>{url()});
    if (c.dialler_homed) {
      ASSERT_FALSE(homed_addr(dialler).relay_urls.empty());
    }
    // No direct address: the relay is the only way, both ways.
    EndpointAddr relay_only{acceptor.id(), home.relay_urls, {}};
    const auto before = relay_->routed();
    const std::size_t size = 8u << 20;
    EXPECT_TRUE(bulk_through(dialler, acceptor, relay_only, size));
    // The relay link has no MTU: the data went in packets far larger than a
    // UDP path takes (1,280 bytes would need more than 6,500 of them).
    const auto routed = relay_->routed();
    EXPECT_GE(routed.bytes - before.bytes, size);
    EXPECT_LT(routed.datagrams - before.datagrams, size / 2048);
    EXPECT_EQ(relay_->authenticated_count(), 2u);
    run(dialler.close());
    run(acceptor.close());
  }
}

TEST_F(RelayPath, RelayAndDirectTogetherStillConnect) {
  auto acceptor = bind_or_die(config({"bulk/1"}));
  auto dialler = bind_or_die(config());
  auto to = homed_addr(acceptor);
  to.direct_addresses = loopback_addr(acceptor).direct_addresses;
  EXPECT_TRUE(bulk_through(dialler, acceptor, to, 1u << 20));
  run(dialler.close());
  run(acceptor.close());
}

// Punching through the relay finds a direct path (here only through a tap:
// the acceptor's own sockets are unreachable for the dialler); ping and pong
// confirm it and the connection moves there. When it goes silent the relay
// takes over and a transfer running meanwhile carries on.
TEST_F(RelayPath, PunchedDirectPathCarriesTheConnectionUntilItDiesThenTheRelayDoes) {
  auto acceptor = bind_or_die(config({"bulk/1"}));
  auto home = homed_addr(acceptor);
  ASSERT_FALSE(home.relay_urls.empty());
  const auto own = acceptor.bound_sockets();
  Tap tap(loopback_addr(acceptor).direct_addresses.at(0));
  auto dc = config();
  dc.drop_udp_to = [own](const asio::ip::udp::endpoint& to) { return std::find(own.begin(), own.end(), to) != own.end(); };
  auto dialler = bind_or_die(std::move(dc));
  ASSERT_FALSE(homed_addr(dialler).relay_urls.empty());
  const EndpointAddr to{acceptor.id(), home.relay_urls, {tap.sock.addr()}};
  std::vector<std::uint8_t> data(8u << 20);
  randombytes_buf(data.data(), data.size());
  std::size_t direct_bytes = 0;
  int probes_in = 0, probes_out = 0;
  auto got = run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [oc, os] = co_await (opt(dialler.connect(to, "bulk/1")) && opt(acceptor.accept()));
    if (!*oc || !*os) co_return "no connection";
    // Punching takes a round or two: the data starts once a pong has come
    // back the direct way (bounded, should it never).
    for (int i = 0; i < 3000 && tap.probes_out == 0; ++i) co_await pause(10ms);
    auto cut = [&]() -> asio::awaitable<void> {
      direct_bytes = tap.bytes_in;
      probes_in = tap.probes_in;
      probes_out = tap.probes_out;
      tap.open = false;
      co_return;
    };
    auto r = co_await send_in_halves(**oc, **os, data, cut);
    (*oc)->close(0, "done");
    co_return r;
  }(), 90s);
  EXPECT_EQ(got, "sent intact");
  EXPECT_GT(probes_in, 0);
  EXPECT_GT(probes_out, 0);
  // Most of the first half went the direct way.
  EXPECT_GT(direct_bytes, data.size() / 4);
  run(dialler.close());
  run(acceptor.close());
}

// Takes a stopped relay's ports until it comes back on them, so that no other
// test is given them meanwhile: connections are refused, probes go unanswered.
class HeldPorts {
 public:
  HeldPorts(std::uint16_t tcp_port, std::uint16_t udp_port) {
    // The old relay's sockets may still be closing.
    for (int i = 0; i < 500 && !(bind_tcp(tcp_port) && bind_udp(udp_port)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  bool held() const { return tcp_.is_open() && udp_.is_open(); }

 private:
  bool bind_tcp(std::uint16_t port) {
    if (tcp_.is_open()) return true;
    asio::error_code ec;
    tcp_.open(asio::ip::tcp::v4(), ec);
    // As the relay's own listener does: connections it closed may linger.
    if (!ec) tcp_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) tcp_.close(ec);
    return tcp_.is_open();
  }
  bool bind_udp(std::uint16_t port) {
    if (udp_.is_open()) return true;
    asio::error_code ec;
    udp_.open(asio::ip::udp::v4(), ec);
    if (!ec) udp_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) udp_.close(ec);
    return udp_.is_open();
  }

  asio::io_context io_;
  asio::ip::tcp::socket tcp_{io_};
  asio::ip::udp::socket udp_{io_};
};

TEST_F(RelayPath, LosingTheRelayAndGettingItBack) {
  qf::testing::Lines log;
  auto ep = bind_or_die(config());
  auto known = homed_addr(ep);
  ASSERT_EQ(known.relay_urls, std::vector<std::string>{url()});
  const auto port = relay_->tcp_endpoint().port();
  relay_->stop();
  relay_.reset();
  std::optional<HeldPorts> held(std::in_place, port, probe_port_);
  ASSERT_TRUE(held->held());
  auto gone = run(within(ep.addr_changed(known), 5s));
  ASSERT_TRUE(gone && *gone);
  EXPECT_TRUE((*gone)->relay_urls.empty());
  // Reconnecting fails and backs off between attempts; then the relay
  // returns on the same ports.
  ASSERT_TRUE(log.wait_for("cannot reach a relay", qf::testing::patient(20s), 2)) << log.text();
  held.reset();
  start_relay(port);
  auto back = run(within(ep.addr_changed(**gone), 20s));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->relay_urls, std::vector<std::string>{url()});
  run(ep.close());
}

TEST_F(RelayPath, AnUnreachableRelayLeavesDirectConnectionsWorking) {
  // A port nobody listens on, held so that no other test can take it meanwhile.
  const qf::testing::DeadPorts dead_ports;
  auto dead = RelayMode::custom({{{dead_ports.tcp_url(), 0}}});
  auto acceptor_cfg = loopback_config({"bulk/1"});
  acceptor_cfg.relay_mode = dead;
  auto dialler_cfg = loopback_config();
  dialler_cfg.relay_mode = dead;
  auto acceptor = bind_or_die(std::move(acceptor_cfg));
  auto dialler = bind_or_die(std::move(dialler_cfg));
  EXPECT_TRUE(bulk_through(dialler, acceptor, loopback_addr(acceptor), 1u << 20));
  EXPECT_TRUE(acceptor.addr().relay_urls.empty());
  run(dialler.close());
  run(acceptor.close());
}

// A relay client that forwards UDP from a socket of the test into the relay
// under its own id, and back: the acceptor hears a sender the handshake does
// not confirm.
TEST_F(RelayPath, ARelayedHandshakeFromAnotherKeyThanTheRelayNamedIsDropped) {
  auto acceptor = bind_or_die(config({"bulk/1"}));
  auto home = homed_addr(acceptor);
  ASSERT_FALSE(home.relay_urls.empty());
  auto dialler = bind_or_die(config({}, false));

  asio::io_context io;
  asio::ip::udp::socket proxy(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  proxy.non_blocking(true);
  RelayClientOptions o;
  o.url = url();
  auto client = rt_.block_on(RelayClient::connect(o, EndpointSecretKey::generate()));
  ASSERT_TRUE(client.ok()) << client.error().detailed();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<asio::ip::udp::endpoint> dialler_at;
  std::thread up([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      auto n = proxy.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::lock_guard lock(mu);
      dialler_at = from;
      (*client)->send(acceptor.id(), std::span(buf.data(), n));
    }
  });
  std::thread down([&, c = *client] {
    for (;;) {
      auto ev = rt_.block_on(c->recv());
      if (!ev) return;
      std::lock_guard lock(mu);
      if (auto* d = std::get_if<RelayDatagram>(&*ev); d && dialler_at) {
        asio::error_code ec;
        proxy.send_to(asio::buffer(d->data), *dialler_at, 0, ec);
      }
    }
  });
  EndpointAddr via_proxy{acceptor.id(), {}, {proxy.local_endpoint()}};
  auto dial = run(within(dialler.connect(via_proxy, "bulk/1"), 4s));
  auto accepted = run(within(acceptor.accept(), 500ms));
  EXPECT_FALSE(accepted.has_value()) << "the acceptor handed out a connection the relay misattributed";
  // The dialler may count its side as established before the acceptor refuses; it then ends.
  if (dial && *dial) {
    EXPECT_TRUE(run(within((*dial)->closed(), 5s)).has_value());
  }
  stop = true;
  (*client)->close();
  up.join();
  down.join();
  run(dialler.close());
  run(acceptor.close());
}

// The relay's probe service here is the test's own socket, which claims to see
// the endpoint at an address of a NAT.
TEST_F(RelayPath, TheAddressTheRelaySeesJoinsTheDirectAddresses) {
  asio::io_context io;
  asio::ip::udp::socket service(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint outside(asio::ip::make_address("127.0.0.9"), 4242);
  auto c = loopback_config();
  c.relay_mode = RelayMode::custom({{{url(), service.local_endpoint().port()}}});
  auto ep = bind_or_die(std::move(c));
  std::array<std::uint8_t, 256> buf{};
  asio::ip::udp::endpoint from;
  // A probe that never comes fails the test instead of hanging it.
  pollfd wait{service.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1) << "no probe came";
  asio::error_code ec;
  const std::size_t n = service.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto txid = relay::parse_probe_request(std::span(buf.data(), n));
  ASSERT_TRUE(txid.has_value());
  EXPECT_EQ(from, loopback_addr(ep).direct_addresses.at(0));
  auto known = ep.addr();
  // An answer from elsewhere, or to another request, changes nothing.
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  stranger.send_to(asio::buffer(relay::encode_probe_response(*txid, outside)), from);
  auto other = *txid;
  other[0] ^= 1;
  service.send_to(asio::buffer(relay::encode_probe_response(other, outside)), from);
  EXPECT_FALSE(run(within(ep.addr_changed(known), 300ms)));
  service.send_to(asio::buffer(relay::encode_probe_response(*txid, outside)), from);
  auto changed = run(within(ep.addr_changed(known), 5s));
  ASSERT_TRUE(changed && *changed);
  const auto& direct = (*changed)->direct_addresses;
  EXPECT_NE(std::find(direct.begin(), direct.end(), outside), direct.end());
  run(ep.close());
}

// The relay connections of an endpoint on their own: a connection opened on
// demand delivers what was sent while it connected, and closes once unused.
TEST_F(RelayPath, OnDemandConnectionsDeliverAndCloseWhenUnused) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  // RelayLinks lives on one thread: every call goes through `io`.
  auto on_io = [&](auto f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  auto peer_key = EndpointSecretKey::generate();
  RelayClientOptions o;
  o.url = url();
  auto peer = rt_.block_on(RelayClient::connect(o, peer_key));
  ASSERT_TRUE(peer.ok()) << peer.error().detailed();

  detail::RelayTimings timings;
  timings.idle = 300ms;
  std::unique_ptr<detail::RelayLinks> links;
  on_io([&] {
    links = std::make_unique<detail::RelayLinks>(io.get_executor(), EndpointSecretKey::generate(), RelayMap{},
                                                 detail::RelayLinks::Callbacks{}, timings);
    links->start();
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(links->send(url(), peer_key.public_key(), std::vector{i}));
  });
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto ev = rt_.block_on(qf::runtime::timeout(5s, (*peer)->recv()));
    ASSERT_TRUE(ev.ok() && *ev);
    auto* d = std::get_if<RelayDatagram>(&**ev);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data, std::vector{i});
  }
  EXPECT_EQ(relay_->authenticated_count(), 2u);
  // Unused for longer than the idle time (the sweep runs every second at most).
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (relay_->authenticated_count() != 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(relay_->authenticated_count(), 1u);
  on_io([&] { links->close(); });
  (*peer)->close();
  while (rt_.block_on((*peer)->recv())) {
  }
  work.reset();
  thread.join();
  links.reset();
}

TEST(RelayList, EntriesSeparatedByCommasOrWhitespace) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
    std::vector<std::string> rejected;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"  ,\n", {}, {}},
      {"http://a:3340", {"http://a:3340"}, {}},
      {"http://a:3340,https://b", {"http://a:3340", "https://b"}, {}},
      {" http://a:1 \t https://[::1]:2 ,, http://c:3\n", {"http://a:1", "https://[::1]:2", "http://c:3"}, {}},
      {"http://a:1, ftp://x, nonsense, https://b", {"http://a:1", "https://b"}, {"ftp://x", "nonsense"}},
      {"http://a:1 http://a:1", {"http://a:1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> rejected;
    auto map = parse_relay_list(c.text, &rejected);
    std::vector<std::string> urls;
    for (const auto& n : map.nodes) {
      urls.push_back(n.url);
      EXPECT_EQ(n.quic_port, 7842);
    }
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(rejected, c.rejected);
  }
}

TEST(RelayList, DefaultRelaysComeFromTheEnvironment) {
  ::unsetenv("QUILLFERRY_RELAYS");
  EXPECT_TRUE(default_relay_map().empty());
  EXPECT_TRUE(RelayMode::default_relays().relays().empty());
  ::setenv("QUILLFERRY_RELAYS", "http://127.0.0.1:3340, bad", 1);
  EXPECT_EQ(RelayMode::default_relays().relays(), (RelayMap{{{"http://127.0.0.1:3340", 7842}}}));
  ::unsetenv("QUILLFERRY_RELAYS");
  EXPECT_TRUE(default_relay_map().empty());
}

TEST(RelayList, BackoffDoublesToItsCeilingAndStartsOver) {
  detail::Backoff b(500ms, 4s);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 6; ++i) got.push_back(b.next());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 4s, 4s}));
  b.reset();
  EXPECT_EQ(b.next(), 500ms);
  EXPECT_TRUE(detail::same_relay("http://h:80", "http://h/"));
  EXPECT_FALSE(detail::same_relay("http://h:80", "https://h:80"));
}

}  // namespace
}  // namespace qf::p2p
