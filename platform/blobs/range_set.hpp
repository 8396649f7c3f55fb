#pragma once
// A set of half-open ranges [start, end) of unsigned 64-bit positions, kept
// sorted and disjoint. The blob layer uses it for groups: the groups a request
// asks for, the groups of a partial blob that are verified, the groups missing.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/result.hpp"

namespace qf::blobs {

class RangeSet {
 public:
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    friend bool operator==(const Range&, const Range&) = default;
  };

  RangeSet() = default;
  static RangeSet all(std::uint64_t end) { RangeSet r; r.add(0, end); return r; }
  static RangeSet single(std::uint64_t start, std::uint64_t end) { RangeSet r; r.add(start, end); return r; }

  void add(std::uint64_t start, std::uint64_t end);
  void add(const RangeSet& other);
  bool empty() const { return ranges_.empty(); }
  // Does the set hold every position of [start, end)?
  bool contains(std::uint64_t start, std::uint64_t end) const;
  bool contains(std::uint64_t pos) const { return contains(pos, pos + 1); }
  // Does the set hold any position of [start, end)?
  bool intersects(std::uint64_t start, std::uint64_t end) const;
  // The positions of [0, end) that are not in the set.
  RangeSet complement(std::uint64_t end) const;
  // The positions of the set below `end`.
  RangeSet clipped(std::uint64_t end) const;
  // The positions of the set that are not in `other`.
  RangeSet minus(const RangeSet& other) const;
  std::uint64_t count() const;
  const std::vector<Range>& ranges() const { return ranges_; }

  // Compact form: the number of ranges, then each range as (gap to the end of
  // the previous one, length), all unsigned LEB128.
  std::vector<std::uint8_t> encode() const;
  void encode_to(std::vector<std::uint8_t>& out) const;
  // Reads the compact form from the front of `in`, advancing it. At most
  // `max_ranges` ranges are accepted; overlapping, empty or overflowing ranges
  // are refused.
  static Result<RangeSet> decode(std::span<const std::uint8_t>& in, std::uint64_t max_ranges);

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::vector<Range> ranges_;
};

// Unsigned LEB128: 7 bits a byte, lowest group first, high bit on every byte but the last.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Reads one varint from the front of `in`, advancing it; fails on a truncated
// or over-long (more than 10 bytes, or above 64 bits) encoding.
Result<std::uint64_t> get_varint(std::span<const std::uint8_t>& in);

}  // namespace qf::blobs
