/*
 * Checks the text form of a transfer ticket in both directions: a ticket is turned into bytes and
 * text, parsed back and compared, and damaged forms must be refused with a fixed message. The
 * helpers build a fixed id and hash, so a test can ask for them again and get equal values. Most
 * failure tests take the bytes of a good ticket, edit them at known offsets and wrap them again
 * with the prefix and base32, so that decoding succeeds and the layout parser is what refuses
 * them. The last tests cover the address modes and the hex form of a hash.
 */
#include <gtest/gtest.h>

#include "core/ticket.hpp"
#include "core/text.hpp"
#include "platform/runtime/codec.hpp"

namespace {

using namespace quillferry_core::core;
using asio::ip::make_address;
using asio::ip::udp;

qf::p2p::EndpointId test_id() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(42);
  return qf::p2p::EndpointSecretKey::from_bytes(seed).public_key();
}

// Bytes run 0, 7, 14 up to 217, all different and within one byte, so a shifted or reordered hash
// cannot compare equal.
ContentHash test_hash() {
  ContentHash h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return h;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a signed char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Wraps raw bytes as to_string does, without checking them, so tests can build tickets the class
// itself would not write.
std::string text_of_bytes(const std::vector<std::uint8_t>& bytes) {
  return "blob" + qf::base32_encode(bytes, qf::Base32Letters::Lower);
}

TEST(Ticket, BareTicketIs113CharactersAndRoundTrips) {
  TransferTicket t({test_id(), {}, {}}, test_hash(), BlobFormat::HashSeq);
  // Without addresses the layout is variant (1), id (32), relay tag (1), address count (1), format
  // (1) and hash (32), 68 bytes in all. That is 544 bits, which needs 109 base32 characters, plus
  // 4 for the prefix: 113.
  EXPECT_EQ(t.to_bytes().size(), 68u);
  const auto text = t.to_string();
  EXPECT_EQ(text.size(), 113u);
  EXPECT_EQ(text.substr(0, 4), "blob");
  EXPECT_EQ(text, lower(text));
  auto back = TransferTicket::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->addr().id, test_id());
  EXPECT_EQ(back->hash(), test_hash());
  EXPECT_EQ(back->format(), BlobFormat::HashSeq);
  EXPECT_EQ(*back, t);
  // Upper-case base32 after a lower-case prefix decodes too.
  EXPECT_EQ(*TransferTicket::parse("blob" + upper(text.substr(4))), t);
}

TEST(Ticket, ByteLayoutOfAddresses) {
  qf::p2p::EndpointAddr addr{test_id(),
                             {"https://relay.one/", "https://relay.two/"},
                             {udp::endpoint(make_address("::1"), 5),
                              udp::endpoint(make_address("10.0.0.2"), 443),
                              udp::endpoint(make_address("10.0.0.1"), 16384),
                              udp::endpoint(make_address("10.0.0.2"), 80),
                              udp::endpoint(make_address("10.0.0.2"), 443)}};
  TransferTicket t(addr, test_hash(), BlobFormat::HashSeq);
  const auto b = t.to_bytes();
  std::vector<std::uint8_t> expected{0x00};
  const auto id = test_id().as_bytes();
  expected.insert(expected.end(), id.begin(), id.end());
  const std::string url = "https://relay.one/";  // only the first relay
  expected.push_back(0x01);
  expected.push_back(static_cast<std::uint8_t>(url.size()));
  expected.insert(expected.end(), url.begin(), url.end());
  expected.push_back(4);  // duplicate dropped
  // Each address is a family tag (0 for IPv4, 1 for IPv6), the raw address and the port as a
  // varint, low seven bits first. Port 16384 is 2^14, so two empty groups with the continuation
  // bit precede 01; port 443 is 3 × 128 + 59, giving BB 03.
  for (auto x : {0, 10, 0, 0, 1, 0x80, 0x80, 0x01}) expected.push_back(static_cast<std::uint8_t>(x));
  for (auto x : {0, 10, 0, 0, 2, 80}) expected.push_back(static_cast<std::uint8_t>(x));
  for (auto x : {0, 10, 0, 0, 2, 0xBB, 0x03}) expected.push_back(static_cast<std::uint8_t>(x));
  expected.push_back(1);
  for (int i = 0; i < 15; ++i) expected.push_back(0);
  expected.push_back(1);
  expected.push_back(5);
  // Format byte: 1 stands for HashSeq.
  expected.push_back(1);
  const auto hash = test_hash();
  expected.insert(expected.end(), hash.bytes.begin(), hash.bytes.end());
  EXPECT_EQ(b, expected);

  auto back = TransferTicket::parse(t.to_string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->addr().relay_urls, std::vector<std::string>{url});
  // The ticket's own list must already be sorted and free of duplicates, or it would differ from
  // the parsed one.
  EXPECT_EQ(back->addr().direct_addresses, t.addr().direct_addresses);
  EXPECT_EQ(back->addr().direct_addresses.front(), udp::endpoint(make_address("10.0.0.1"), 16384));
}

TEST(Ticket, TrailingBytesAreIgnored) {
  TransferTicket t({test_id(), {}, {udp::endpoint(make_address("127.0.0.1"), 9)}}, test_hash(),
                   BlobFormat::Raw);
  auto bytes = t.to_bytes();
  for (int i = 0; i < 7; ++i) bytes.push_back(0xAB);
  auto back = TransferTicket::parse(text_of_bytes(bytes));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

TEST(Ticket, FailuresAreTheThreeFixedTexts) {
  const auto good = TransferTicket({test_id(), {}, {}}, test_hash(), BlobFormat::HashSeq);
  const auto good_text = good.to_string();
  const auto good_bytes = good.to_bytes();
  // Overwrites one byte of a copy. In this bare ticket offset 0 is the variant, 1 to 32 the id, 33
  // the relay tag, 34 the address count, 35 the format, and the hash starts at 36.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good_bytes;
    b[at] = value;
    return text_of_bytes(b);
  };
  std::array<std::uint8_t, 32> zero_id{};
  auto bad_id = good_bytes;
  std::copy(zero_id.begin(), zero_id.end(), bad_id.begin() + 1);

  // A layout with a relay whose URL is given by `url`.
  auto with_relay = [&](std::string url) {
    // Keeps the variant and id, writes relay tag 1 with a one-byte length, then resumes at offset
    // 34, which skips the original "no relay" tag at 33. The URLs used here are short enough for a
    // single length byte.
    std::vector<std::uint8_t> b(good_bytes.begin(), good_bytes.begin() + 33);
    b.push_back(1);
    b.push_back(static_cast<std::uint8_t>(url.size()));
    b.insert(b.end(), url.begin(), url.end());
    b.insert(b.end(), good_bytes.begin() + 34, good_bytes.end());
    return text_of_bytes(b);
  };
  // Proves that the helper builds a valid layout, so the refusals below come from the URL alone.
  ASSERT_TRUE(TransferTicket::parse(with_relay("https://relay.example:443/")).ok());

  const std::string prefix(kTicketWrongPrefix), encoding(kTicketBadEncoding),
      layout(kTicketBadLayout);
  struct Case {
    std::string text;
    std::string message;
  };
  // The expected text shows which stage refuses: prefix first (case-sensitive), then base32, then
  // layout. Cutting at 60 characters leaves 56 of base32, a valid length that decodes to 35 bytes,
  // so the failure is the absent format byte and not the encoding.
  const std::vector<Case> cases{
      {"", prefix},
      {"BLOB" + good_text.substr(4), prefix},
      {"blb" + good_text.substr(4), prefix},
      {good_text + "1", encoding},                       // outside the alphabet
      {good_text + "=", encoding},                       // no padding
      {good_text.substr(0, 4) + " " + good_text.substr(4), encoding},
      {"blob", layout},
      {"blobaa", layout},                                // one zero byte: id missing
      {good_text.substr(0, 60), layout},                 // bytes run out
      {with(0, 1), layout},                              // variant 1
      {text_of_bytes(bad_id), layout},                   // not an Ed25519 point
      {with(33, 2), layout},                             // relay tag
      {with(34, 1), layout},                             // one address, bytes run out
      {with(35, 2), layout},                             // format 2
      {with_relay("https://bad host/"), layout},
      {with_relay("no scheme"), layout},
      {with_relay("https://"), layout},
      {with_relay("https://h:99999/"), layout},
      {with_relay("\xff\xfe"), layout},
  };
  for (const auto& c : cases) {
    auto r = TransferTicket::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // The fixed text stands alone, with no underlying cause chained to it.
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

TEST(Ticket, EncodingLengthsAndTrailingBits) {
  const auto text = TransferTicket({test_id(), {}, {}}, test_hash(), BlobFormat::HashSeq).to_string();
  const auto rest = text.substr(4);
  ASSERT_EQ(rest.size(), 109u);
  // 109 = 13 × 8 + 5: the last character carries 4 bits of data and 1 unused bit.
  std::string flipped = text;
  const char last = flipped.back();
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  const auto v = alphabet.find(last);
  // An encoder leaves the unused lowest bit zero. XOR with 1 sets just that bit, so the data bits
  // are the same and only a strict check of the leftover bits can refuse the text.
  flipped.back() = alphabet[v ^ 1];
  auto r = TransferTicket::parse(flipped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTicketBadEncoding);
  // Lengths base32 cannot produce: 1, 3 or 6 characters past a multiple of 8.
  for (std::size_t extra : {1u, 3u, 6u}) {
    // The letter 'a' is value zero, so no leftover bit is set and the length alone (73, 75 or 78)
    // must cause the refusal.
    auto t = "blob" + std::string(8 * 9 + extra, 'a');
    EXPECT_EQ(TransferTicket::parse(t).error().message(), kTicketBadEncoding) << extra;
  }
}

TEST(Ticket, HugeAddressCountFailsWithoutAllocating) {
  auto b = TransferTicket({test_id(), {}, {}}, test_hash(), BlobFormat::HashSeq).to_bytes();
  // Keeps variant, id and relay tag, so the next byte read is the address count. Nine FF bytes
  // give 63 one bits and the final 01 gives the 64th.
  b.resize(34);
  for (int i = 0; i < 9; ++i) b.push_back(0xff);
  b.push_back(0x01);  // 2^64 - 1 addresses
  EXPECT_EQ(TransferTicket::parse(text_of_bytes(b)).error().message(), kTicketBadLayout);
  // An eleven-byte varint is longer than 64 bits allow.
  b.resize(34);
  for (int i = 0; i < 10; ++i) b.push_back(0x80);
  b.push_back(0x00);
  EXPECT_EQ(TransferTicket::parse(text_of_bytes(b)).error().message(), kTicketBadLayout);
}

TEST(Ticket, PortBeyondSixteenBitsIsLayoutFailure) {
  auto b = TransferTicket({test_id(), {}, {udp::endpoint(make_address("1.2.3.4"), 65535)}}, test_hash(),
                          BlobFormat::HashSeq)
               .to_bytes();
  // Port 65535 is FF FF 03 at offsets 40..42; 04 would make it 2^16 + ...
  ASSERT_EQ(b[42], 0x03);
  ASSERT_TRUE(TransferTicket::parse(text_of_bytes(b)).ok());
  // The port now decodes to 127 + 127 × 128 + 4 × 16384 = 81919. It must be refused, not cut down
  // to 16 bits.
  b[42] = 0x04;
  EXPECT_EQ(TransferTicket::parse(text_of_bytes(b)).error().message(), kTicketBadLayout);
}

TEST(Ticket, AddressModes) {
  const qf::p2p::EndpointAddr full{test_id(), {"https://r/"}, {udp::endpoint(make_address("1.2.3.4"), 1)}};
  struct Case {
    TicketAddressMode mode;
    bool relay, direct;
  };
  for (auto c : {Case{TicketAddressMode::None, false, false}, Case{TicketAddressMode::All, true, true},
                 Case{TicketAddressMode::RelayOnly, true, false},
                 Case{TicketAddressMode::DirectOnly, false, true}}) {
    // The mode is applied in place, so each case starts from a fresh copy of the full address. The
    // id must survive every mode, even None.
    auto a = full;
    apply_ticket_address_mode(a, c.mode);
    EXPECT_EQ(a.id, full.id);
    EXPECT_EQ(!a.relay_urls.empty(), c.relay);
    EXPECT_EQ(!a.direct_addresses.empty(), c.direct);
  }
}

TEST(Ticket, ContentHashHex) {
  ContentHash h;
  h.bytes[0] = 0xab;
  h.bytes[31] = 0x01;
  // Byte 0 is printed first and each byte takes two digits, so 0x01 keeps its leading zero. The 30
  // untouched bytes give the 60 zeros, which relies on a new hash starting out zeroed.
  EXPECT_EQ(h.to_hex(), "ab" + std::string(60, '0') + "01");
}

}  // namespace
