#pragma once
// Memory for the bytes of small downloaded blobs, which the store keeps in its
// index rather than in files of their own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "platform/blobs/work_pool.hpp"

namespace qf::blobs {

// The bytes of a blob kept in memory, sharing ownership of where they lie.
struct InlineBytes {
  std::shared_ptr<const std::uint8_t> owner;
  std::size_t len = 0;

  explicit operator bool() const { return owner != nullptr; }
  std::size_t size() const { return len; }
  std::span<const std::uint8_t> span() const { return {owner.get(), len}; }
};

// Cuts the bytes of small blobs from large chunks: many small blobs then cost
// neither an allocation nor a page fault each. A chunk is freed once nothing
// it holds is used any more. Not thread-safe: its owner serialises calls.
class SmallBlobArena {
 public:
  static constexpr std::size_t kChunk = 2 << 20;
  // Chunks made ahead at once, each by a job of its own.
  static constexpr std::size_t kAhead = 3;

  // `pool` (may be null) faults in the next chunks while this one fills.
  explicit SmallBlobArena(WorkPool* pool) : pool_(pool) {}
  ~SmallBlobArena();
  SmallBlobArena(const SmallBlobArena&) = delete;
  SmallBlobArena& operator=(const SmallBlobArena&) = delete;

  // `n` bytes (at most kChunk), owned together with their chunk.
  std::shared_ptr<std::uint8_t> take(std::size_t n);

 private:
  bool fresh_chunk();

  WorkPool* pool_;
  // The chunks being made ahead, oldest first, each filled in by its job.
  struct Ahead {
    std::shared_ptr<std::shared_ptr<std::uint8_t>> slot;
    Pending job;
  };
  std::deque<Ahead> ahead_;
  std::size_t chunks_taken_ = 0;
  std::shared_ptr<std::uint8_t> chunk_;
  std::size_t used_ = 0, cap_ = 0;
};

}  // namespace qf::blobs
