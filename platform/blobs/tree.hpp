#pragma once
// BLAKE3 content hashes and the hash tree over 16 KiB chunk groups.
//
// A blob is cut into groups of 16 chunks (16 KiB). The tree over the groups is
// BLAKE3's own tree (left subtree = the largest power of two of groups that is
// smaller than the whole), so its root is the standard BLAKE3 hash of the
// content. Every group therefore has a proof: the parent nodes on the path from
// the root, each a pair of child chaining values (64 bytes). A blob larger than
// one group keeps all its parent pairs, in pre-order, as its outboard.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blobs/range_set.hpp"
#include "platform/blobs/work_pool.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

inline constexpr std::uint64_t kChunkSize = 1024;
inline constexpr std::uint64_t kChunksPerGroup = 16;
inline constexpr std::uint64_t kGroupSize = kChunkSize * kChunksPerGroup;
inline constexpr std::size_t kParentSize = 64;

// A 32-byte BLAKE3 hash of content (also a chaining value inside the tree).
struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  static Hash from_bytes(std::span<const std::uint8_t> b);  // b.size() must be 32
  static Result<Hash> from_hex(std::string_view hex);
  std::string to_hex() const;  // 64 lower-case hex digits
  std::span<const std::uint8_t> span() const { return bytes; }

  friend auto operator<=>(const Hash&, const Hash&) = default;
};

struct HashHasher {
  std::size_t operator()(const Hash& h) const noexcept;
};

// The standard BLAKE3 hash of `data`, by the library's own hasher.
Hash blake3_hash(std::span<const std::uint8_t> data);

// The library's incremental hasher, for content that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(std::span<const std::uint8_t> data);
  Hash finalize() const;

 private:
  struct State;
  State* state_;
};

// Number of groups of a blob: an empty blob has one (empty) group.
std::uint64_t group_count(std::uint64_t size);
// Byte length of group `group` of a blob of `size` bytes.
std::uint64_t group_len(std::uint64_t size, std::uint64_t group);
// Number of parent nodes and bytes of the outboard.
std::uint64_t parent_count(std::uint64_t size);
std::uint64_t outboard_size(std::uint64_t size);

// Chaining value of group `group` whose bytes are `data` (at most 16 KiB; only
// the last group of a blob may be shorter). `is_root` when the blob has a single group.
Hash hash_group(std::span<const std::uint8_t> data, std::uint64_t group, bool is_root);
Hash hash_parent(const Hash& left, const Hash& right, bool is_root);

// A node of the tree: groups [start, start + count). For a parent (count >= 2)
// `index` is the pre-order position of its pair in the outboard.
struct TreeNode {
  std::uint64_t start = 0;
  std::uint64_t count = 1;
  std::uint64_t index = 0;
  bool is_root = true;

  bool is_leaf() const { return count == 1; }
  std::uint64_t left_count() const;  // groups of the left subtree
  TreeNode left() const;
  TreeNode right() const;
};
TreeNode tree_root(std::uint64_t size);

using ReadAt = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> out)>;
using WriteAt = std::function<Result<void>(std::uint64_t offset, std::span<const std::uint8_t> data)>;

// Hashes a blob of `size` bytes read through `read`, writing its outboard
// through `outboard` (if given; nothing is written for a single group). With
// a pool, aligned spans of groups are hashed side by side on the calling
// thread and the pool's; `read` and `outboard` are then called from several
// threads at once, always for disjoint ranges. Without one, the calling
// thread hashes alone.
Result<Hash> hash_tree(std::uint64_t size, const ReadAt& read, const WriteAt* outboard,
                       WorkPool* pool = nullptr);
// The same over bytes in memory; the outboard (if asked for) is returned in `outboard`.
Hash hash_tree(std::span<const std::uint8_t> data, std::vector<std::uint8_t>* outboard,
               WorkPool* pool = nullptr);

// The proof of one group: the parent pairs on the path from the root, root first.
Result<std::vector<std::uint8_t>> group_proof(std::uint64_t size, std::uint64_t group,
                                              const ReadAt& outboard);
bool verify_group(const Hash& root, std::uint64_t size, std::uint64_t group,
                  std::span<const std::uint8_t> proof, std::span<const std::uint8_t> data);

// The order in which the parts of a blob travel when some of its groups are
// asked for: pre-order, each parent pair before its children, subtrees without
// an asked-for group left out. Encoder and decoder walk the same order; the
// decoder also attaches to each node the chaining value it must have.
class TreeWalk {
 public:
  struct Item {
    TreeNode node;
    Hash expected;  // only meaningful on the decoding side
  };

  TreeWalk(std::uint64_t size, RangeSet groups, const Hash& root);
  // The next part: a parent pair (node.count >= 2) or a group (node.count == 1).
  std::optional<Item> next();
  // Decoder: after a verified parent pair, the chaining values of its children.
  void set_children(const Hash& left, const Hash& right);
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
  RangeSet groups_;
  std::vector<Item> stack_;
};

}  // namespace qf::blobs
