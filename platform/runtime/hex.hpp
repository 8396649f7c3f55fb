#pragma once
// Lower-case hexadecimal text of bytes, high nibble first: the one encoder for
// ids, hashes and folder names.

#include <cstdint>
#include <span>
#include <string>

namespace qf {

inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace qf
