/*
 * Checks the endpoint key types, the text form of endpoint addresses and the relay mode values,
 * with no network involved. Most key tests build a secret key from a fixed seed, so each run sees
 * the same keys, and then examine the public key derived from it. Signing is tested once against
 * published values and once with fresh random keys. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "platform/p2p/addr.hpp"
#include "platform/p2p/keys.hpp"
#include "platform/p2p/relay_map.hpp"

namespace {

using qf::p2p::EndpointAddr;
using qf::p2p::EndpointSecretKey;
using qf::p2p::PublicKey;

// Repeating one byte gives a reproducible seed, and different fill values give the different keys
// that the comparison tests need.
std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

TEST(Keys, SeedGivesTheStandardPublicKey) {
  // RFC 8032, test 1.
  std::array<std::uint8_t, 32> seed{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                    0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                    0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  auto key = EndpointSecretKey::from_bytes(seed);
  EXPECT_EQ(key.public_key().to_string(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The short form is the first ten hex digits, which is five bytes of the key.
  EXPECT_EQ(key.public_key().fmt_short(), "d75a980182");
  EXPECT_EQ(key.to_bytes(), seed);
  // This vector signs the empty message. Only the first and last of the 64 signature bytes are
  // compared.
  auto sig = key.sign({});
  EXPECT_EQ(sig.as_bytes()[0], 0xe5);
  EXPECT_EQ(sig.as_bytes()[63], 0x0b);
}

TEST(Keys, SignAndVerify) {
  auto key = EndpointSecretKey::generate();
  std::vector<std::uint8_t> msg{1, 2, 3};
  auto sig = key.sign(msg);
  EXPECT_TRUE(key.public_key().verify(msg, sig));
  // Changing one byte must break the signature, while the key stays the right one.
  msg[0] = 9;
  EXPECT_FALSE(key.public_key().verify(msg, sig));
  auto other = EndpointSecretKey::generate();
  EXPECT_NE(other.public_key(), key.public_key());
  // The original bytes are spelled out again because msg now starts with 9. The wrong key is then
  // the only reason left to fail.
  EXPECT_FALSE(other.public_key().verify(std::vector<std::uint8_t>{1, 2, 3}, sig));
}

TEST(Keys, PublicKeyRejectsInvalidPoints) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(PublicKey::from_bytes(zero).ok());  // small order
  std::array<std::uint8_t, 32> ff{};
  // With the sign bit taken off, these bytes encode 2^255 - 1, which is above the field prime
  // 2^255 - 19.
  ff.fill(0xff);
  EXPECT_FALSE(PublicKey::from_bytes(ff).ok());  // not canonical
  auto pk = EndpointSecretKey::from_bytes(seed_of(7)).public_key();
  ASSERT_TRUE(PublicKey::from_bytes(pk.as_bytes()).ok());
  EXPECT_EQ(*PublicKey::from_bytes(pk.as_bytes()), pk);
  // A slice has its length checked at run time, so one byte short of 32 has to come back as an
  // error.
  EXPECT_FALSE(PublicKey::from_slice(std::span(pk.as_bytes()).first(31)).ok());
}

TEST(Keys, TextFormRoundTripsAndRejectsOtherForms) {
  auto pk = EndpointSecretKey::from_bytes(seed_of(3)).public_key();
  auto text = pk.to_string();
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(*PublicKey::parse(text), pk);
  EXPECT_EQ(fmt::format("{}", pk), text);
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A key whose hex digits held no letters would look the same in upper case and rightly parse, so
  // the check applies only when the texts differ.
  if (upper != text) {
    EXPECT_FALSE(PublicKey::parse(upper).ok());
  }
  EXPECT_FALSE(PublicKey::parse(text.substr(1)).ok());
  EXPECT_FALSE(PublicKey::parse("").ok());
}

TEST(Keys, PublicKeysAreOrderedAndHashable) {
  auto a = EndpointSecretKey::from_bytes(seed_of(1)).public_key();
  auto b = EndpointSecretKey::from_bytes(seed_of(2)).public_key();
  std::set<PublicKey> ordered{a, b, a};
  std::unordered_set<PublicKey> hashed{a, b, a};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  // Ordering follows the raw key bytes, not the seeds.
  EXPECT_EQ(a < b, a.as_bytes() < b.as_bytes());
}

TEST(Keys, SecretKeysCompareBySeed) {
  EXPECT_EQ(EndpointSecretKey::from_bytes(seed_of(1)), EndpointSecretKey::from_bytes(seed_of(1)));
  EXPECT_FALSE(EndpointSecretKey::from_bytes(seed_of(1)) == EndpointSecretKey::from_bytes(seed_of(2)));
}

TEST(EndpointAddrText, ListsIdRelaysAndDirectAddresses) {
  auto id = EndpointSecretKey::from_bytes(seed_of(1)).public_key();
  EndpointAddr addr{id,
                    {"https://relay.example/"},
                    {asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.2"), 443),
                     asio::ip::udp::endpoint(asio::ip::make_address("::1"), 7)}};
  // The IPv6 address is printed in brackets, which keeps its own colons apart from the one before
  // the port.
  EXPECT_EQ(addr.debug_text(), "EndpointAddr { id: " + id.to_string() +
                                   ", relay_urls: [\"https://relay.example/\"], direct_addresses: "
                                   "[192.168.1.2:443, [::1]:7] }");
  EndpointAddr bare{id, {}, {}};
  EXPECT_EQ(bare.debug_text(),
            "EndpointAddr { id: " + id.to_string() + ", relay_urls: [], direct_addresses: [] }");
}

TEST(RelayModeValues, DefaultIsDefaultRelays) {
  EXPECT_TRUE(qf::p2p::RelayMode().is_default());
  auto custom = qf::p2p::RelayMode::custom({{{"https://r/", 7842}}});
  ASSERT_NE(custom.custom_map(), nullptr);
  EXPECT_EQ(custom.custom_map()->nodes.at(0).quic_port, 7842);
  EXPECT_EQ(qf::p2p::RelayMode::disabled().custom_map(), nullptr);
}

}  // namespace
