#pragma once
// The writer's inside, which the store reaches on shut-down. Internal to platform/blobs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/blobs/store.hpp"
#include "platform/blobs/work_pool.hpp"
#include "platform/runtime/fd.hpp"

namespace qf::blobs {

namespace detail {
struct StoreState;
}

// Contiguous writes gathered into one: groups arrive in order, parent pairs in
// pre-order, so most writes extend the previous one.
struct WriteBuffer {
  UniqueFd fd;
  std::uint64_t start = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t capacity = 0;

  bool extends(std::uint64_t offset) const { return !bytes.empty() && offset == start + bytes.size(); }
  Result<void> flush();
};

// Verified bytes handed to the writer's job on the store's pool: data groups
// [first, end) at `start`, then, with `save`, a record of what is written.
struct WriteJob {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start = 0, first = 0, end = 0;
  bool save = false;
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
  bool done = false;
  bool in_index = false;  // one group, kept in `inline_bytes` and then in the index; no files
  std::shared_ptr<std::uint8_t> inline_bytes;  // `size` bytes from the store's arena

  // A large blob's data is written by a job on the store's pool while the
  // next groups arrive and verify; the job runs while there are writes
  // queued. Guarded by `jobs_mu`.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<WriteJob> jobs;
  std::vector<std::vector<std::uint8_t>> spare;  // emptied buffers for reuse
  bool job_queued = false;       // `writing_job` runs, or waits for a thread
  bool uses_pool = false;        // the blob proved large enough for the pool
  std::optional<Error> failure;  // the job's first error; it then drops its writes
  Pending writing_job;
  // A checkpoint: the bytes written so far put on disk, then recorded as
  // verified. One at a time, beside the writes; also guarded by `jobs_mu`.
  bool checkpointing = false;
  bool checkpoint_again = false;   // another is due once the running one ends
  bool checkpoint_proven = false;  // the size is proven as of the latest due
  Pending checkpoint_job;

  ~Impl() { (void)drain(); }

  // Store lock held.
  Result<void> save_locked(bool complete, bool proven);
  Result<void> save_locked(bool complete) { return save_locked(complete, size_proven); }
  void set_size_proven();

  Result<void> write_data(std::uint64_t start, std::uint64_t first, std::span<const std::uint8_t> bytes);
  Result<void> sync();
  Result<void> perform(const WriteJob& job);
  void start_checkpoint(bool proven);
  Result<void> checkpoint(bool proven);
  void run_jobs();
  Result<void> pass_on(bool save);
  Result<void> drain();
  Result<void> flush(bool complete);
  void close();
};

}  // namespace qf::blobs
