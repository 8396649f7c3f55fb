/*
 * Keeps a set of 64-bit integers as half-open ranges, sorted, non-empty and separated by gaps, and
 * converts it to and from a compact byte form. Insertion merges whatever overlaps or touches, and
 * the queries, set operations and encoding rely on that order. Encoding writes distances instead
 * of absolute positions, as varints; decoding rejects input that would break the same form.
 */
#include "platform/blobs/range_set.hpp"

#include <algorithm>

namespace qf::blobs {

void RangeSet::add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // First range that ends at or after `start` (touching ranges merge).
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const Range& r, std::uint64_t s) { return r.end < s; });
  // With [0,4) and [8,12) stored, adding [4,8) starts at the first range, absorbs both because
  // they touch it, and leaves the single range [0,12).
  auto last = it;
  while (last != ranges_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, Range{start, end});
}

void RangeSet::add(const RangeSet& other) {
  for (const auto& r : other.ranges_) add(r.start, r.end);
}

bool RangeSet::contains(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return true;
  // The first range ending after `start` is the only candidate: touching ranges are merged, so a
  // covered interval can't be spread over two of them.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uint64_t s, const Range& r) { return s < r.end; });
  return it != ranges_.end() && it->start <= start && end <= it->end;
}

bool RangeSet::intersects(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return false;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uint64_t s, const Range& r) { return s < r.end; });
  return it != ranges_.end() && it->start < end;
}

RangeSet RangeSet::complement(std::uint64_t end) const {
  RangeSet out;
  std::uint64_t pos = 0;
  for (const auto& r : ranges_) {
    if (r.start >= end) break;
    if (r.start > pos) out.ranges_.push_back(Range{pos, r.start});
    pos = std::max(pos, r.end);
  }
  if (pos < end) out.ranges_.push_back(Range{pos, end});
  return out;
}

RangeSet RangeSet::clipped(std::uint64_t end) const {
  RangeSet out;
  for (const auto& r : ranges_) {
    if (r.start >= end) break;
    out.ranges_.push_back(Range{r.start, std::min(r.end, end)});
  }
  return out;
}

RangeSet RangeSet::minus(const RangeSet& other) const {
  RangeSet out;
  auto o = other.ranges_.begin();
  for (const auto& r : ranges_) {
    std::uint64_t pos = r.start;
    while (o != other.ranges_.end() && o->end <= pos) ++o;
    // Scans with a copy of `o`, since one range of `other` may reach into several of ours and must
    // be seen again for the next one.
    for (auto it = o; it != other.ranges_.end() && it->start < r.end; ++it) {
      if (it->start > pos) out.ranges_.push_back(Range{pos, it->start});
      pos = std::max(pos, it->end);
    }
    if (pos < r.end) out.ranges_.push_back(Range{pos, r.end});
  }
  return out;
}

std::uint64_t RangeSet::count() const {
  std::uint64_t n = 0;
  for (const auto& r : ranges_) n += r.end - r.start;
  return n;
}

// Writes the count, then each range as its gap from the previous end and its length: [2,5) and
// [9,10) become 2, 2, 3, 4, 1.
void RangeSet::encode_to(std::vector<std::uint8_t>& out) const {
  put_varint(out, ranges_.size());
  std::uint64_t pos = 0;
  for (const auto& r : ranges_) {
    put_varint(out, r.start - pos);
    put_varint(out, r.end - r.start);
    pos = r.end;
  }
}

std::vector<std::uint8_t> RangeSet::encode() const {
  std::vector<std::uint8_t> out;
  encode_to(out);
  return out;
}

Result<RangeSet> RangeSet::decode(std::span<const std::uint8_t>& in, std::uint64_t max_ranges) {
  auto n = get_varint(in);
  if (!n) return n.error();
  // Checked before the reserve below, so a count read from the input can't request more room than
  // the caller allows.
  if (*n > max_ranges) return Error("too many ranges");
  RangeSet out;
  out.ranges_.reserve(static_cast<std::size_t>(*n));
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto gap = get_varint(in);
    if (!gap) return gap.error();
    auto len = get_varint(in);
    if (!len) return len.error();
    // Ranges after the first must leave a gap, or they would have been merged.
    if (*len == 0 || (i > 0 && *gap == 0)) return Error("malformed range");
    // The second test runs only once pos + gap is known to fit, so its own subtraction can't wrap.
    if (*gap > UINT64_MAX - pos || *len > UINT64_MAX - pos - *gap) return Error("range overflows");
    const std::uint64_t start = pos + *gap;
    out.ranges_.push_back(Range{start, start + *len});
    pos = start + *len;
  }
  return out;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, and the top one marks that more follow: 300 becomes 0xAC
    // 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Result<std::uint64_t> get_varint(std::span<const std::uint8_t>& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return Error("truncated varint");
    const std::uint8_t b = in[i];
    // Nine bytes carry 63 bits, leaving room for just one more in the tenth.
    if (i == 9 && b > 1) return Error("varint overflows 64 bits");
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      in = in.subspan(i + 1);
      return value;
    }
  }
  return Error("varint too long");
}

}  // namespace qf::blobs
