#pragma once
// The writer's inside, which the store reaches on shut-down. Internal to platform/blobs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "platform/blobs/store.hpp"
#include "platform/blobs/work_pool.hpp"
#include "platform/runtime/fd.hpp"

namespace qf::blobs {

namespace detail {
struct StoreState;
}

// Write buffers are page-aligned, like the file's pages they are copied into.
inline constexpr std::size_t kBufferAlign = 4096;

template <class T>
struct PageAlignedAllocator {
  using value_type = T;
  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kBufferAlign}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kBufferAlign}); }
  // Growing leaves the new bytes as they are: append() fills them at once.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept { return true; }
};

// Writes of one download in flight at once: each copies its buffer into the
// page cache and starts writing it back, which can wait for the disk's queue;
// two keep up with a download over loopback here.
inline constexpr std::size_t kParallelWrites = 2;

using WriteBytes = std::vector<std::uint8_t, PageAlignedAllocator<std::uint8_t>>;

// One copy of `more` at the end of `bytes` (the vector's own insert goes byte
// by byte with an allocator of ours).
inline void append(WriteBytes& bytes, std::span<const std::uint8_t> more) {
  const std::size_t at = bytes.size();
  bytes.resize(at + more.size());
  if (!more.empty()) std::memcpy(bytes.data() + at, more.data(), more.size());
}

// Contiguous writes gathered into one: groups arrive in order, parent pairs in
// pre-order, so most writes extend the previous one.
struct WriteBuffer {
  UniqueFd fd;
  std::uint64_t start = 0;
  WriteBytes bytes;
  std::size_t capacity = 0;

  bool extends(std::uint64_t offset) const { return !bytes.empty() && offset == start + bytes.size(); }
  Result<void> flush();
};

// Verified bytes handed to the writer's jobs on the store's pool: data groups
// from `first` at `start`, then, with `save`, a record of what is written
// (with `sync`, put on disk first).
struct WriteJob {
  WriteBytes bytes;
  std::uint64_t start = 0, first = 0;
  bool save = false;
  bool sync = false;
  bool size_proven = false;
};

struct BlobWriter::Impl {
  std::shared_ptr<detail::StoreState> store;
  Hash hash;
  std::uint64_t size = 0;
  WriteBuffer data;
  WriteBuffer outboard;
  RangeSet verified;           // verified groups, written or waiting in `data` or `jobs`
  RangeSet written;            // verified groups in the file; guarded by the store's mutex
  std::uint64_t buffered_first = 0;  // first group waiting in `data`
  bool size_proven = false;    // set under the store's mutex, which shut-down reads it with
  std::uint64_t unsaved = 0;
  std::uint64_t unsynced = 0;  // bytes recorded since the last sync
  std::chrono::steady_clock::time_point synced_at;  // the last sync, or the opening (the store's clock)
  bool done = false;
  bool in_index = false;  // one group, kept in `inline_bytes` and then in the index; no files
  std::shared_ptr<std::uint8_t> inline_bytes;  // `size` bytes from the store's arena

  // A large blob's data is written by jobs on the store's pool while the
  // next groups arrive and verify; up to kParallelWrites of them run while
  // there are writes queued, each taking the next one. Guarded by `jobs_mu`.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<WriteJob> jobs;
  std::vector<WriteBytes> spare;  // emptied buffers for reuse
  // A sync is running: the disk's cache is being flushed, which holds every
  // write to the disk up until it ends. The jobs go on writing into the page
  // cache meanwhile but start no writing back, which the sync starts when it
  // ends.
  std::atomic<bool> syncing{false};
  std::size_t writers_running = 0;  // jobs that run, or wait for a thread
  std::array<bool, kParallelWrites> slot_busy{};
  bool uses_pool = false;        // the blob proved large enough for the pool
  std::optional<Error> failure;  // the jobs' first error; they then drop their writes
  std::array<Pending, kParallelWrites> writing_jobs;
  // A checkpoint: the bytes written so far recorded as verified. One at a
  // time, beside the writes; also guarded by `jobs_mu`.
  bool checkpointing = false;
  bool checkpoint_again = false;   // another is due once the running one ends
  bool checkpoint_proven = false;  // the size is proven as of the latest due
  Pending checkpoint_job;
  // A due sync, run beside the writes and the checkpoints; also guarded by `jobs_mu`.
  bool sync_running = false;
  Pending sync_job;

  // Groups an earlier writer recorded are checked against the tree by a job
  // of the store's pool while this writer goes on: a resumed download asks
  // for the rest at once, and the check is waited for only where its answer
  // counts (verified(), and finish() when the recorded groups would complete
  // the blob). What it finds no longer matching leaves `verified` and the
  // record, unless written again meanwhile, and is reported in `dropped`.
  struct Check {
    Pending job;
    std::atomic<bool> cancel{false};
    RangeSet recorded;  // what was recorded at the opening
    RangeSet good;      // the job's answer, once `finished`
    bool finished = false;
  };
  std::unique_ptr<Check> check;
  // Recorded groups the check has not answered for and no write has covered
  // since; guarded by the store's mutex.
  RangeSet unchecked;
  RangeSet fresh;    // groups given to write_group while the check runs
  RangeSet dropped;  // recorded groups that no longer matched and were not written again

  ~Impl() {
    settle_check(true);
    (void)drain();
  }

  // Starts the check of the groups in `verified` (as recorded).
  void start_check(int data_fd, int outboard_fd);
  // Waits for the check (told to give up with `cancel`) and applies what it
  // found to `verified`.
  void settle_check(bool cancel);

  // Store lock held.
  Result<void> save_locked(bool complete, bool proven);
  Result<void> save_locked(bool complete) { return save_locked(complete, size_proven); }
  void set_size_proven();

  Result<void> write_data(std::uint64_t start, std::uint64_t first, std::span<const std::uint8_t> bytes);
  Result<void> sync();
  Result<void> perform(const WriteJob& job);
  void start_checkpoint(bool proven, bool durable);
  void start_sync();
  Result<void> sync_beside_writes();
  Result<void> checkpoint(bool proven, bool durable);
  void run_jobs(std::size_t slot);
  void start_writer();
  Result<void> pass_on(bool save, bool durable = false);
  Result<void> drain();
  Result<void> flush(bool complete);
  void close();
};

}  // namespace qf::blobs
