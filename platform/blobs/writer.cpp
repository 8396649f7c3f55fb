// Writing partial blobs as verified parts arrive, and opening or resuming them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/store_state.hpp"
#include "platform/blobs/writer.hpp"

namespace qf::blobs {
using detail::StoreState;

namespace {

// Groups read in one call by the check of recorded groups (1 MiB).
constexpr std::uint64_t kCheckSpan = 64;

// The groups of `recorded` whose bytes in `data_fd` still match the tree of
// `hash`, each parent on the way read from `outboard_fd` and checked first.
// Gives up (answering what it found so far) once `cancel` is set.
RangeSet groups_on_disk(const Hash& hash, std::uint64_t size, const RangeSet& recorded, int data_fd,
                        int outboard_fd, const std::atomic<bool>* cancel = nullptr) {
  RangeSet good;
  std::vector<std::uint8_t> buf(kCheckSpan * kGroupSize);
  // The bytes of the groups [first, first + count) of the span read last.
  std::uint64_t span_first = 0, span_count = 0;
  auto check_leaf = [&](const TreeNode& node, const Hash& expected) {
    const std::uint64_t len = group_len(size, node.start);
    std::span<const std::uint8_t> bytes;
    if (node.start >= span_first && node.start < span_first + span_count) {
      bytes = std::span(buf).subspan((node.start - span_first) * kGroupSize, static_cast<std::size_t>(len));
    } else {
      const auto out = std::span(buf).first(static_cast<std::size_t>(len));
      span_count = 0;
      if (!pread_exact(data_fd, node.start * kGroupSize, out).ok()) return;
      bytes = out;
    }
    if (hash_group(bytes, node.start, node.is_root) == expected) good.add(node.start, node.start + 1);
  };
  auto visit = [&](auto& self, const TreeNode& node, const Hash& expected) -> void {
    if (!recorded.intersects(node.start, node.start + node.count)) return;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
    if (node.is_leaf()) {
      check_leaf(node, expected);
      return;
    }
    if (node.count <= kCheckSpan && recorded.contains(node.start, node.start + node.count) &&
        !(node.start >= span_first && node.start < span_first + span_count)) {
      // A whole subtree of recorded groups: its bytes in one read (a group
      // whose read fails is read again alone, and fails on its own).
      const std::uint64_t from = node.start * kGroupSize;
      const std::uint64_t to = std::min(size, (node.start + node.count) * kGroupSize);
      span_count = 0;
      if (pread_exact(data_fd, from, std::span(buf).first(static_cast<std::size_t>(to - from))).ok()) {
        span_first = node.start;
        span_count = node.count;
      }
    }
    std::uint8_t pair[kParentSize];
    if (outboard_fd < 0 || !pread_exact(outboard_fd, node.index * kParentSize, pair).ok()) return;
    const Hash l = Hash::from_bytes(std::span(pair).first(32));
    const Hash r = Hash::from_bytes(std::span(pair).subspan(32));
    if (hash_parent(l, r, node.is_root) != expected) return;
    self(self, node.left(), l);
    self(self, node.right(), r);
  };
  visit(visit, tree_root(size), hash);
  return good;
}

}  // namespace

void BlobWriter::Impl::start_check(int data_fd, int outboard_fd) {
  check = std::make_unique<Check>();
  check->recorded = verified;
  unchecked = verified;  // the store's lock is held by the opening
  Check* c = check.get();
  check->job = store->pool->submit([this, c, data_fd, outboard_fd] {
    RangeSet good = groups_on_disk(hash, size, c->recorded, data_fd, outboard_fd, &c->cancel);
    if (c->cancel.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(store->mu);
    // Written again since the opening: no longer the recorded bytes.
    written = written.minus(c->recorded.minus(good).minus(c->recorded.minus(unchecked)));
    unchecked = RangeSet();
    c->good = std::move(good);
    c->finished = true;
  });
}

void BlobWriter::Impl::settle_check(bool cancel) {
  if (!check) return;
  if (cancel) check->cancel.store(true, std::memory_order_relaxed);
  check->job.wait();
  if (check->finished) {
    dropped = check->recorded.minus(check->good).minus(fresh);
    verified = verified.minus(dropped);
  } else {
    std::lock_guard lock(store->mu);
    unchecked = RangeSet();
  }
  check.reset();
  fresh = RangeSet();
}

Result<void> WriteBuffer::flush() {
  if (bytes.empty()) return {};
  QF_TRY(pwrite_all(fd.get(), start, bytes));
  bytes.clear();
  return {};
}

Result<void> BlobWriter::Impl::save_locked(bool complete, bool proven) {
  QF_TRY(store->check_open());
  Row r;
  r.size = size;
  r.complete = complete;
  r.verified = written;
  r.size_proven = proven || complete;
  return store->save_row(hash, r);
}

void BlobWriter::Impl::set_size_proven() {
  if (size_proven) return;
  std::lock_guard lock(store->mu);
  size_proven = true;
}

Result<void> BlobWriter::Impl::write_data(std::uint64_t start, std::uint64_t first,
                                          std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  QF_TRY(pwrite_all(data.fd.get(), start, bytes));
#ifdef __linux__
  // Writing back starts at once: every byte has to reach the disk (a
  // received file is moved into place from here), and the checkpoints and
  // the sync at the end then wait for the last bytes only. Not while a sync
  // flushes the disk's cache: the sync starts it when it ends.
  if (!syncing.load(std::memory_order_relaxed)) {
    (void)::sync_file_range(data.fd.get(), static_cast<off_t>(start), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
  }
#endif
  const std::uint64_t end = first + (bytes.size() + kGroupSize - 1) / kGroupSize;
  std::lock_guard lock(store->mu);
  written.add(first, end);
  if (!unchecked.empty()) unchecked = unchecked.minus(RangeSet::single(first, end));
  return {};
}

Result<void> BlobWriter::Impl::sync() {
  if (::fdatasync(data.fd.get()) != 0) return os_error("sync");
  if (outboard.fd.valid() && ::fdatasync(outboard.fd.get()) != 0) return os_error("sync");
  return {};
}

Result<void> BlobWriter::Impl::perform(const WriteJob& job) {
  QF_TRY(write_data(job.start, job.first, job.bytes));
  if (job.save) start_checkpoint(job.size_proven, job.sync);
  return {};
}

// A checkpoint runs beside the writes, so a sync never holds them up; one
// that falls due while another runs follows it, covering what came meanwhile.
void BlobWriter::Impl::start_checkpoint(bool proven, bool durable) {
  std::lock_guard lock(jobs_mu);
  if (failure) return;
  if (durable) start_sync();
  checkpoint_proven = checkpoint_proven || proven;
  if (checkpointing) {
    checkpoint_again = true;
    return;
  }
  checkpointing = true;
  checkpoint_job = store->pool->submit([this] {
    std::unique_lock lock(jobs_mu);
    for (;;) {
      checkpoint_again = false;
      const bool now_proven = checkpoint_proven;
      lock.unlock();
      auto r = checkpoint(now_proven, false);
      lock.lock();
      if (!r && !failure) failure = r.error();
      if (!checkpoint_again || failure) break;
    }
    checkpointing = false;
  });
}

// Jobs lock held. A sync that falls due runs as a job of its own, beside the
// writes and the records: neither waits for it (a record that a power cut
// would leave claiming lost bytes is caught by the tree check when the blob
// is opened again). One runs at a time; one due meanwhile is left to the next.
void BlobWriter::Impl::start_sync() {
  if (sync_running || failure) return;
  sync_running = true;
  sync_job = store->pool->submit([this] {
    auto r = sync_beside_writes();
    std::lock_guard lock(jobs_mu);
    if (!r && !failure) failure = r.error();
    sync_running = false;
  });
}

// Syncs the files while the writes go on into the page cache (see
// write_data), then starts writing back what they put there.
Result<void> BlobWriter::Impl::sync_beside_writes() {
  syncing.store(true, std::memory_order_relaxed);
  auto synced = sync();
  syncing.store(false, std::memory_order_relaxed);
#ifdef __linux__
  (void)::sync_file_range(data.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return synced;
}

// Records as verified only groups whose bytes, and the parents that prove
// them, are written: what is written is noted first, then (with `durable`)
// synced, then recorded. The blobs this one belongs to (the hash sequence
// naming it) are recorded first, so that a receive killed part-way finds them
// and asks only for what is missing. A writer resuming the blob still checks
// every recorded group against the tree (groups_on_disk).
Result<void> BlobWriter::Impl::checkpoint(bool proven, bool durable) {
  RangeSet covered;
  {
    std::lock_guard lock(store->mu);
    covered = written;
  }
  if (durable) QF_TRY(sync());
  std::unique_lock lock(store->mu);
  QF_TRY(store->check_open());
  if (store->checkpoint_records_unsynced()) QF_TRY(store->sync_unsynced(lock));
  Row r;
  r.size = size;
  r.verified = std::move(covered);
  r.size_proven = proven;
  return store->save_row(hash, r);
}

void BlobWriter::Impl::run_jobs(std::size_t slot) {
  std::unique_lock lock(jobs_mu);
  while (!jobs.empty()) {
    WriteJob job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    auto r = perform(job);
    lock.lock();
    if (!r && !failure) failure = r.error();
    if (failure) jobs.clear();
    job.bytes.clear();
    spare.push_back(std::move(job.bytes));
    jobs_cv.notify_all();
  }
  slot_busy[slot] = false;
  --writers_running;
  jobs_cv.notify_all();
}

// Jobs lock held. Another job joins the writes while there are more of them
// queued than jobs running.
void BlobWriter::Impl::start_writer() {
  if (writers_running >= kParallelWrites || jobs.size() < writers_running) return;
  for (std::size_t slot = 0; slot < kParallelWrites; ++slot) {
    if (slot_busy[slot]) continue;
    slot_busy[slot] = true;
    ++writers_running;
    writing_jobs[slot] = store->pool->submit([this, slot] { run_jobs(slot); });
    return;
  }
}

// Passes the gathered data on: to the store's pool once the blob proved large
// enough to keep a thread busy, written here otherwise. With `save`, what is
// written is then recorded (with `durable`, also synced: here first, beside
// the writes on the pool).
Result<void> BlobWriter::Impl::pass_on(bool save, bool durable) {
  QF_TRY(outboard.flush());
  if (!uses_pool && data.bytes.size() < kDataBuffer / 2) {
    QF_TRY(write_data(data.start, buffered_first, data.bytes));
    data.bytes.clear();
    if (!save) return {};
    return checkpoint(size_proven, durable);
  }
  if (data.bytes.empty() && !save) return {};
  uses_pool = true;
  std::unique_lock lock(jobs_mu);
  while (jobs.size() >= kQueuedWrites && !failure) {
    // A job that no thread has taken yet is run here rather than waited for.
    const auto waiting = writing_jobs;
    lock.unlock();
    bool ran = false;
    for (const Pending& job : waiting) ran = job.run_if_waiting() || ran;
    lock.lock();
    if (!ran) jobs_cv.wait(lock, [&] { return jobs.size() < kQueuedWrites || failure; });
  }
  if (failure) return *failure;
  WriteJob job{std::move(data.bytes), data.start, buffered_first, save, durable, size_proven};
  if (spare.empty()) {
    data.bytes = {};
    data.bytes.reserve(kDataBuffer);
  } else {
    data.bytes = std::move(spare.back());
    spare.pop_back();
  }
  jobs.push_back(std::move(job));
  start_writer();
  return {};
}

// Waits until everything handed to the pool is written (and recorded).
Result<void> BlobWriter::Impl::drain() {
  if (!uses_pool) return {};
  std::array<Pending, kParallelWrites> writing;
  Pending recording, syncing_job;
  {
    std::lock_guard lock(jobs_mu);
    writing = writing_jobs;
  }
  for (const Pending& job : writing) job.wait();
  {
    std::lock_guard lock(jobs_mu);
    recording = checkpoint_job;
    syncing_job = sync_job;
  }
  recording.wait();
  syncing_job.wait();
  std::lock_guard lock(jobs_mu);
  if (failure) return *failure;
  return {};
}

Result<void> BlobWriter::Impl::flush(bool complete) {
  QF_TRY(pass_on(false));
  QF_TRY(drain());
  QF_TRY(sync());
  std::lock_guard lock(store->mu);
  QF_TRY(save_locked(complete));
  unsaved = 0;
  return {};
}

void BlobWriter::Impl::close() {
  if (done) return;
  done = true;
  std::lock_guard lock(store->mu);
  store->writing.erase(hash);
  store->writers.erase(this);
}

BlobWriter::BlobWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter& BlobWriter::operator=(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() {
  if (impl_ && !impl_->done) {
    // A blob kept in the index is finished whole or not recorded at all.
    impl_->settle_check(true);
    if (impl_->unsaved > 0 && !impl_->in_index) (void)impl_->flush(false);
    (void)impl_->drain();
    impl_->close();
  }
}
const Hash& BlobWriter::hash() const { return impl_->hash; }
std::uint64_t BlobWriter::size() const { return impl_->size; }
const RangeSet& BlobWriter::verified() const {
  impl_->settle_check(false);
  return impl_->verified;
}
const RangeSet& BlobWriter::dropped() const { return impl_->dropped; }

Result<void> BlobWriter::write_parent(const TreeNode& node, std::span<const std::uint8_t> pair) {
  auto& ob = impl_->outboard;
  if (pair.size() != kParentSize || !ob.fd.valid()) return Error("unexpected parent node");
  const std::uint64_t offset = node.index * kParentSize;
  if (!ob.extends(offset) || ob.bytes.size() + pair.size() > ob.capacity) {
    QF_TRY(ob.flush());
    ob.start = offset;
  }
  append(ob.bytes, pair);
  return {};
}


Result<void> BlobWriter::write_group(std::uint64_t group, std::span<const std::uint8_t> data) {
  auto& m = *impl_;
  if (group >= group_count(m.size) || data.size() != group_len(m.size, group)) return Error("group out of range");
  if (m.in_index) {
    if (!data.empty()) std::memcpy(m.inline_bytes.get(), data.data(), data.size());
    m.verified.add(group, group + 1);
    m.set_size_proven();
    return {};
  }
  const std::uint64_t offset = group * kGroupSize;
  if (!m.data.extends(offset) || m.data.bytes.size() + data.size() > m.data.capacity) {
    QF_TRY(m.pass_on(false));
    m.data.start = offset;
    m.buffered_first = group;
  }
  append(m.data.bytes, data);
  m.verified.add(group, group + 1);
  if (m.check) m.fresh.add(group, group + 1);
  if (group + 1 == group_count(m.size)) m.set_size_proven();
  m.unsaved += data.size() + 1;
  if (m.unsaved >= kSaveEveryBytes) {
    // The pool records this while the next groups arrive.
    m.unsynced += m.unsaved;
    const auto now = m.store->options.clock();
    const bool durable = m.unsynced >= kSyncEveryBytes && now - m.synced_at >= kSyncEvery;
    QF_TRY(m.pass_on(true, durable));
    m.unsaved = 0;
    if (durable) {
      m.unsynced = 0;
      m.synced_at = now;
    }
  }
  return {};
}

Result<void> BlobWriter::drain_for_testing() { return impl_->drain(); }

Result<void> BlobWriter::flush() {
  if (impl_->in_index) return {};  // recorded only when finished
  return impl_->flush(false);
}

Result<bool> BlobWriter::finish() {
  auto& m = *impl_;
  // The check counts only where the recorded groups would complete the blob.
  if (m.check) m.settle_check(!m.verified.contains(0, group_count(m.size)));
  const bool complete = m.verified.contains(0, group_count(m.size));
  if (!complete) {
    if (m.in_index) return false;  // nothing of it is kept
    QF_TRY(m.flush(false));
    return false;
  }
  // Written, not synced: the store records the blob once its bytes are on disk.
  Row r;
  r.size = m.size;
  r.complete = true;
  r.size_proven = true;
  if (m.in_index) {
    r.in_index = true;
    r.bytes = InlineBytes{std::move(m.inline_bytes), static_cast<std::size_t>(m.size)};
  } else {
    QF_TRY(m.pass_on(false));
    QF_TRY(m.drain());
  }
  {
    std::unique_lock lock(m.store->mu);
    QF_TRY(m.store->check_open());
    auto& st = *m.store;
    st.add_unsynced(m.hash, std::move(r));
    m.unsaved = 0;
    // A sync already running covers no more than it took: the next finish
    // past the bound starts another.
    if (st.unsynced_full() && !st.syncing) QF_TRY(st.sync_unsynced(lock));
  }
  m.close();
  return true;
}

Result<BlobWriter> Store::open_writer(const Hash& hash, std::uint64_t size) {
  auto w = open_writer_impl(hash, size, nullptr);
  if (!w) return std::move(w).error();
  return std::move(**w);
}

Result<Store::HeldOrWriter> Store::open_writer_unless_held(const Hash& hash, std::uint64_t size) {
  HeldOrWriter out;
  std::uint64_t held = 0;
  auto w = open_writer_impl(hash, size, &held);
  if (!w) return std::move(w).error();
  if (*w) {
    out.writer.emplace(std::move(**w));
  } else {
    out.held_size = held;
  }
  return out;
}

Result<std::optional<std::uint64_t>> Store::put_verified_group(const Hash& hash,
                                                                std::span<const std::uint8_t> bytes) {
  const VerifiedGroup one{hash, bytes};
  auto put = put_verified_groups(std::span(&one, 1));
  return std::move(put.front());
}

std::vector<Result<std::optional<std::uint64_t>>> Store::put_verified_groups(std::span<const VerifiedGroup> blobs) {
  using Put = Result<std::optional<std::uint64_t>>;
  std::vector<Put> out;
  out.reserve(blobs.size());
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  // One blob, the lock held on entry and on return.
  auto put_one = [&](const Hash& hash, std::span<const std::uint8_t> bytes) -> Put {
    const std::uint64_t size = bytes.size();
    if (size == 0 || group_count(size) != 1) return Error("not a blob of one group");
    QF_TRY(st.check_open());
    if (st.writing.count(hash)) return Error(fmt::format("blob {} is already being written", hash.to_hex()));
    auto row = st.load_row(hash);
    if (!row && st.held_ahead_full()) {
      // Held in memory like those before it that still wait for their export:
      // that export catches up first.
      st.lanes_changed.wait(lock, [&st] { return !st.held_ahead_full(kHeldAheadMax - kHeldAheadSlack); });
      QF_TRY(st.check_open());
      if (st.writing.count(hash)) return Error(fmt::format("blob {} is already being written", hash.to_hex()));
      row = st.load_row(hash);
    }
    if (row && row->complete) return std::optional<std::uint64_t>(row->size);
    if (!row) {
      // What open_writer, write_group and finish do for such a blob, at once.
      Row r;
      r.size = size;
      r.complete = true;
      r.size_proven = true;
      r.in_index = true;
      auto held = st.arena.take(static_cast<std::size_t>(size));
      std::memcpy(held.get(), bytes.data(), bytes.size());
      r.bytes = InlineBytes{std::move(held), static_cast<std::size_t>(size)};
      st.add_unsynced(hash, std::move(r));
      if (st.unsynced_full() && !st.syncing) QF_TRY(st.sync_unsynced(lock));
      return std::optional<std::uint64_t>();
    }
    // A partial record of the blob: its writer takes over from it.
    lock.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    std::uint64_t held = 0;
    auto w = open_writer_impl(hash, size, &held);
    if (!w) return std::move(w).error();
    if (!*w) return std::optional<std::uint64_t>(held);
    QF_TRY((*w)->write_group(0, bytes));
    QF_TRY((*w)->finish());
    return std::optional<std::uint64_t>();
  };
  for (const auto& b : blobs) {
    out.push_back(put_one(b.hash, b.bytes));
    if (!out.back()) break;
  }
  return out;
}

void Store::prepare_small_blobs(bool many) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.closed) return;
  // A few take the first chunk and one made ahead, as their first blob would;
  // many take as many ahead as a chunk being filled has.
  st.arena.prepare(many ? SmallBlobArena::kAhead + 1 : 2);
}

void Store::expect_blobs(std::size_t count) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.closed) return;
  st.unsynced.reserve(std::min(st.unsynced.size() + count, kUnsyncedMax));
  st.arena.expect(count);
}

Result<std::optional<BlobWriter>> Store::open_writer_impl(const Hash& hash, std::uint64_t size,
                                                          std::uint64_t* held_size) {
  if (size > kMaxBlobSize) return Error("size too large");
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  QF_TRY(st.check_open());
  if (st.writing.count(hash)) return Error(fmt::format("blob {} is already being written", hash.to_hex()));
  auto row = st.load_row(hash);
  if (row && row->complete) {
    if (held_size == nullptr) return Error(fmt::format("blob {} is already complete", hash.to_hex()));
    *held_size = row->size;
    return std::optional<BlobWriter>();
  }
  auto impl = std::make_unique<BlobWriter::Impl>();
  impl->store = state_;
  impl->hash = hash;
  impl->size = size;
  impl->synced_at = st.options.clock();
  if (!row && group_count(size) == 1) {
    impl->in_index = true;
    impl->inline_bytes = st.arena.take(static_cast<std::size_t>(size));
    st.writing.insert(hash);
    st.writers.insert(impl.get());
    return std::optional<BlobWriter>(BlobWriter(std::move(impl)));
  }
  int flags = O_RDWR | O_CREAT;
  if (row && row->size == size) {
    impl->verified = row->verified;
    impl->written = row->verified;
    impl->size_proven = row->size_proven;
  } else if (row && row->size_proven) {
    return Error(ErrorKind::InvalidData, "size does not match the verified size");
  } else {
    flags |= O_TRUNC;  // nothing verified under this size yet
  }
  auto data = open_file(st.data_path(hash), flags);
  if (!data) return data.error();
  impl->data.fd = std::move(*data);
  impl->data.capacity = kDataBuffer;
  impl->data.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDataBuffer)));
  if (group_count(size) > 1) {
    auto ob = open_file(st.outboard_path(hash), flags);
    if (!ob) return ob.error();
    impl->outboard.fd = std::move(*ob);
    impl->outboard.capacity = kOutboardBuffer;
  }
  // A blob of one group has no partial state worth recording: it is written
  // whole and finished, or not at all.
  if (group_count(size) > 1) QF_TRY(impl->save_locked(false));
  st.writing.insert(hash);
  st.writers.insert(impl.get());
  // Records are saved without a sync while a download runs: after a crash
  // they may claim bytes that never reached the disk. Started last: nothing
  // that may fail follows, so no one waits for the check with the lock held.
  if (!impl->verified.empty()) impl->start_check(impl->data.fd.get(), impl->outboard.fd.get());
  return std::optional<BlobWriter>(BlobWriter(std::move(impl)));
}

}  // namespace qf::blobs
