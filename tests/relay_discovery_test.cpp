// The relay's discovery service: what it stores into a real DNS server (Knot,
// started by the test on loopback with a zone and update key of its own), and
// what it refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/p2p/discovery.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace qf::p2p;
using namespace qf::p2p::discovery;
using asio::ip::make_address;
using asio::ip::udp;
using qf::Result;

// The same byte gives the same key each time, so a test can name an identity by a small number and
// rebuild its key wherever needed.
EndpointSecretKey key_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return EndpointSecretKey::from_bytes(seed);
}

// Binding to port 0 lets the system choose. The acceptor closes on return, so the port is free
// again but not reserved for the caller.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(DiscoveryTable, RateAndSizeBounds) {
  // Room for two records, one request a second and a burst of three. Client a spends its burst at
  // 0, has half a request's worth at 0.5 and is refused, and has enough again at 1.6.
  qf::relay::DiscoveryTable table(2, 1.0, 3.0);
  const auto a = make_address("192.0.2.1");
  const auto b = make_address("192.0.2.2");
  EXPECT_TRUE(table.allow_request(a, 0));
  EXPECT_TRUE(table.allow_request(a, 0));
  EXPECT_TRUE(table.allow_request(a, 0));
  EXPECT_FALSE(table.allow_request(a, 0.5));
  EXPECT_TRUE(table.allow_request(b, 0.5));  // another client is not held back
  EXPECT_TRUE(table.allow_request(a, 1.6));

  const auto now = unix_now_us();
  // Signs a record without relay or addresses; ts is in microseconds, life in seconds.
  auto body = [&](std::uint8_t k, std::uint64_t ts, std::uint32_t life) {
    const auto key = key_from(k);
    return encode_strings(sign_record(Record{key.public_key(), std::nullopt, {}, ts, life}, key));
  };
  // Takes the two steps of a publication: check() judges the body, and stored() enters the record
  // only when check() handed one back. A refused body thus leaves the table as it was.
  auto put = [&](std::uint8_t k, std::uint64_t ts, std::uint32_t life = 600) {
    auto v = table.check(id_label(key_from(k).public_key()), body(k, ts, life), now);
    if (v.record) table.stored(*v.record);
    return v.status;
  };
  EXPECT_EQ(put(1, now - 2'000'000, 3), 204);  // expires a second from now
  EXPECT_EQ(put(2, now), 204);
  EXPECT_EQ(put(3, now), 503);  // full
  EXPECT_EQ(put(2, now), 409);  // replayed
  // Moves the clock by passing a later time instead of sleeping. Record 1 ran out at now + 1 s, so
  // at now + 2 s just record 2 holds a place and the key refused with 503 fits.
  auto later = table.check(id_label(key_from(3).public_key()), body(3, now + 2'000'000, 600), now + 2'000'000);
  EXPECT_EQ(later.status, 204) << later.reason;  // the expired one made room
}

// Puts a relay server with discovery in front of a Knot server. Tests publish over HTTP to url_
// and look records up over DNS, straight from Knot, so a lookup shows what was really stored.
// server_ is declared after rt_ and is therefore destroyed before the runtime it runs on.
class DiscoveryService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is free when picked, but knotd binds it only later: when some
    // other process took it meanwhile the script says so (75) and another port
    // is tried.
    int rc = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      dns_port_ = free_port();
      const std::string cmd = "bash " QF_KNOT_SH " start " + dir_.path().string() + " 127.0.0.1 " +
                              std::to_string(dns_port_) + " disc.test";
      rc = std::system(cmd.c_str());
      // std::system returns a wait status, not the exit code, so it has to be unpacked. Success
      // and failures other than 75 end the loop at once.
      if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 75) break;
    }
    // Skipping leaves SetUp before knot_started_ and server_ are set; TearDown still runs and
    // checks both.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "knotd is not installed";
    ASSERT_EQ(rc, 0);
    knot_started_ = true;
    std::ifstream key_file(dir_.path() / "tsig.key");
    std::string key_text;
    std::getline(key_file, key_text);
    auto key = dns::parse_tsig_key(key_text);
    ASSERT_TRUE(key.ok());

    qf::relay::ServerOptions options;
    options.listen = asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0);
    qf::relay::DiscoveryOptions d;
    d.listen = asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0);
    d.dns_server = asio::ip::tcp::endpoint(make_address("127.0.0.1"), dns_port_);
    d.zone = "disc.test";
    d.tsig = *key;
    // High enough that the tests' own publications do not run into the rate limit.
    d.rate = 1000;
    d.burst = 1000;
    options.discovery = d;
    auto server = qf::relay::Server::start(rt_.executor(), options);
    ASSERT_TRUE(server.ok()) << server.error().detailed();
    server_ = std::move(*server);
    // The service listens on port 0, so its real port is known only after the start.
    url_ = "http://127.0.0.1:" + std::to_string(server_->discovery_endpoint()->port());
  }
  void TearDown() override {
    if (server_) server_->stop();
    stop_knot();
  }
  // May be called twice: a test stops Knot midway and TearDown calls this again. The cleared flag
  // makes the second call do nothing.
  void stop_knot() {
    if (knot_started_) (void)std::system(("bash " QF_KNOT_SH " stop " + dir_.path().string()).c_str());
    knot_started_ = false;
  }

  Result<void> publish(const EndpointId& id, std::vector<std::string> strings) {
    return rt_.block_on(publish_record(url_, std::nullopt, id, std::move(strings)));
  }
  // The status line of a hand-made request.
  std::string raw(const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(make_address("127.0.0.1"), server_->discovery_endpoint()->port()));
    asio::write(s, asio::buffer(request));
    std::string out;
    asio::error_code ec;
    // Reads until the server closes the connection; ec takes the end of file that would otherwise
    // be thrown.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out.substr(0, out.find("\r\n"));
  }
  Result<EndpointAddr> lookup(const EndpointId& id) {
    asio::io_context io;
    std::promise<Result<EndpointAddr>> got;
    resolve(io.get_executor(), {DnsLookup{"disc.test", "127.0.0.1:" + std::to_string(dns_port_)}}, id,
            [&](Result<EndpointAddr> r) { got.set_value(std::move(r)); });
    // Returns once the lookup has no work left, by which time the handler has filled the promise.
    io.run();
    return got.get_future().get();
  }

  qf::testing::TempFolder dir_;
  std::uint16_t dns_port_ = 0;
  bool knot_started_ = false;
  qf::runtime::Runtime rt_{2, 1};
  std::unique_ptr<qf::relay::Server> server_;
  std::string url_;
};

TEST_F(DiscoveryService, StoresSignedNewerRecordsInDnsAndRefusesTheRest) {
  const auto key = key_from(1);
  const auto id = key.public_key();
  const auto now = unix_now_us();
  Record first{id, std::string("http://127.0.0.1:3340"), {udp::endpoint(make_address("127.0.0.1"), 5000)}, now, 600};
  auto ok = publish(id, sign_record(first, key));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto found = lookup(id);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->relay_urls, std::vector<std::string>{"http://127.0.0.1:3340"});
  EXPECT_EQ(found->direct_addresses, first.direct_addresses);

  // Refused, each with its reason; the stored record stays.
  Record moved = first;
  // The other port tells the records apart: had a refused one been stored, the lookup after the
  // loop would return 6000 instead of 5000.
  moved.direct_addresses = {udp::endpoint(make_address("127.0.0.1"), 6000)};
  Record replayed = moved;
  replayed.timestamp_us = now - 1;
  Record expired = moved;
  // 700 s old with a life of 600 s, so it ran out 100 s ago. It is also older than the stored
  // record, yet the answer expected is 400, not 409.
  expired.timestamp_us = now - 700'000'000;
  struct Case {
    const char* name;
    EndpointId as;
    std::vector<std::string> strings;
    const char* part;
  } cases[] = {
      {"forged for another identity", id, sign_record(moved, key_from(2)), "(403)"},
      {"published under another id", key_from(2).public_key(), sign_record(moved, key), "(403)"},
      {"older timestamp", id, sign_record(replayed, key), "(409)"},
      {"same timestamp", id, sign_record(first, key), "(409)"},
      {"expired", id, sign_record(expired, key), "(400)"},
      {"garbage", id, {"hello", "world"}, "(400)"},
  };
  for (const auto& c : cases) {
    auto r = publish(c.as, c.strings);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.part), std::string::npos) << c.name << ": " << r.error().message();
  }
  found = lookup(id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->direct_addresses, first.direct_addresses);

  const std::string label = id_label(id);
  // The 5000 bytes are announced but never sent, so the answer has to come from the headers alone.
  EXPECT_EQ(raw("PUT /discovery/" + label + " HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"), "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(raw("PUT /discovery/" + label + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"),
            "HTTP/1.1 411 Length Required");
  EXPECT_EQ(raw("PUT /discovery/nope HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(raw("GET /discovery/" + label + " HTTP/1.1\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed");
  // These headers never end: 9000 characters follow without a line break, and the server must give
  // up on size.
  EXPECT_EQ(raw("PUT /discovery/" + label + " HTTP/1.1\r\n" + std::string(9000, 'x')), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(raw("\r\n\r\n"), "HTTP/1.1 400 Bad Request");

  // A newer record replaces the old one.
  moved.timestamp_us = now + 1;
  ASSERT_TRUE(publish(id, sign_record(moved, key)).ok());
  found = lookup(id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->direct_addresses, moved.direct_addresses);

  // With the DNS server gone the service says so, and lookups fail in time.
  stop_knot();
  // Newer than the stored record once more, so that the refusal comes from the failed DNS update
  // and not from the timestamp.
  moved.timestamp_us = now + 2;
  auto down = publish(id, sign_record(moved, key));
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("(502)"), std::string::npos) << down.error().message();
  auto gone = lookup(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("no discovery record found"), std::string::npos) << gone.error().message();
}

TEST_F(DiscoveryService, ClientsBeyondTheirRateAreTurnedAway) {
  // A second service on the same DNS server with a tight rate.
  std::ifstream key_file(dir_.path() / "tsig.key");
  std::string key_text;
  std::getline(key_file, key_text);
  qf::relay::DiscoveryOptions d;
  d.listen = asio::ip::tcp::endpoint(make_address("127.0.0.1"), 0);
  d.dns_server = asio::ip::tcp::endpoint(make_address("127.0.0.1"), dns_port_);
  d.zone = "disc.test";
  d.tsig = *dns::parse_tsig_key(key_text);
  // One request per 100 s: nothing noticeable is regained during the loop, so the burst of 2
  // covers the first two publications and the third is refused.
  d.rate = 0.01;
  d.burst = 2;
  auto tight = qf::relay::DiscoveryService::start(rt_.executor(), d, nullptr);
  ASSERT_TRUE(tight.ok());
  // publish() sends to url_, so from here on it reaches the tight service instead of the one from
  // SetUp.
  url_ = "http://127.0.0.1:" + std::to_string((*tight)->endpoint().port());
  const auto key = key_from(3);
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    // The timestamp is taken anew in each round; with a fixed one the second publication would be
    // refused as a replay.
    Record r{key.public_key(), std::nullopt, {}, unix_now_us(), 600};
    auto out = publish(key.public_key(), sign_record(r, key));
    codes.push_back(out.ok() ? "ok" : out.error().message());
  }
  EXPECT_EQ(codes[0], "ok");
  EXPECT_EQ(codes[1], "ok");
  EXPECT_NE(codes[2].find("(429)"), std::string::npos) << codes[2];
  (*tight)->stop();
}

}  // namespace
