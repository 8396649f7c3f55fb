/*
 * Builds Ed25519 keys and signatures from raw bytes, hex text or random seeds, using libsodium.
 * Public keys given as a slice or as text pass a length check and then go through from_bytes,
 * where the point check sits. A secret key keeps only its seed and public half, so signing expands
 * the seed again each time and wipes the result. Functions that need the curve or the random
 * generator call ensure_sodium first, so callers have no set-up call to make.
 */
#include "platform/p2p/keys.hpp"

#include "platform/runtime/codec.hpp"

#include <cstdlib>

#include <sodium.h>

namespace qf::p2p {
namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so only a negative result is a failure.
  static const bool ready = [] { return sodium_init() >= 0; }();
  // Without a working library no identity can be made or checked.
  if (!ready) std::abort();
}

}  // namespace

Result<Signature> Signature::from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return Error("invalid signature length");
  std::array<std::uint8_t, kSize> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Signature(a);
}

Result<PublicKey> PublicKey::from_bytes(const std::array<std::uint8_t, kSize>& bytes) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return Error("invalid Ed25519 public key");
  }
  return PublicKey(bytes);
}

Result<PublicKey> PublicKey::from_slice(std::span<const std::uint8_t> bytes) {
  // Must come before the copy: a longer slice would write past the 32-byte array.
  if (bytes.size() != kSize) return Error("invalid public key length");
  std::array<std::uint8_t, kSize> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return from_bytes(a);
}

Result<PublicKey> PublicKey::parse(std::string_view text) {
  if (text.size() != kSize * 2) return Error("invalid public key length");
  std::array<std::uint8_t, kSize> a{};
  if (!qf::hex_decode(text, a)) return Error("invalid hex digit in public key");
  return from_bytes(a);
}

bool PublicKey::verify(std::span<const std::uint8_t> message, const Signature& signature) const {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.as_bytes().data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

std::string PublicKey::to_string() const { return qf::hex_encode(bytes_); }

std::string PublicKey::fmt_short() const { return qf::hex_encode(std::span(bytes_).first(5)); }

EndpointSecretKey EndpointSecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, kSize> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto key = from_bytes(seed);
  // The key holds its own copy of the seed by now, so this stack copy can go.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

EndpointSecretKey EndpointSecretKey::from_bytes(const std::array<std::uint8_t, kSize>& seed) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // libsodium's 64-byte secret key contains the seed, so it is wiped too.
  sodium_memzero(sk.data(), sk.size());
  // A key derived from a seed is always a valid point.
  return EndpointSecretKey(seed, PublicKey(pk));
}

// Each copy of a key wipes only its own seed; an array obtained from to_bytes() is left to its
// holder.
EndpointSecretKey::~EndpointSecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

Signature EndpointSecretKey::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  std::array<std::uint8_t, Signature::kSize> sig{};
  // The length output may be null because a detached signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return Signature(sig);
}

bool operator==(const EndpointSecretKey& a, const EndpointSecretKey& b) {
  // Compares in constant time, so timing does not show where seeds differ. The public half follows
  // from the seed and needs no comparison.
  return sodium_memcmp(a.seed_.data(), b.seed_.data(), EndpointSecretKey::kSize) == 0;
}

}  // namespace qf::p2p
