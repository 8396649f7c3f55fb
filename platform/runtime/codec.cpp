/*
 * Converts bytes to hex and base32 text and back, keeping no state between calls. Base32 runs
 * through a small bit accumulator in both directions: a whole group is taken as soon as enough
 * bits have gathered, and the leftover is padded with zeros when encoding and checked to be zeros
 * when decoding.
 */
#include "platform/runtime/codec.hpp"

namespace qf {
namespace {

constexpr std::string_view kUpperBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kLowerBase32 = "abcdefghijklmnopqrstuvwxyz234567";

std::string_view base32_alphabet(Base32Letters letters) {
  return letters == Base32Letters::Upper ? kUpperBase32 : kLowerBase32;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

int hex_digit_value(char c, HexLetters letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == HexLetters::EitherCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out, HexLetters letters) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i], letters);
    const int lo = hex_digit_value(text[2 * i + 1], letters);
    // Tested before the halves are joined, since a -1 would spread over the whole byte. Bytes
    // decoded earlier stay in `out`.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Letters letters) {
  const auto alphabet = base32_alphabet(letters);
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Old bits may fall off the top: at most 4 are pending when a byte comes in, so only the low
    // 12 matter.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  // Pads the last group on the right: 0xff gives 31 ('7'), then its remaining 3 bits become 28
  // ('4').
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text, Base32Letters letters) {
  // 8 characters carry 5 bytes; a tail of 1, 3 or 6 characters carries no
  // whole number of bytes.
  const auto tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return Error("invalid base32 length");
  const auto alphabet = base32_alphabet(letters);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return Error("invalid base32 character");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // "74" gathers 1020, yields 255 and leaves two zero bits; "75" leaves 01 and is refused, or both
  // would decode to 0xff.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return Error("non-zero trailing bits in base32");
  return out;
}

}  // namespace qf
