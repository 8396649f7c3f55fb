#pragma once
// Ed25519 identities of endpoints. An endpoint is its key pair; its id is the
// 32-byte public key.
//
// Text form of a public key: 64 lower-case hexadecimal digits, high nibble
// first. `fmt_short()` gives the first 5 bytes (10 hex digits) for log lines.
// A secret key has no text form and no formatter on purpose: it never reaches
// a log line, a message or a file.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/runtime/result.hpp"

namespace qf::p2p {

class Signature {
 public:
  static constexpr std::size_t kSize = 64;

  explicit Signature(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // Fails unless `bytes` holds exactly 64 bytes.
  static Result<Signature> from_slice(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kSize>& as_bytes() const { return bytes_; }
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Fails for bytes that are not a usable Ed25519 point (not on the curve,
  // not canonical, or of small order).
  static Result<PublicKey> from_bytes(const std::array<std::uint8_t, kSize>& bytes);
  // The same for a slice; also fails unless it holds exactly 32 bytes.
  static Result<PublicKey> from_slice(std::span<const std::uint8_t> bytes);
  // Parses the text form (64 lower-case hex digits).
  static Result<PublicKey> parse(std::string_view text);

  const std::array<std::uint8_t, kSize>& as_bytes() const { return bytes_; }

  // True when `signature` is this key's signature of `message`.
  bool verify(std::span<const std::uint8_t> message, const Signature& signature) const;

  // 64 lower-case hex digits.
  std::string to_string() const;
  // The first 5 bytes as 10 lower-case hex digits.
  std::string fmt_short() const;

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend class EndpointSecretKey;
  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kSize> bytes_;
};

// The identity of an endpoint on the network.
using EndpointId = PublicKey;

// The 32-byte Ed25519 seed of an endpoint. The memory is wiped when the key
// goes away.
class EndpointSecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A fresh key from the system's secure random generator.
  static EndpointSecretKey generate();
  static EndpointSecretKey from_bytes(const std::array<std::uint8_t, kSize>& seed);

  EndpointSecretKey(const EndpointSecretKey&) = default;
  EndpointSecretKey& operator=(const EndpointSecretKey&) = default;
  ~EndpointSecretKey();

  std::array<std::uint8_t, kSize> to_bytes() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  Signature sign(std::span<const std::uint8_t> message) const;

  friend bool operator==(const EndpointSecretKey& a, const EndpointSecretKey& b);

 private:
  EndpointSecretKey(const std::array<std::uint8_t, kSize>& seed, const PublicKey& pub)
      : seed_(seed), public_(pub) {}
  std::array<std::uint8_t, kSize> seed_;
  PublicKey public_;
};

}  // namespace qf::p2p

template <>
struct std::hash<qf::p2p::PublicKey> {
  std::size_t operator()(const qf::p2p::PublicKey& key) const noexcept {
    // Public keys are uniformly distributed: their first bytes hash well.
    std::size_t h = 0;
    const auto& b = key.as_bytes();
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | b[i];
    return h;
  }
};

template <>
struct fmt::formatter<qf::p2p::PublicKey> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qf::p2p::PublicKey& key, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(key.to_string(), ctx);
  }
};
