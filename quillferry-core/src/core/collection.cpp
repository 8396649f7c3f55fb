/*
 * Converts a collection to its names blob and hash sequence, and back. When writing, the names
 * blob comes first, because the hash sequence starts with its hash. When reading, the two blobs
 * are decoded separately and pair_collection joins them by position. Errors are returned as
 * results, and no partial list comes back.
 */
#include "core/collection.hpp"

#include <optional>

#include "core/text.hpp"
#include "core/varint.hpp"

namespace quillferry_core::core {
namespace {

constexpr std::size_t kHashSize = 32;

// A cursor over the names blob. It views the caller's bytes without copying, so the blob must
// outlive it.
class NamesReader {
 public:
  explicit NamesReader(std::span<const std::uint8_t> blob) : rest_(blob) {}

  std::size_t remaining() const { return rest_.size(); }

  CoreResult<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > rest_.size()) return CoreError("collection names: unexpected end of data");
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

  CoreResult<std::uint64_t> varint() {
    auto v = take_varint(rest_, 64);
    if (!v) return CoreError("collection names: truncated or overlong number");
    return *v;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

std::vector<std::uint8_t> encode_collection_names(const Collection& collection) {
  // Room for all of it first (a varint takes at most 10 bytes): many names
  // would otherwise grow it many times over.
  std::size_t size = kCollectionHeader.size() + 10;
  for (const auto& entry : collection) size += 10 + entry.name.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  // The assignment fits in the reserved capacity, so it does not reallocate.
  out.assign(kCollectionHeader.begin(), kCollectionHeader.end());
  put_varint(out, collection.size());
  for (const auto& entry : collection) {
    put_varint(out, entry.name.size());
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  return out;
}

CoreResult<std::vector<std::string>> decode_collection_names(std::span<const std::uint8_t> blob) {
  NamesReader r(blob);
  QF_TRY(r.take(kCollectionHeader.size()));
  auto count = r.varint();
  if (!count) return count.error();
  // Every name takes at least its one length byte.
  if (*count > r.remaining()) return CoreError("collection names: unexpected end of data");
  std::vector<std::string> names;
  // The count is now at most the bytes left, so the cast cannot truncate it and the reservation is
  // bounded by the blob's size.
  names.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto len = r.varint();
    if (!len) return len.error();
    // Compared as 64 bits before the cast; on a 32-bit build a huge length could otherwise wrap to
    // a small one and pass take().
    if (*len > r.remaining()) return CoreError("collection names: unexpected end of data");
    auto bytes = r.take(static_cast<std::size_t>(*len));
    if (!bytes) return bytes.error();
    std::string name(bytes->begin(), bytes->end());
    if (!is_valid_utf8(name)) return CoreError("collection names: name is not valid UTF-8");
    names.push_back(std::move(name));
  }
  return names;
}

// Three files give 4 * 32 = 128 bytes.
std::vector<std::uint8_t> encode_hash_seq(const ContentHash& names_hash, const Collection& collection) {
  std::vector<std::uint8_t> out;
  out.reserve(kHashSize * (collection.size() + 1));
  out.insert(out.end(), names_hash.bytes.begin(), names_hash.bytes.end());
  for (const auto& entry : collection) out.insert(out.end(), entry.hash.bytes.begin(), entry.hash.bytes.end());
  return out;
}

CoreResult<std::vector<ContentHash>> decode_hash_seq(std::span<const std::uint8_t> blob) {
  if (blob.size() % kHashSize != 0) return CoreError("invalid hash sequence");
  // Zero is a multiple of 32, so an empty blob passes the check above and needs its own.
  if (blob.empty()) return CoreError("empty hash seq");
  std::vector<ContentHash> hashes;
  hashes.reserve(blob.size() / kHashSize);
  for (std::size_t off = 0; off < blob.size(); off += kHashSize) {
    hashes.push_back(ContentHash::from_bytes(blob.subspan(off, kHashSize)));
  }
  return hashes;
}

// Two names need three hashes: names[0] pairs with hashes[1] and names[1] with hashes[2], as
// hashes[0] belongs to the names blob. Emptiness is tested first because size() - 1 would wrap
// round to a huge number.
CoreResult<Collection> pair_collection(std::vector<std::string> names, std::span<const ContentHash> hashes) {
  if (hashes.empty() || names.size() != hashes.size() - 1) {
    return CoreError("names and links length mismatch");
  }
  Collection out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back({std::move(names[i]), hashes[i + 1]});
  return out;
}

}  // namespace quillferry_core::core
