/*
 * Checks how the text of an environment variable becomes a secret key, and how a relay choice
 * becomes a relay mode. The key tests set the variable for the whole process, load the key and
 * unset it again, so they must not run at the same time in one process. They share one fixed seed,
 * encoded in several ways.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/codec.hpp"
#include "core/secret_key.hpp"
#include "core/text.hpp"

namespace {

using namespace quillferry_core::core;

// The bytes 0xa0 to 0xbf put letters into the hex form, so its upper-case and lower-case spellings
// differ.
std::array<std::uint8_t, 32> sample_seed() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

TEST(SecretKey, UnsetOrNotUtf8GivesFreshKeys) {
  ::unsetenv(kSecretKeyVariable);
  auto a = load_or_generate_secret_key();
  auto b = load_or_generate_secret_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key(), b->public_key());
  // Text that is not UTF-8 counts as no value and gives a fresh key, unlike readable text that is
  // wrong, which is refused.
  auto c = secret_key_from_value("\xff\xfe");
  ASSERT_TRUE(c.ok());
}

TEST(SecretKey, AcceptedForms) {
  const auto seed = sample_seed();
  const auto hex = qf::hex_encode(seed);
  const auto b32 = qf::base32_encode(seed, qf::Base32Letters::Upper);
  // 32 bytes are 256 bits, and at 5 bits a letter that takes 52 letters.
  ASSERT_EQ(b32.size(), 52u);
  std::string b32_lower = b32;
  for (auto& c : b32_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& text : {hex, b32, b32_lower}) {
    ::setenv(kSecretKeyVariable, text.c_str(), 1);
    auto k1 = load_or_generate_secret_key();
    auto k2 = load_or_generate_secret_key();
    ASSERT_TRUE(k1.ok()) << text;
    EXPECT_EQ(k1->to_bytes(), seed) << text;
    EXPECT_EQ(k1->public_key(), k2->public_key());
  }
  ::unsetenv(kSecretKeyVariable);
}

TEST(SecretKey, RefusedValues) {
  const auto seed = sample_seed();
  std::string hex_upper = qf::hex_encode(seed);
  for (auto& c : hex_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::array<std::uint8_t, 35> long_key{};
  const auto b32_35 = qf::base32_encode(long_key, qf::Base32Letters::Upper);
  // Well-formed base32, but 35 bytes long: 280 / 5 = 56 letters.
  ASSERT_EQ(b32_35.size(), 56u);
  auto b32_bad_tail = qf::base32_encode(seed, qf::Base32Letters::Upper);
  // 52 letters hold 260 bits, 4 more than the key; B sets the lowest of them.
  b32_bad_tail.back() = 'B';  // unused bits set
  for (const auto& text : {std::string(), hex_upper, b32_35, b32_bad_tail,
                           std::string(64, 'g'), std::string("not a key"),
                           qf::base32_encode(seed, qf::Base32Letters::Upper) + "="}) {
    ::setenv(kSecretKeyVariable, text.c_str(), 1);
    auto k = load_or_generate_secret_key();
    // A bad value must fail and not fall back to a fresh key, which would quietly change the
    // identity.
    ASSERT_FALSE(k.ok()) << text;
    EXPECT_EQ(k.error().message(), "invalid secret");
    EXPECT_EQ(k.error().chain().size(), 2u);
  }
  ::unsetenv(kSecretKeyVariable);
}

TEST(SecretKey, RelayChoiceToRelayMode) {
  EXPECT_TRUE(endpoint_option_or_default({RelayChoice::Disabled{}}).is_disabled());
  EXPECT_TRUE(endpoint_option_or_default({}).is_default());
  auto custom = endpoint_option_or_default({RelayChoice::Custom{"https://relay.test/"}});
  ASSERT_TRUE(custom.is_custom());
  // The custom choice gives just a URL; the map entry adds the port 7842.
  EXPECT_EQ(*custom.custom_map(), (qf::p2p::RelayMap{{{"https://relay.test/", 7842}}}));
}

}  // namespace
