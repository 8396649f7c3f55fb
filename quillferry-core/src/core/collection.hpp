#pragma once
// A share's collection: the names and content hashes of its files, stored as
// two blobs. The names blob is
//
//   "CollectionV0." (13 bytes) | name count (LEB128) | per name: length (LEB128) + UTF-8
//
// and the hash sequence holds the names blob's hash followed by each file's
// hash, in collection order, 32 bytes apiece and nothing else. The n-th name
// belongs to the (n+1)-th hash.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ticket.hpp"

namespace quillferry_core::core {

inline constexpr std::string_view kCollectionHeader = "CollectionV0.";

struct CollectionEntry {
  std::string name;  // relative path, components joined by "/"
  ContentHash hash;

  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};
using Collection = std::vector<CollectionEntry>;

// The names blob of `collection`.
std::vector<std::uint8_t> encode_collection_names(const Collection& collection);

// The names of a names blob. The header is skipped unexamined and bytes after
// the last name are ignored. The blob comes from another computer: every count
// and length is checked against the bytes actually present before anything is
// reserved, so a blob that announces more than it holds fails instead of
// exhausting memory.
CoreResult<std::vector<std::string>> decode_collection_names(std::span<const std::uint8_t> blob);

// The hash sequence blob: `names_hash`, then each entry's hash in order.
std::vector<std::uint8_t> encode_hash_seq(const ContentHash& names_hash, const Collection& collection);

// The hashes of a hash sequence blob. Fails with "invalid hash sequence" when
// its length is not a multiple of 32 and with "empty hash seq" when it is empty.
CoreResult<std::vector<ContentHash>> decode_hash_seq(std::span<const std::uint8_t> blob);

// Pairs the decoded names with the hashes after the first; fails with
// "names and links length mismatch" unless there is exactly one name per file hash.
CoreResult<Collection> pair_collection(std::vector<std::string> names,
                                       std::span<const ContentHash> hashes);

}  // namespace quillferry_core::core
