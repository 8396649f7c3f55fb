/*
 * Computes BLAKE3 hashes of blobs, the parent pairs of their trees, and proofs for single groups.
 * TreeNode arithmetic alone fixes which groups a node covers and where its pair lies in the
 * outboard, so hashing, proving, verifying and walking agree on the layout without storing a tree.
 * Hashing splits the tree into segments that threads claim from a shared counter; once they are
 * done, the calling thread joins the segment values up to the root. Proofs follow one path
 * downwards, and TreeWalk visits just the subtrees that hold requested groups.
 */
#include "platform/blobs/tree.hpp"

#include "platform/runtime/codec.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <random>

extern "C" {
#include "blake3_impl.h"
}

namespace qf::blobs {
namespace {

static_assert(std::endian::native == std::endian::little,
              "chaining values are copied as little-endian words");

// Unkeyed BLAKE3 uses these words as the starting value of each chunk and as the key of each
// parent, so changing one changes every hash.
constexpr std::uint32_t kIv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                                  0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};

// Groups hashed by one task of the multi-threaded hasher: 4 MiB, aligned, so
// each task's groups form one subtree of the tree.
constexpr std::uint64_t kSegmentGroups = 256;

Hash cv_to_hash(const std::uint32_t cv[8]) {
  Hash h;
  std::memcpy(h.bytes.data(), cv, 32);
  return h;
}

// The library picks its SIMD code on first use by writing a global; do that
// once before any thread of ours hashes.
void detect_cpu_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
  });
}

// Chaining value of one chunk of at most 1024 bytes (a partial chunk, or a
// whole blob of one chunk with the root flag).
Hash hash_chunk(const std::uint8_t* data, std::size_t len, std::uint64_t counter, bool is_root) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  // An empty chunk still takes one block, because compression has to run at least once to carry
  // the flags. Otherwise the count rounds up: 65 bytes give 2 blocks, 1024 give 16.
  const std::size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    const std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - b * BLAKE3_BLOCK_LEN);
    // The block was zeroed above, so a short last block is padded with zeros, while its true
    // length n goes to the compression. n is 0 only for empty input, where data may be null.
    if (n > 0) std::memcpy(block, data + b * BLAKE3_BLOCK_LEN, n);
    std::uint8_t flags = b == 0 ? CHUNK_START : 0;
    // A chunk of one block carries both the start and the end flag. The root flag belongs on the
    // last block alone.
    if (b + 1 == blocks) flags |= CHUNK_END | (is_root ? ROOT : 0);
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  return cv_to_hash(cv);
}

std::uint64_t largest_power_below(std::uint64_t n) {  // n >= 2
  // Subtracting one first keeps the result strictly below n when n is itself a power of two: 8
  // gives 4, and 5 gives 4 as well.
  return std::bit_floor(n - 1);
}

// Splits as the tree over groups does: 5 values become 4 and 1, and the 4 become 2 and 2. Only the
// topmost parent gets the root flag. A single value comes back unchanged whatever is_root says, so
// a lone root chunk must already have been hashed as root.
Hash merge_chunks(const Hash* cvs, std::size_t n, bool is_root) {
  if (n == 1) return cvs[0];
  const std::size_t left = static_cast<std::size_t>(largest_power_below(n));
  return hash_parent(merge_chunks(cvs, left, false), merge_chunks(cvs + left, n - left, false),
                     is_root);
}

// The 16 chunk values of a full group merged level by level, each level's
// parents in one wide call, the way the library merges its own subtrees.
Hash merge_full_group(std::uint8_t* cvs, bool is_root) {
  std::size_t n = kChunksPerGroup;
  // Goes from 16 values to 8, 4 and 2, and stops there because the last parent may need the root
  // flag, which hash_parent adds.
  while (n > 2) {
    const std::uint8_t* inputs[kChunksPerGroup / 2];
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = cvs + 64 * i;
    std::uint8_t out[kChunksPerGroup / 2 * 32];
    // Each input is one 64-byte block made of two adjacent values. Parents use counter 0 without
    // increment, unlike chunks. The result goes to a separate array because the inputs still point
    // into cvs.
    blake3_hash_many(inputs, n / 2, 1, kIv, 0, false, PARENT, 0, 0, out);
    std::memcpy(cvs, out, n / 2 * 32);
    n /= 2;
  }
  return hash_parent(Hash::from_bytes({cvs, 32}), Hash::from_bytes({cvs + 32, 32}), is_root);
}

Result<void> write_pair(const WriteAt* outboard, const TreeNode& node, const Hash& l,
                        const Hash& r) {
  // Without an outboard the caller wants just the hash, so skipping the write counts as success.
  if (outboard == nullptr) return {};
  std::uint8_t pair[kParentSize];
  std::memcpy(pair, l.bytes.data(), 32);
  std::memcpy(pair + 32, r.bytes.data(), 32);
  return (*outboard)(node.index * kParentSize, pair);
}

// Groups read and hashed at a time inside a segment: small enough to stay in cache.
constexpr std::uint64_t kSpanGroups = 16;

// Parent pairs of one segment, in pre-order from the segment's own index.
struct SegmentParents {
  // A segment of c groups has c - 1 parents with consecutive indexes from here on. They can
  // therefore be gathered in any order and still written out as one contiguous range.
  std::uint64_t first_index = 0;
  std::vector<std::uint8_t> pairs;

  void put(const TreeNode& node, const Hash& l, const Hash& r) {
    // The caller must have sized pairs for the whole segment; nothing here grows it.
    std::uint8_t* p = pairs.data() + (node.index - first_index) * kParentSize;
    std::memcpy(p, l.bytes.data(), 32);
    std::memcpy(p + 32, r.bytes.data(), 32);
  }
};

// Hashes the subtree `node` whose groups lie in `buf`, starting at group `base`.
Hash hash_in_buffer(std::uint64_t size, const TreeNode& node, const std::uint8_t* buf,
                    std::uint64_t base, SegmentParents& parents) {
  if (node.is_leaf()) {
    const std::uint64_t len = group_len(size, node.start);
    // base is the first group held in buf, so the offset is relative to it, while hash_group gets
    // the group's absolute number for its chunk counters.
    return hash_group({buf + (node.start - base) * kGroupSize, static_cast<std::size_t>(len)},
                      node.start, node.is_root);
  }
  const Hash l = hash_in_buffer(size, node.left(), buf, base, parents);
  const Hash r = hash_in_buffer(size, node.right(), buf, base, parents);
  parents.put(node, l, r);
  return hash_parent(l, r, node.is_root);
}

// Hashes the subtree `node`, reading its bytes a span at a time.
Result<Hash> hash_subtree(std::uint64_t size, const TreeNode& node, const ReadAt& read,
                          std::vector<std::uint8_t>& buf, SegmentParents& parents) {
  if (node.count <= kSpanGroups) {
    const std::uint64_t begin = node.start * kGroupSize;
    // The last group may be partial, so the end is clipped to the blob. An empty blob yields an
    // empty range and one read of zero bytes.
    const std::uint64_t end = std::min(size, (node.start + node.count) * kGroupSize);
    buf.resize(static_cast<std::size_t>(end - begin));
    QF_TRY(read(begin, buf));
    return hash_in_buffer(size, node, buf.data(), node.start, parents);
  }
  // Both halves share buf: the left one is reduced to its hash before the right one reads over it.
  // Memory per thread thus stays at one span of at most 256 KiB plus the segment's pairs.
  auto l = hash_subtree(size, node.left(), read, buf, parents);
  if (!l) return l;
  auto r = hash_subtree(size, node.right(), read, buf, parents);
  if (!r) return r;
  parents.put(node, *l, *r);
  return hash_parent(*l, *r, node.is_root);
}

// Lists segments from left to right. With 600 groups the root splits into 512 and 88, and the 512
// into two of 256, giving segments at groups 0, 256 and 512 with indexes 2, 257 and 512.
void collect_segments(const TreeNode& node, std::vector<TreeNode>& out) {
  if (node.count <= kSegmentGroups) {
    out.push_back(node);
    return;
  }
  collect_segments(node.left(), out);
  collect_segments(node.right(), out);
}

// Descends with the same stopping rule and left-first order as collect_segments, so next, starting
// at 0, picks the matching value for each segment. Change one of the two functions and the other
// must follow. If the whole tree is one segment, its value was already hashed as root and is
// returned as is.
Result<Hash> combine_segments(const TreeNode& node, const std::vector<Hash>& cvs, std::size_t& next,
                              const WriteAt* outboard) {
  if (node.count <= kSegmentGroups) return cvs[next++];
  auto l = combine_segments(node.left(), cvs, next, outboard);
  if (!l) return l;
  auto r = combine_segments(node.right(), cvs, next, outboard);
  if (!r) return r;
  QF_TRY(write_pair(outboard, node, *l, *r));
  return hash_parent(*l, *r, node.is_root);
}

}  // namespace

Hash Hash::from_bytes(std::span<const std::uint8_t> b) {
  Hash h;
  std::memcpy(h.bytes.data(), b.data(), std::min<std::size_t>(b.size(), 32));
  return h;
}

Result<Hash> Hash::from_hex(std::string_view hex) {
  // Checking the length first guarantees the decoder exactly 32 bytes to fill.
  if (hex.size() != 64) return Error("invalid hash: expected 64 hex digits");
  Hash h;
  if (!qf::hex_decode(hex, h.bytes, qf::HexLetters::EitherCase)) return Error("invalid hash: not a hex digit");
  return h;
}

std::string Hash::to_hex() const { return qf::hex_encode(bytes); }

std::size_t HashHasher::operator()(const Hash& h) const noexcept {
  // Whoever sends content can grind its hashes until they share bits; mixed
  // with a key of this process, they still spread over a table's buckets.
  static const std::uint64_t key = [] {
    // Drawn once per process, so results agree within a run but differ between runs and must not
    // be stored or sent.
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  std::uint64_t v;
  std::memcpy(&v, h.bytes.data(), sizeof v);
  v ^= key;
  // The splitmix64 finalizer. Each step is invertible, so two hashes with different first 8 bytes
  // never give the same 64-bit value; the multiplications and shifts spread those differences over
  // all bits.
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(v ^ (v >> 31));
}

// Defined here so that the library's C header stays out of the public one. The hasher owns it
// through a raw pointer, which is why copying is deleted.
struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(new State) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() { delete state_; }
void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
}
// Finalizing leaves the state untouched, so more data may be added afterwards and a longer prefix
// hashed.
Hash Blake3Hasher::finalize() const {
  Hash h;
  blake3_hasher_finalize(&state_->h, h.bytes.data(), 32);
  return h;
}

Hash blake3_hash(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

std::uint64_t group_count(std::uint64_t size) {
  // Rounds up without adding to size, which could overflow near the maximum: 16384 bytes give 1
  // group, 16385 give 2.
  return size == 0 ? 1 : (size - 1) / kGroupSize + 1;
}

std::uint64_t group_len(std::uint64_t size, std::uint64_t group) {
  const std::uint64_t start = group * kGroupSize;
  if (start >= size) return 0;
  return std::min(kGroupSize, size - start);
}

// A binary tree with n leaves has n - 1 parents. A blob of 40000 bytes has 3 groups, hence 2
// parents and 128 bytes of outboard; a single group has none.
std::uint64_t parent_count(std::uint64_t size) { return group_count(size) - 1; }
std::uint64_t outboard_size(std::uint64_t size) { return parent_count(size) * kParentSize; }

Hash hash_group(std::span<const std::uint8_t> data, std::uint64_t group, bool is_root) {
  // Chunk counters run through the whole blob, so group 3 starts at chunk 48. Equal bytes in
  // different groups therefore get different chaining values.
  const std::uint64_t counter = group * kChunksPerGroup;
  const std::size_t len = data.size();
  const std::size_t chunks = len == 0 ? 1 : (len + kChunkSize - 1) / kChunkSize;
  // A lone chunk has no parent above it, so it takes the root flag itself.
  if (chunks == 1) return hash_chunk(data.data(), len, counter, is_root);

  // Only complete chunks go through the wide call, which needs equal input lengths. For 2500 bytes
  // that is 2 chunks, leaving 452 bytes for hash_chunk below. More than 16 KiB would overrun the
  // arrays.
  const std::size_t full = len / kChunkSize;
  const std::uint8_t* inputs[kChunksPerGroup];
  for (std::size_t i = 0; i < full; ++i) inputs[i] = data.data() + i * kChunkSize;
  std::uint8_t out[kChunksPerGroup * 32];
  blake3_hash_many(inputs, full, kChunkSize / BLAKE3_BLOCK_LEN, kIv, counter, true, 0,
                   CHUNK_START, CHUNK_END, out);
  if (full == kChunksPerGroup) return merge_full_group(out, is_root);
  Hash cvs[kChunksPerGroup];
  for (std::size_t i = 0; i < full; ++i) std::memcpy(cvs[i].bytes.data(), out + 32 * i, 32);
  if (full < chunks) {
    // Never root, since at least one full chunk precedes it and a parent must join them.
    cvs[full] = hash_chunk(data.data() + full * kChunkSize, len - full * kChunkSize,
                           counter + full, false);
  }
  return merge_chunks(cvs, chunks, is_root);
}

Hash hash_parent(const Hash& left, const Hash& right, bool is_root) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.bytes.data(), 32);
  std::memcpy(block + 32, right.bytes.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0,
                           static_cast<std::uint8_t>(PARENT | (is_root ? ROOT : 0)));
  return cv_to_hash(cv);
}

std::uint64_t TreeNode::left_count() const { return largest_power_below(count); }

TreeNode TreeNode::left() const {
  // In pre-order the left child follows its parent directly. For a leaf, index names no pair, as
  // it may equal the index of a parent further right.
  return TreeNode{start, left_count(), index + 1, false};
}

TreeNode TreeNode::right() const {
  const std::uint64_t l = left_count();
  // The left subtree holds l - 1 parents, all before the right one in pre-order.
  return TreeNode{start + l, count - l, index + l, false};
}

// With a single group the root is also a leaf, and its flag then reaches the chunk hashing.
TreeNode tree_root(std::uint64_t size) { return TreeNode{0, group_count(size), 0, true}; }

Result<Hash> hash_tree(std::uint64_t size, const ReadAt& read, const WriteAt* outboard,
                       WorkPool* pool) {
  detect_cpu_once();
  std::vector<TreeNode> segments;
  collect_segments(tree_root(size), segments);
  std::vector<Hash> cvs(segments.size());

  // Hands out segments: each fetch_add returns a different index, so no two workers share a
  // segment or a slot of cvs, and the slots need no lock.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<Error> error;
  std::atomic<bool> failed{false};
  auto worker = [&] {
    std::vector<std::uint8_t> buf;
    SegmentParents parents;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= segments.size() || failed.load()) return;
      const TreeNode& seg = segments[i];
      parents.first_index = seg.index;
      // Old bytes may remain from the previous segment, but hashing puts every pair of this one
      // before the write. A segment of one group has no pairs.
      parents.pairs.resize(static_cast<std::size_t>((seg.count - 1) * kParentSize));
      Result<Hash> cv = hash_subtree(size, seg, read, buf, parents);
      if (cv && outboard && !parents.pairs.empty()) {
        // Writes the segment's pairs in one call. A failed write replaces the hash with its error,
        // so the check below handles both kinds of failure.
        if (auto w = (*outboard)(seg.index * kParentSize, parents.pairs); !w) cv = std::move(w).error();
      }
      if (!cv) {
        std::lock_guard lock(error_mutex);
        // Keeps the first error recorded. Other workers finish the segment they are on and stop at
        // their next claim.
        if (!error) error = std::move(cv).error();
        failed = true;
        return;
      }
      cvs[i] = *cv;
    }
  };
  if (pool && pool->size() > 1 && segments.size() > 1) {
    // As many threads hash as the pool has, the calling one among them.
    pool->run_shared(static_cast<unsigned>(std::min<std::size_t>(pool->size() - 1, segments.size() - 1)), worker);
  } else {
    worker();
  }
  // Checked before combining, because after a failure some entries of cvs were never filled.
  if (error) return *error;
  std::size_t k = 0;
  // Adds the pairs above the segments, from this thread alone.
  return combine_segments(tree_root(size), cvs, k, outboard);
}

Hash hash_tree(std::span<const std::uint8_t> data, std::vector<std::uint8_t>* outboard,
               WorkPool* pool) {
  const std::uint64_t size = data.size();
  ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    // An empty input has no buffer at all, and memcpy takes none even for
    // zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data.data() + offset, out.size());
    return {};
  };
  WriteAt write = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Result<void> {
    if (!bytes.empty()) std::memcpy(outboard->data() + offset, bytes.data(), bytes.size());
    return {};
  };
  // Sized up front because write copies to fixed offsets, from several threads with a pool, and
  // must not reallocate. Since this replaces the old contents, data must not point into the same
  // vector.
  if (outboard) outboard->assign(static_cast<std::size_t>(outboard_size(size)), 0);
  // Dereferenced unchecked because errors can come only from the two callbacks, and both always
  // succeed.
  return *hash_tree(size, read, outboard ? &write : nullptr, pool);
}

Result<std::vector<std::uint8_t>> group_proof(std::uint64_t size, std::uint64_t group,
                                              const ReadAt& outboard) {
  if (group >= group_count(size)) return Error("group out of range");
  std::vector<std::uint8_t> proof;
  TreeNode node = tree_root(size);
  // Takes one pair per level. With 5 groups, group 4 hangs directly below the root and needs 64
  // bytes, while group 0 passes the nodes of 5, 4 and 2 groups and needs 192. A single group has
  // an empty proof.
  while (!node.is_leaf()) {
    const std::size_t at = proof.size();
    proof.resize(at + kParentSize);
    // The span is formed after the resize, which may have moved the buffer.
    QF_TRY(outboard(node.index * kParentSize, std::span(proof).subspan(at)));
    node = group < node.start + node.left_count() ? node.left() : node.right();
  }
  return proof;
}

bool verify_group(const Hash& root, std::uint64_t size, std::uint64_t group,
                  std::span<const std::uint8_t> proof, std::span<const std::uint8_t> data) {
  // The exact length is required as well, so a group cut short or extended is refused before any
  // hashing.
  if (group >= group_count(size) || data.size() != group_len(size, group)) return false;
  TreeNode node = tree_root(size);
  Hash expected = root;
  while (!node.is_leaf()) {
    if (proof.size() < kParentSize) return false;
    const Hash l = Hash::from_bytes(proof.subspan(0, 32));
    const Hash r = Hash::from_bytes(proof.subspan(32, 32));
    // Each pair must hash to the value its parent promised before either half is used, so the
    // chain of checks reaches from root down to the data.
    if (hash_parent(l, r, node.is_root) != expected) return false;
    proof = proof.subspan(kParentSize);
    const bool go_left = group < node.start + node.left_count();
    expected = go_left ? l : r;
    node = go_left ? node.left() : node.right();
  }
  // Leftover proof bytes also fail, so a group has exactly one accepted proof length.
  return proof.empty() && hash_group(data, group, node.is_root) == expected;
}

TreeWalk::TreeWalk(std::uint64_t size, RangeSet groups, const Hash& root)
    : size_(size), groups_(std::move(groups)) {
  // The stack holds the nodes still to visit, next one on top. The root starts with its known
  // hash; other nodes get theirs through set_children.
  stack_.push_back(Item{tree_root(size), root});
}

std::optional<TreeWalk::Item> TreeWalk::next() {
  while (!stack_.empty()) {
    Item item = stack_.back();
    stack_.pop_back();
    // Drops the whole subtree without returning it, so its children are never pushed.
    if (!groups_.intersects(item.node.start, item.node.start + item.node.count)) continue;
    if (!item.node.is_leaf()) {
      // Right goes first so that left is popped first, which gives pre-order. Both carry a zero
      // hash until set_children fills them in.
      stack_.push_back(Item{item.node.right(), Hash{}});
      stack_.push_back(Item{item.node.left(), Hash{}});
    }
    return item;
  }
  return std::nullopt;
}

// Must follow the next() that returned the parent, before another next(): only then are the top
// two entries its children, left on top. After a leaf, or at the end of the walk, the entries
// belong to other nodes or do not exist.
void TreeWalk::set_children(const Hash& left, const Hash& right) {
  stack_[stack_.size() - 1].expected = left;
  stack_[stack_.size() - 2].expected = right;
}

}  // namespace qf::blobs
