#pragma once
// The text forms of bytes used across the code base: lower-case hexadecimal
// (ids, hashes, signatures, folder names) and RFC 4648 base32 without padding
// (tickets, secret keys, DNS labels of ids). Each has one spelling per value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.hpp"

namespace qf {

// Lower-case hexadecimal text of bytes, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Which letters a reader takes for hex digits a-f.
enum class HexLetters { LowerOnly, EitherCase };

// The value of one hex digit, or -1 for anything else.
int hex_digit_value(char c, HexLetters letters = HexLetters::LowerOnly);

// Decodes exactly `out.size()` bytes from twice as many digits; false (with
// `out` in an unspecified state) for another length or a character that is
// not a digit.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out, HexLetters letters = HexLetters::LowerOnly);

// The base32 alphabet's letters: tickets and DNS labels write them small,
// the secret key variable large.
enum class Base32Letters { Upper, Lower };

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Letters letters);

// Decodes base32 written in the given letters. Fails with "invalid base32
// length" for a length base32 cannot produce, "invalid base32 character" for
// one outside the alphabet, and "non-zero trailing bits in base32" when the
// last character's unused bits are not zero.
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text, Base32Letters letters);

}  // namespace qf
