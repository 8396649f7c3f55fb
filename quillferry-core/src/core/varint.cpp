/*
 * Writes and reads LEB128 numbers; for example, 300 becomes the bytes 0xAC 0x02.
 */
#include "core/varint.hpp"

namespace quillferry_core::core {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::optional<std::uint64_t> take_varint(std::span<const std::uint8_t>& rest, unsigned bits) {
  const unsigned max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (rest.empty()) return std::nullopt;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    const std::uint64_t group = b & 0x7f;
    const unsigned shift = 7 * i;
    // With 16 bits, the third byte has shift 14 and room for 2 bits, so a group above 3 is refused
    // instead of yielding a value too wide for the caller.
    if (shift + 7 > bits && (group >> (bits - shift)) != 0) return std::nullopt;
    value |= group << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace quillferry_core::core
