// Address discovery records, their DNS form, and lookups against DNS servers
// that answer badly.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <asio/io_context.hpp>

#include "platform/p2p/discovery.hpp"
#include "platform/p2p/discovery_record.hpp"
#include "platform/p2p/dns_wire.hpp"
#include "platform/p2p/endpoint.hpp"
#include "tests/support/p2p_harness.hpp"

namespace {

using namespace qf::p2p;
using namespace qf::p2p::discovery;
using asio::ip::make_address;
using asio::ip::udp;
using qf::Result;

// One byte repeated 32 times makes the seed, so equal arguments give the same key and a test can
// rebuild an identity from a small number.
EndpointSecretKey key_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return EndpointSecretKey::from_bytes(seed);
}

// One IPv4 and one IPv6 address, so that both text forms get signed. The timestamp is in
// microseconds and the lifetime in seconds. The result depends on the key alone, so a test can
// call this again to get the value to compare with.
Record sample(const EndpointSecretKey& key) {
  return Record{key.public_key(),
                std::string("https://relay.example"),
                {udp::endpoint(make_address("192.0.2.7"), 4000), udp::endpoint(make_address("2001:db8::1"), 4001)},
                1'700'000'000'000'000ull,
                1800};
}

TEST(DiscoveryRecord, SignedRecordVerifiesForItsIdOnly) {
  const auto key = key_from(1);
  const auto strings = sign_record(sample(key), key);
  // The six strings are time, lifetime, relay, the two addresses and, last, the signature. This
  // stops the test when the count is off, as the lines below index into the list.
  ASSERT_EQ(strings.size(), 6u);
  EXPECT_EQ(strings[0], "t=1700000000000000");
  EXPECT_EQ(strings[2], "r=https://relay.example");
  EXPECT_EQ(strings[4], "a=[2001:db8::1]:4001");
  auto back = verify_record(key.public_key(), strings);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, sample(key));

  // No relay and no address is still a record (the peer is merely unreachable).
  Record bare{key.public_key(), std::nullopt, {}, 5, 60};
  auto bare_back = verify_record(key.public_key(), sign_record(bare, key));
  ASSERT_TRUE(bare_back.ok());
  EXPECT_EQ(*bare_back, bare);

  // The strings are intact and only the id asked for differs, so a genuine record cannot be passed
  // off as another endpoint's.
  EXPECT_FALSE(verify_record(key_from(2).public_key(), strings).ok());
}

TEST(DiscoveryRecord, RefusesForgedTamperedAndMalformedRecords) {
  const auto key = key_from(1);
  const auto other = key_from(2);
  const auto good = sign_record(sample(key), key);
  using Edit = std::function<void(std::vector<std::string>&)>;
  // A record signed by another key but naming our id.
  auto forged = sample(key);
  // The record still names the first key's id, and every field matches the good one. Only the
  // signature comes from the wrong key.
  const auto forged_strings = sign_record(forged, other);
  // The edits go by position: 0 time, 1 lifetime, 2 relay, 3 the IPv4 address, 4 the IPv6 address,
  // 5 the signature. Inserting at 3 puts a string between the relay and the addresses. If the
  // sample record changes shape, these indexes must change with it.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"forged", [&](auto& s) { s = forged_strings; }},
      {"newer timestamp", [](auto& s) { s[0] = "t=1700000000000001"; }},
      {"longer lifetime", [](auto& s) { s[1] = "l=1801"; }},
      {"other relay", [](auto& s) { s[2] = "r=https://evil.example"; }},
      {"other address", [](auto& s) { s[3] = "a=192.0.2.8:4000"; }},
      {"address dropped", [](auto& s) { s.erase(s.begin() + 3); }},
      {"address added", [](auto& s) { s.insert(s.begin() + 3, "a=192.0.2.9:1"); }},
      {"addresses swapped", [](auto& s) { std::swap(s[3], s[4]); }},
      {"signature flipped", [](auto& s) { s.back()[5] = s.back()[5] == '0' ? '1' : '0'; }},
      {"no signature", [](auto& s) { s.pop_back(); }},
      {"signature not last", [](auto& s) { std::swap(s[4], s[5]); }},
      {"signature upper-case", [](auto& s) { for (auto& c : s.back()) c = static_cast<char>(std::toupper(c)); }},
      {"signature short", [](auto& s) { s.back().pop_back(); }},
      {"empty", [](auto& s) { s.clear(); }},
      {"garbage", [](auto& s) { s = {"\x01\x02", "zz", "s="}; }},
      {"timestamp leading zero", [](auto& s) { s[0] = "t=01700000000000000"; }},
      {"timestamp signed", [](auto& s) { s[0] = "t=+1700000000000000"; }},
      {"timestamp missing", [](auto& s) { s.erase(s.begin()); }},
      {"lifetime zero", [](auto& s) { s[1] = "l=0"; }},
      {"lifetime too long", [](auto& s) { s[1] = "l=86401"; }},
      {"relay not a relay URL", [](auto& s) { s[2] = "r=ftp://x"; }},
      {"two relays", [](auto& s) { s.insert(s.begin() + 3, "r=https://relay.example"); }},
      {"unknown field", [](auto& s) { s.insert(s.begin() + 3, "x=1"); }},
      {"address unbracketed v6", [](auto& s) { s[4] = "a=2001:db8::1:4001"; }},
      {"address port zero", [](auto& s) { s[3] = "a=192.0.2.7:0"; }},
      {"address leading zero", [](auto& s) { s[3] = "a=192.0.2.07:4000"; }},
      {"address unspecified", [](auto& s) { s[3] = "a=0.0.0.0:4000"; }},
      {"address name", [](auto& s) { s[3] = "a=localhost:4000"; }},
      {"string too long", [](auto& s) { s[2] = "r=https://" + std::string(300, 'a'); }},
      {"too large", [](auto& s) { s.insert(s.begin() + 3, 8, "a=" + std::string(200, '1')); }},
  };
  for (const auto& [name, edit] : cases) {
    // Each case edits its own copy, so that one case's damage does not reach the next.
    auto s = good;
    edit(s);
    EXPECT_FALSE(verify_record(key.public_key(), s).ok()) << name;
  }

  Record many = sample(key);
  // With the two addresses of the sample this makes 22. A list that is too long is cut to the
  // limit, and the record still verifies.
  for (int i = 0; i < 20; ++i) many.direct_addresses.emplace_back(make_address("192.0.2.1"), 100 + i);
  auto capped = verify_record(key.public_key(), sign_record(many, key));
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->direct_addresses.size(), kMaxDirectAddresses);
}

TEST(DiscoveryRecord, Expiry) {
  // The lifetime of 60 seconds is 60'000'000 microseconds, so the record ends at 10'060'000'000.
  // That instant already counts as expired, and the microsecond before it does not.
  Record r{key_from(1).public_key(), std::nullopt, {}, 10'000'000'000, 60};
  struct Case {
    std::uint64_t now;
    bool expired;
  } cases[] = {
      {10'000'000'000, false},
      {10'059'999'999, false},
      {10'060'000'000, true},
      {10'000'000'000 - kMaxClockSkewUs, false},        // sender's clock a little ahead
      {10'000'000'000 - kMaxClockSkewUs - 1, true},     // too far in the future
  };
  for (const auto& c : cases) EXPECT_EQ(r.expired_at(c.now), c.expired) << c.now;
}

TEST(DiscoveryRecord, StringsEncodingAndLabels) {
  // The lengths at the edges: an empty string, and 255 bytes, the most that one length byte can
  // state.
  const std::vector<std::string> strings = {"t=1", "", std::string(255, 'x')};
  auto back = decode_strings(encode_strings(strings));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, strings);
  // The length byte promises three bytes and only two follow.
  const std::vector<std::uint8_t> truncated = {3, 'a', 'b'};
  EXPECT_FALSE(decode_strings(truncated).ok());
  EXPECT_FALSE(decode_strings(std::vector<std::uint8_t>(kMaxRecordBytes + 1, 0)).ok());

  const auto id = key_from(3).public_key();
  const auto label = id_label(id);
  // An id of 32 bytes is 256 bits. At five bits a character that takes 52 characters, which stays
  // under DNS's limit of 63 for one label.
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  auto parsed = parse_id_label(label);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);
  auto upper = label;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // 51 characters hold 255 bits, so the last one carries a single bit of the id and four spare
  // bits. Turning a final 'a' into 'b' sets a spare bit. Were that accepted, one id would have
  // several labels.
  auto last_bits = label;
  last_bits.back() = last_bits.back() == 'a' ? 'b' : 'a';
  // In order: upper case, one character short, one too many, the right length with a character
  // outside the alphabet, and the changed last character.
  for (const auto& bad : {upper, label.substr(1), label + "a", std::string(52, '1'), last_bits})
    EXPECT_FALSE(parse_id_label(bad).ok()) << bad;
  // The origin's trailing dot does not appear in the name.
  EXPECT_EQ(record_name(id, "disc.example."), "_quillferry." + label + ".disc.example");
}

// ---- DNS answers ----

struct Answer {
  // The message so far. Each method appends to it, so the order of the calls is the order on the
  // wire.
  std::vector<std::uint8_t> m;
  // High byte first, as DNS sends its numbers: 0x8180 becomes 0x81, 0x80.
  void u16(std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
  }
  // The name must be one that encode_name accepts, as its result is used unchecked.
  void name(std::string_view n) {
    auto w = dns::encode_name(n);
    m.insert(m.end(), w->begin(), w->end());
  }
  // Appends one whole record: owner, type (16 is TXT), class 1, a time to live of 30 seconds as
  // two halves, then length and data. Each string must fit in 255 bytes, since its length goes
  // into one byte. Another type keeps the same body, which gives a record that a TXT lookup has to
  // pass over.
  void txt(std::string_view owner, const std::vector<std::string>& strings, std::uint16_t type = 16) {
    name(owner);
    u16(type);
    u16(1);
    u16(0);
    u16(30);
    // Gathered apart, because the total length has to be written before the data.
    std::vector<std::uint8_t> rd;
    for (const auto& s : strings) {
      rd.push_back(static_cast<std::uint8_t>(s.size()));
      rd.insert(rd.end(), s.begin(), s.end());
    }
    u16(static_cast<std::uint16_t>(rd.size()));
    m.insert(m.end(), rd.begin(), rd.end());
  }
  // Writes the 12-byte header and one TXT question, whose name therefore starts at offset 12. The
  // count of answers is only declared here; the caller must append that many records, or the
  // message claims more than it holds.
  static Answer make(std::uint16_t flags, std::uint16_t answers, std::string_view qname) {
    Answer a;
    a.u16(7);
    a.u16(flags);
    a.u16(1);
    a.u16(answers);
    a.u16(0);
    a.u16(0);
    a.name(qname);
    a.u16(16);
    a.u16(1);
    return a;
  }
};

TEST(DnsWire, TxtAnswersOfTheAskedNameOnly) {
  // The mixed case is deliberate: the name asked for below is all lower case with a trailing dot,
  // and must still match.
  const std::string q = "_quillferry.abc.Disc.Example";
  // The flags mark a response without an error. The count of 4 covers the three records added by
  // txt and the one built by hand after them.
  auto a = Answer::make(0x8180, 4, q);
  a.txt("_quillferry.abc.disc.example", {"t=1", "l=2"});
  a.txt("_quillferry.other.disc.example", {"wrong"});
  a.txt(q, {"not txt"}, 1);
  // The owner as a compression pointer to the question's name (offset 12).
  a.m.insert(a.m.end(), {0xC0, 12});
  // Type, class, the two halves of the time to live, then a data length of 4: one length byte and
  // the three characters of "x=1".
  a.u16(16), a.u16(1), a.u16(0), a.u16(30), a.u16(4);
  a.m.insert(a.m.end(), {3, 'x', '=', '1'});
  auto got = dns::parse_txt_answer(a.m, "_quillferry.abc.disc.example.", 8);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (std::vector<std::string>{"t=1", "l=2"}));
  EXPECT_EQ((*got)[1], (std::vector<std::string>{"x=1"}));

  auto many = Answer::make(0x8180, 50, q);
  for (int i = 0; i < 50; ++i) many.txt(q, {"r" + std::to_string(i)});
  auto capped = dns::parse_txt_answer(many.m, q, 8);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 8u);

  // The last four bits of the flags are 3, the code for a name that does not exist. That is an
  // answer with no records, not a failure.
  auto nx = Answer::make(0x8183, 0, q);
  auto none = dns::parse_txt_answer(nx.m, q, 8);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DnsWire, RefusesBadAnswers) {
  const std::string q = "a.example";
  auto good = Answer::make(0x8180, 1, q);
  // The bytes that the edits below hit: 2 and 3 are the flags, 7 the low half of the answer count,
  // 12 the start of the question's name. The question ends at 27 and the record fills 27 to 49,
  // ending in a length byte of 1 and 'x'. So size() - 2 is that length byte, and a pointer to 40
  // leads forward into the record.
  good.txt(q, {"x"});
  using Edit = std::function<void(std::vector<std::uint8_t>&)>;
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"query, not response", [](auto& m) { m[2] &= 0x7F; }},
      {"truncated flag", [](auto& m) { m[2] |= 0x02; }},
      {"server failure", [](auto& m) { m[3] = 0x82; }},
      {"cut in header", [](auto& m) { m.resize(7); }},
      {"cut in record", [](auto& m) { m.pop_back(); }},
      {"more answers than present", [](auto& m) { m[7] = 2; }},
      {"string past rdata", [](auto& m) { m[m.size() - 2] = 9; }},
      {"pointer forward", [](auto& m) { m[12] = 0xC0, m[13] = 40; }},
      {"pointer to itself", [](auto& m) { m[12] = 0xC0, m[13] = 12; }},
      {"reserved label type", [](auto& m) { m[12] = 0x80; }},
  };
  for (const auto& [name, edit] : cases) {
    auto m = good.m;
    edit(m);
    EXPECT_FALSE(dns::parse_txt_answer(m, q, 8).ok()) << name;
  }
}

TEST(DnsWire, NamesAndTsigKeys) {
  EXPECT_TRUE(dns::encode_name("a.b.").ok());
  // An empty label in the middle, an empty one at the front, a label one over the limit of 63, and
  // a name beyond 255 bytes in all.
  for (auto bad : {std::string("a..b"), std::string(".a"), std::string(64, 'x'),
                   std::string(130, 'a') + "." + std::string(130, 'b')})
    EXPECT_FALSE(dns::encode_name(bad).ok()) << bad;

  // The newline at the end, as a key read from a text file would have, is not part of the secret.
  auto k = dns::parse_tsig_key("hmac-sha256:qf-key:c2VjcmV0\n");
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->name, "qf-key");
  EXPECT_EQ(std::string(k->secret.begin(), k->secret.end()), "secret");
  EXPECT_TRUE(dns::parse_tsig_key("qf-key:c2VjcmV0").ok());
  // An algorithm that is not accepted, a secret that is not base64, an empty secret, an empty
  // name, and no separator at all.
  for (auto bad : {"hmac-md5:k:c2VjcmV0", "k:not*base64", "k:", ":c2VjcmV0", "c2VjcmV0"})
    EXPECT_FALSE(dns::parse_tsig_key(bad).ok()) << bad;
}

// ---- lookups against DNS servers of the test's own ----

// A DNS server on loopback UDP whose answer to each query `reply` makes from
// the query's id and question (no answer at all when it returns nothing).
class FakeDns {
 public:
  using Reply = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& header_and_question)>;
  // Port 0 lets the system choose a free port, which server() then reports. The thread starts in
  // the body, once every member it uses is built. The reply function runs on that thread, so what
  // it captures must outlive this object.
  explicit FakeDns(Reply reply) : sock_(io_, udp::endpoint(make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 1500> buf{};
      while (!stop_) {
        // Waiting at most 50 ms at a time lets the loop notice stop_. A plain blocking receive
        // would keep the destructor waiting for a query that never comes.
        pollfd p{sock_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        udp::endpoint from;
        asio::error_code ec;
        const auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || n < 12) continue;
        ++queries;
        // The question ends after its name and type and class.
        std::size_t at = 12;
        while (at < n && buf[at] != 0) at += 1 + buf[at];
        // Steps over the zero byte that ends the name, two bytes of type and two of class. For
        // "a.example" the walk goes 12, 14, 22 and ends at 27.
        at += 5;
        // A question that runs past the bytes received is dropped, which also keeps the copy below
        // inside the datagram.
        if (at > n) continue;
        if (auto out = reply_(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(at))))
          sock_.send_to(asio::buffer(*out), from, 0, ec);
      }
    });
  }
  ~FakeDns() {
    // The flag must be set before the join, and the join must finish before the members go, since
    // the thread uses the socket and the reply function.
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return socket_address_text(sock_.local_endpoint()); }
  std::atomic<int> queries{0};

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  udp::socket sock_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An answer to `question` holding `records` as TXT records of `owner` (the
// question's own name when empty), with `flags`.
std::vector<std::uint8_t> txt_answer(const std::vector<std::uint8_t>& question,
                                     const std::vector<std::vector<std::string>>& records, std::uint16_t flags = 0x8580,
                                     const std::string& owner = "") {
  Answer a;
  // Starting from the query's own bytes keeps its id and question, which a resolver matches
  // against what it sent.
  a.m = question;
  a.m[2] = static_cast<std::uint8_t>(flags >> 8);
  a.m[3] = static_cast<std::uint8_t>(flags);
  a.m[6] = static_cast<std::uint8_t>(records.size() >> 8);
  a.m[7] = static_cast<std::uint8_t>(records.size());
  // FakeDns cuts off whatever followed the question, so a count of additional records copied from
  // the query would announce records that are not there.
  a.m[10] = a.m[11] = 0;
  for (const auto& r : records) {
    if (owner.empty()) {
      // A compression pointer to offset 12, the question's name, so the owner is the name asked
      // for, whatever it was.
      a.m.insert(a.m.end(), {0xC0, 12});
      a.u16(16), a.u16(1), a.u16(0), a.u16(30);
      std::vector<std::uint8_t> rd;
      for (const auto& str : r) {
        rd.push_back(static_cast<std::uint8_t>(str.size()));
        rd.insert(rd.end(), str.begin(), str.end());
      }
      a.u16(static_cast<std::uint16_t>(rd.size()));
      a.m.insert(a.m.end(), rd.begin(), rd.end());
    } else {
      a.txt(owner, r);
    }
  }
  return a.m;
}

Result<EndpointAddr> lookup(const std::string& servers, const EndpointId& id,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(2000)) {
  // The context serves this one lookup, and run() returns when no work is left on it. The callback
  // holds a reference to the promise, so both must stay alive until then.
  asio::io_context io;
  std::promise<Result<EndpointAddr>> got;
  discovery::resolve(io.get_executor(), {DnsLookup{"disc.test", servers}}, id,
                     [&](Result<EndpointAddr> r) { got.set_value(std::move(r)); }, deadline);
  io.run();
  return got.get_future().get();
}

TEST(DiscoveryLookup, VerifiedRecordsOnlyAndBadServersFailInTime) {
  const auto key = key_from(5);
  // The lookup judges expiry by the real clock, so the records are dated from now instead of with
  // a fixed time.
  const auto now = unix_now_us();
  Record fresh{key.public_key(), std::string("http://127.0.0.1:1"), {udp::endpoint(make_address("127.0.0.1"), 999)},
               now, 600};
  // One millisecond older and validly signed, with port 998 in place of 999: the address that
  // comes back shows which of the two records was taken.
  Record older = fresh;
  older.timestamp_us -= 1000;
  older.direct_addresses = {udp::endpoint(make_address("127.0.0.1"), 998)};
  Record expired = fresh;
  // Signed 700 seconds ago with a lifetime of 600, so it ran out 100 seconds ago though its
  // signature is good.
  expired.timestamp_us = now - 700'000'000;
  const auto good = sign_record(fresh, key);
  const auto forged = sign_record(fresh, key_from(6));
  std::vector<std::vector<std::string>> many(30, std::vector<std::string>{"junk"});
  many[2] = good;

  // The error text is a part to look for in the message, and is used only by cases that find
  // nothing.
  struct Case {
    const char* name;
    FakeDns::Reply reply;
    bool found;
    const char* error_part;
  };
  // The flags 0x8583 say no such name, 0x8582 server failure, and 0x8780 that the answer was cut
  // short. The last invites another try over TCP, where FakeDns does not listen.
  const std::vector<Case> cases = {
      {"valid, among an older one and garbage",
       [&](const auto& q) { return txt_answer(q, {{"x"}, sign_record(older, key), good}); }, true, ""},
      {"many records", [&](const auto& q) { return txt_answer(q, many); }, true, ""},
      {"forged", [&](const auto& q) { return txt_answer(q, {forged}); }, false, "signature does not verify"},
      {"expired", [&](const auto& q) { return txt_answer(q, {sign_record(expired, key)}); }, false, "expired"},
      {"wrong name", [&](const auto& q) { return txt_answer(q, {good}, 0x8580, "_quillferry.other.disc.test"); },
       false, "no record"},
      {"no such name", [&](const auto& q) { return txt_answer(q, {}, 0x8583); }, false, "no discovery record"},
      {"truncated, no TCP", [&](const auto& q) { return txt_answer(q, {good}, 0x8780); }, false, "no discovery record"},
      {"server failure", [&](const auto& q) { return txt_answer(q, {}, 0x8582); }, false, "no discovery record"},
      {"silent", [](const auto&) { return std::nullopt; }, false, "timed out"},
  };
  for (const auto& c : cases) {
    // Each case has its own server on its own port, gone at the end of the round, so no late
    // answer reaches the next case.
    FakeDns dns(c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto r = lookup(dns.server(), key.public_key());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(4)) << c.name;  // the deadline holds whatever the server does
    ASSERT_EQ(r.ok(), c.found) << c.name << ": " << (r.ok() ? r->debug_text() : r.error().message());
    if (c.found) {
      EXPECT_EQ(r->relay_urls, std::vector<std::string>{"http://127.0.0.1:1"}) << c.name;
      EXPECT_EQ(r->direct_addresses, fresh.direct_addresses) << c.name;
    } else {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(DiscoveryLookup, EndpointDialsAnIdAloneThroughItsRecord) {
  using namespace qf::p2p::testing;
  EndpointConfig server_config;
  server_config.alpns = {"test/1"};
  server_config.relay_mode = RelayMode::disabled();
  server_config.bind_v4 = udp::endpoint(make_address("127.0.0.1"), 0);
  server_config.port_mapping = false;
  server_config.discovery = {};
  auto server = Endpoint::bind(server_config);
  ASSERT_TRUE(server.ok());
  // The port was chosen at bind, so the addresses are read from the bound endpoint. The record is
  // made by hand because the server has no discovery configured.
  Record record{server->id(), std::nullopt, server->addr().direct_addresses, unix_now_us(), 600};
  // This must be the key behind server->id(); with any other the lookup would refuse the record.
  const auto strings = sign_record(record, server_config.secret_key);
  FakeDns dns([&](const auto& q) { return txt_answer(q, {strings}); });
  FakeDns silent([](const auto&) { return std::nullopt; });

  auto dial = [&](const std::string& servers) {
    EndpointConfig config;
    config.relay_mode = RelayMode::disabled();
    config.bind_v4 = udp::endpoint(make_address("127.0.0.1"), 0);
    config.port_mapping = false;
    config.discovery = {};
    config.discovery.lookups = {DnsLookup{"disc.test", servers}};
    auto client = Endpoint::bind(config);
    EXPECT_TRUE(client.ok());
    // The endpoints come in as parameters and not as captures, so the coroutine's frame holds its
    // own copies.
    return run([](Endpoint c, Endpoint s) -> asio::awaitable<Result<Connection>> {
      auto accepting = s.accept();
      // The address holds an id with no relay and no direct address, so the dial has to go through
      // the lookup.
      auto conn = co_await c.connect(EndpointAddr{s.id(), {}, {}}, "test/1");
      // Awaited only after a successful dial, since otherwise no connection would come and the
      // wait would not end.
      if (conn.ok()) (void)co_await std::move(accepting);
      co_return conn;
    }(*client, *server));
  };
  auto ok = dial(dns.server());
  ASSERT_TRUE(ok.ok()) << ok.error().detailed();
  EXPECT_EQ(ok->remote_id(), server->id());

  auto failed = dial(silent.server());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("the peer's address could not be discovered"), std::string::npos)
      << failed.error().message();
}

}  // namespace
