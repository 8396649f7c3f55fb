#pragma once
// Memory for the bytes of small downloaded blobs, which the store keeps in its
// index rather than in files of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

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
// it holds is used any more (the last few such are kept and filled again).
// Not thread-safe: its owner serialises calls.
class SmallBlobArena {
 public:
  static constexpr std::size_t kChunk = 2 << 20;
  // Chunks made ahead at once, each by a job of its own.
  static constexpr std::size_t kAhead = 3;
  // Chunks no longer used that are kept to be filled again, at most.
  static constexpr std::size_t kSpareMax = 2;

  // `pool` (may be null) faults in the next chunks while this one fills.
  explicit SmallBlobArena(WorkPool* pool) : pool_(pool) {}
  ~SmallBlobArena();
  SmallBlobArena(const SmallBlobArena&) = delete;
  SmallBlobArena& operator=(const SmallBlobArena&) = delete;

  // `n` bytes (at most kChunk), owned together with their chunk.
  std::shared_ptr<std::uint8_t> take(std::size_t n);
  // Starts making chunks now until `n` are on their way (at most kAhead + 1):
  // for blobs expected before they arrive, whose first chunks would
  // otherwise be made while the getter waits for them.
  void prepare(std::size_t n);
  // At most `blobs` more are to be taken (a download's count of children):
  // chunks are made ahead no further than blobs of the sizes taken so far
  // would fill. A chunk made ahead and never used cost its memory and its
  // making until the store closed.
  void expect(std::size_t blobs);

 private:
  bool fresh_chunk();
  std::shared_ptr<std::uint8_t> own_chunk(std::uint8_t* p);
  void make_ahead(std::size_t n);
  // Chunks the expected blobs still need beyond this one; unbounded while
  // nothing is expected or nothing has been taken yet.
  std::size_t chunks_needed() const;

  WorkPool* pool_;
  // The chunks being made ahead, oldest first, each filled in by its job.
  struct Slot {
    std::shared_ptr<std::uint8_t> chunk;
    std::atomic<bool> ready{false};  // `chunk` is set
  };
  struct Ahead {
    std::shared_ptr<Slot> slot;
    Pending job;
  };
  std::deque<Ahead> ahead_;
  // Chunks whose last use ended, shared with the uses still out there.
  struct Spare {
    std::mutex mu;
    std::vector<std::uint8_t*> chunks;
    ~Spare();
  };
  std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
  std::size_t chunks_taken_ = 0;
  std::shared_ptr<std::uint8_t> chunk_;
  std::size_t used_ = 0, cap_ = 0;
  std::optional<std::size_t> expected_;  // blobs still to come, once told
  std::uint64_t taken_bytes_ = 0, taken_blobs_ = 0;
};

// Memory for the nodes of the store's tables of many small entries (one per
// blob received): large pieces come faulted in by one call into the kernel,
// and freed nodes are reused. A node allocated from fresh heap memory cost a
// page fault every few dozen nodes, which on a virtual machine made the
// allocation most of the cost of recording a small blob. Not thread-safe: its
// owner serialises calls.
class NodeMemory : public std::pmr::memory_resource {
 public:
  NodeMemory();
  ~NodeMemory() override;
  NodeMemory(const NodeMemory&) = delete;
  NodeMemory& operator=(const NodeMemory&) = delete;

 private:
  // Gives the pool its pieces: mapped and faulted in at once.
  class Pieces : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override { return pool_.allocate(bytes, align); }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override { pool_.deallocate(p, bytes, align); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  Pieces pieces_;
  std::pmr::unsynchronized_pool_resource pool_;
};

}  // namespace qf::blobs
