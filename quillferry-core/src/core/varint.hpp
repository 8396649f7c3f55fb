#pragma once
// Unsigned LEB128 numbers (7 bits a byte, lowest group first, high bit set on
// every byte but the last), as the ticket layout and the collection names use.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillferry_core::core {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

// Takes a number of at most `bits` bits (≤ 64) from the front of `rest`: at most
// ceil(bits / 7) bytes and no value beyond the type. Nullopt when the bytes
// end first or the number does not fit; `rest` is then left in between.
std::optional<std::uint64_t> take_varint(std::span<const std::uint8_t>& rest, unsigned bits);

}  // namespace quillferry_core::core
