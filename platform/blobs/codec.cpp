// The wire form of requests and of the size that opens each blob of a response.

#include "platform/blobs/protocol.hpp"

#include <algorithm>

namespace qf::blobs {
namespace {

// The numeric value of `kind` is itself the wire byte, so it has to agree with the cases in
// decode_spec. Only Groups carries a payload; the other kinds take one byte.
void encode_spec(std::vector<std::uint8_t>& out, const RangeSpec& spec) {
  out.push_back(static_cast<std::uint8_t>(spec.kind));
  if (spec.kind == RangeSpec::Kind::Groups) spec.groups.encode_to(out);
}

// Advances the caller's span past what it reads, so successive calls decode neighbouring specs.
Result<RangeSpec> decode_spec(std::span<const std::uint8_t>& in) {
  if (in.empty()) return Error("truncated request");
  const std::uint8_t kind = in[0];
  in = in.subspan(1);
  switch (kind) {
    case 0: return RangeSpec::empty();
    case 1: return RangeSpec::all();
    case 2: return RangeSpec::last();
    case 3: {
      // Every range takes at least two bytes, which bounds the count by what is left.
      auto groups = RangeSet::decode(in, in.size() / 2);
      if (!groups) return groups.error();
      return RangeSpec::of(std::move(*groups));
    }
    default: return Error("unknown range kind");
  }
}

}  // namespace

void encode_blob_size(std::vector<std::uint8_t>& out, std::uint64_t size) {
  // Least significant byte first: a size of 258 goes out as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
}

// Reads eight bytes without checking the length, so the caller must supply them; GetDecoder does,
// as wanted() answers 8 in its Header phase.
std::uint64_t decode_blob_size(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  // Widened before the shift, as an int cannot be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return v;
}

GetRequest GetRequest::blob(const Hash& hash) { return GetRequest{hash, false, RangeSpec::all(), {}, {}}; }

GetRequest GetRequest::hash_seq_all(const Hash& hash) {
  return GetRequest{hash, true, RangeSpec::all(), RangeSpec::all(), {}};
}

// Children are asked for their last group only: once that verifies, GetDecoder counts the child's
// size as proven.
GetRequest GetRequest::sizes(const Hash& hash) {
  return GetRequest{hash, true, RangeSpec::all(), RangeSpec::last(), {}};
}

// The entry for child 0 overrides the default that the other children get.
GetRequest GetRequest::sizes_and_first(const Hash& hash) {
  return GetRequest{hash, true, RangeSpec::all(), RangeSpec::last(), {{0, RangeSpec::all()}}};
}

// When the children are known, `children` keeps its empty default, so a child not listed in
// children_missing is asked for nothing.
GetRequest GetRequest::missing(const HashAndFormat& content, const LocalInfo& info) {
  GetRequest r;
  r.hash = content.hash;
  r.hash_seq = content.format == BlobFormat::HashSeq;
  r.root = info.root_missing;
  if (r.hash_seq) {
    if (info.children) {
      r.child_ranges = info.children_missing;
    } else {
      r.children = RangeSpec::all();  // not known yet: everything
    }
  }
  return r;
}

// The binary search needs child_ranges sorted by index; an index without an entry falls back to
// `children`.
const RangeSpec& GetRequest::child(std::uint64_t index) const {
  auto it = std::lower_bound(child_ranges.begin(), child_ranges.end(), index,
                             [](const auto& e, std::uint64_t i) { return e.first < i; });
  if (it != child_ranges.end() && it->first == index) return it->second;
  return children;
}

std::vector<std::uint8_t> encode_request(const GetRequest& request) {
  std::vector<std::uint8_t> body;
  body.insert(body.end(), request.hash.bytes.begin(), request.hash.bytes.end());
  body.push_back(request.hash_seq ? 1 : 0);
  encode_spec(body, request.root);
  encode_spec(body, request.children);
  put_varint(body, request.child_ranges.size());
  std::uint64_t next = 0;
  for (const auto& [index, spec] : request.child_ranges) {
    // Indexes are written as gaps from the one after the previous entry: 3, 4, 9 become 3, 0, 4.
    // They must strictly ascend, or the subtraction wraps.
    put_varint(body, index - next);
    encode_spec(body, spec);
    next = index + 1;
  }
  std::vector<std::uint8_t> out;
  // The header is the kind byte and the body's length in four bytes, low byte first, which is why
  // the body is built before it.
  out.push_back(static_cast<std::uint8_t>(RequestKind::Get));
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<RequestHeader> decode_request_header(std::span<const std::uint8_t> header) {
  if (header.size() != kRequestHeaderSize) return Error("truncated request");
  RequestHeader h;
  h.kind = header[0];
  for (int i = 0; i < 4; ++i) h.body_size |= static_cast<std::uint32_t>(header[1 + i]) << (8 * i);
  // Refused here, from the header alone, before any of the body is looked at.
  if (h.body_size > kMaxRequestSize) return Error("request too large");
  return h;
}

Result<GetRequest> decode_get_request(std::span<const std::uint8_t> body) {
  // 32 bytes of hash and one flag byte.
  if (body.size() < 33) return Error("truncated request");
  GetRequest r;
  r.hash = Hash::from_bytes(body.first(32));
  if (body[32] > 1) return Error("unknown request flags");
  r.hash_seq = body[32] == 1;
  body = body.subspan(33);
  auto root = decode_spec(body);
  if (!root) return root.error();
  r.root = std::move(*root);
  auto children = decode_spec(body);
  if (!children) return children.error();
  r.children = std::move(*children);
  auto n = get_varint(body);
  if (!n) return n.error();
  // An entry takes at least two bytes, one for the gap and one for the kind, so 10 bytes left
  // allow at most 5 entries. This bounds the loop before it starts.
  if (*n > body.size() / 2) return Error("too many child ranges");
  if (*n > 0 && !r.hash_seq) return Error("child ranges without a hash sequence");
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto delta = get_varint(body);
    if (!delta) return delta.error();
    if (*delta > UINT64_MAX - 1 - next) return Error("child index overflows");
    auto spec = decode_spec(body);
    if (!spec) return spec.error();
    r.child_ranges.emplace_back(next + *delta, std::move(*spec));
    next = next + *delta + 1;
  }
  if (!body.empty()) return Error("trailing bytes after request");
  return r;
}

}  // namespace qf::blobs
