#pragma once
// What the parts of the store share: its folder, its index with the blobs
// waiting to be recorded, its temporary tags and its threads. Internal to
// platform/blobs.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/blobs/arena.hpp"
#include "platform/blobs/folder_claim.hpp"
#include "platform/blobs/index.hpp"
#include "platform/blobs/store.hpp"
#include "platform/blobs/work_pool.hpp"

namespace qf::blobs {

// A running download records its verified groups after this many bytes, so
// a process killed part-way loses little more than this of its progress.
inline constexpr std::uint64_t kSaveEveryBytes = 4ULL << 20;
// ... and puts what is written on disk after this many, beside the records
// (neither waits for the other): a record of completed writes outlives a
// killed process as it is, and only a power cut needs the sync.
// A record that claims more than a power cut left is checked against the
// tree when the blob is opened again, so it costs a re-fetch, never trust.
inline constexpr std::uint64_t kSyncEveryBytes = 64ULL << 20;
// ... and not more often than this. Each sync also flushes the disk's cache,
// which holds every write to that disk up until it is done (tens of
// milliseconds): the download's writes go on into the page cache meanwhile
// and start writing back when it ends. Syncing as the download goes keeps the sync at its end
// short: a disk cache holding the whole file took 0.5-0.8 s per GiB to flush
// after the last byte, the last 64-128 MiB of it 0.05-0.15 s. The bound
// keeps the flushes from following each other back to back on a fast link.
inline constexpr std::chrono::steady_clock::duration kSyncEvery = std::chrono::milliseconds(100);
// Write buffers of a download.
inline constexpr std::size_t kDataBuffer = 1 << 20;
inline constexpr std::size_t kOutboardBuffer = 64 << 10;
// Data buffers handed to a writer's jobs and not yet written, at most.
inline constexpr std::size_t kQueuedWrites = 4;
// Hashing a file smaller than this stays on the calling thread.
inline constexpr std::uint64_t kParallelHashMin = 16ULL << 20;
// Read-ahead of the verified reader.
inline constexpr std::size_t kReadAhead = 1 << 20;
// Finished blobs waiting for one sync, at most; then they are synced and recorded together.
inline constexpr std::size_t kUnsyncedMax = 16384;
// Finished blobs with files synced one by one at most; more are synced with
// their whole file system at once.
inline constexpr std::size_t kSyncEachMax = 8;
// Finished blobs with files are recorded by a running download's checkpoint
// at most this often.
inline constexpr std::chrono::milliseconds kRecordFilesEvery{1000};
// Blobs moved out by exports that the store keeps answering for, with an open
// descriptor each; past this, exports copy.
inline constexpr std::size_t kMovedMax = 256;
// Bytes of blobs kept in the index itself waiting to be recorded, at most.
// Until then they are read from memory, and a store removed right after its
// download (a receive) never writes them at all.
inline constexpr std::uint64_t kUnsyncedInlineMax = 64ULL << 20;
// Bytes of blobs kept in memory and not yet exported past which a download
// waits for an export running beside it (see ExportLane).
inline constexpr std::uint64_t kHeldAheadMax = 6ULL << 20;
// ... and goes on once they are this much fewer: woken for every file
// exported, the writer cost a switch of threads per file.
inline constexpr std::uint64_t kHeldAheadSlack = 2ULL << 20;
// Folders of exported files that the store keeps open to read blobs it gave
// up; exports into further folders keep the bytes.
inline constexpr std::size_t kGivenUpFoldersMax = 256;

namespace detail {

struct TagGroup;

struct TagTable {
  std::mutex mu;
  std::map<HashAndFormat, std::size_t> counts;
  // Groups of tags taken together, each one entry however many blobs it
  // holds: a batch of many small files costs no entry and no lock per file.
  std::unordered_set<const TagGroup*> groups;

  void add(const HashAndFormat& v) {
    std::lock_guard lock(mu);
    ++counts[v];
  }
  void remove(const HashAndFormat& v) {
    std::lock_guard lock(mu);
    auto it = counts.find(v);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
  void add_group(const TagGroup* g) {
    std::lock_guard lock(mu);
    groups.insert(g);
  }
  void remove_group(const TagGroup* g) {
    std::lock_guard lock(mu);
    groups.erase(g);
  }
  // Every protected blob; one held by several tags may appear more than once.
  std::vector<HashAndFormat> snapshot();
};

// The hashes given a row in the index since it was opened, for an index that
// held none then: a hash not among them has no row, and its lookup (a blob
// received for the first time, thousands of them in a collection of small
// files) needs no query. One bit per hash, so it may answer "maybe" for a
// hash never written, never "no" for one written; an index opened with rows
// in it always answers "maybe".
class RowsWritten {
 public:
  void start_empty() { bits_.assign(kBits / 64, 0); }
  void note(const Hash& h) {
    if (bits_.empty()) return;
    const std::size_t i = bit(h);
    bits_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  bool maybe(const Hash& h) const {
    if (bits_.empty()) return true;
    const std::size_t i = bit(h);
    return (bits_[i / 64] >> (i % 64) & 1) != 0;
  }

 private:
  static constexpr std::size_t kBits = std::size_t{1} << 20;
  static std::size_t bit(const Hash& h) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = v << 8 | h.bytes[k];
    return static_cast<std::size_t>(v % kBits);
  }
  std::vector<std::uint64_t> bits_;
};

// The blobs of the tags a batch import hands out. In the table from its
// making until the last of those tags is released.
struct TagGroup {
  std::shared_ptr<TagTable> table;
  std::vector<HashAndFormat> values;

  TagGroup(std::shared_ptr<TagTable> t, std::vector<HashAndFormat> v) : table(std::move(t)), values(std::move(v)) {
    table->add_group(this);
  }
  ~TagGroup() { table->remove_group(this); }
  TagGroup(const TagGroup&) = delete;
  TagGroup& operator=(const TagGroup&) = delete;
};

inline std::vector<HashAndFormat> TagTable::snapshot() {
  std::lock_guard lock(mu);
  std::vector<HashAndFormat> out;
  out.reserve(counts.size());
  for (const auto& [k, n] : counts) out.push_back(k);
  for (const TagGroup* g : groups) out.insert(out.end(), g->values.begin(), g->values.end());
  return out;
}

struct StoreState {
  explicit StoreState(std::shared_ptr<WorkPool> p) : pool(std::move(p)), arena(pool.get()) {}

  // First member, so it goes last: jobs of the members below end before it.
  std::shared_ptr<WorkPool> pool;
  std::filesystem::path dir, data_dir, temp_dir;
  FolderClaim claim;  // marks the folder as in use for as long as the store lives
  StoreOptions options;

  std::mutex mu;  // guards what follows, up to `arena`
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts;  // prepared once, keyed by their SQL text
  RowsWritten rows_written;
  bool closed = false;
  std::unordered_set<Hash, HashHasher> writing;
  std::set<BlobWriter::Impl*> writers;
  // Blobs a writer finished whose bytes may not be on disk yet. They read as
  // complete, and reach the index in one transaction after one sync
  // (sync_unsynced), so the index never calls complete what a crash could
  // have lost, and many small blobs cost one sync instead of one each.
  NodeMemory unsynced_nodes;
  std::pmr::unordered_map<Hash, Row, HashHasher> unsynced{&unsynced_nodes};
  std::uint64_t unsynced_inline = 0;  // bytes of the unsynced blobs kept in the index
  std::uint64_t unsynced_next_seq = 0;
  bool syncing = false;  // a sync runs with the lock released
  std::condition_variable sync_done;
  SmallBlobArena arena;  // where writers of blobs kept in the index put their bytes
  // Blobs whose file an export moved out of the store (no longer in the
  // index): read from that file through the descriptor, and checked against
  // the outboard, which stays, for as long as the store is open.
  struct Moved {
    std::shared_ptr<UniqueFd> fd;
    std::uint64_t size = 0;
    std::string shown;  // where it went, for error texts
  };
  std::unordered_map<Hash, Moved, HashHasher> moved;
  // Blobs kept in memory whose bytes an export gave up (never in the index):
  // read from the exported file, `name` in `folder`, checked against the
  // hash, for as long as the store is open.
  struct GivenUp {
    std::shared_ptr<UniqueFd> folder;
    std::string name;
    std::uint64_t size = 0;
    std::string shown;  // for error texts
  };
  std::unordered_map<Hash, GivenUp, HashHasher> given_up;
  // The folders they lie in, by device and inode, each open once.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<UniqueFd>> given_up_folders;
  std::unordered_set<Hash, HashHasher> keep_held;  // see Store::keep_held
  // Complete blobs whose bytes this store checked itself since it opened
  // (a writer finished them, an import hashed them, or verify_held read them
  // back): only these may leave by a move, which reads nothing. A blob the
  // index held when it opened leaves by a copy that checks every group.
  std::unordered_set<Hash, HashHasher> verified_here;
  // Exports running beside a download (ExportLane), and how many of them
  // wait for content still to come.
  std::size_t lanes = 0, lanes_waiting = 0;
  std::condition_variable lanes_changed;  // also when bytes are given up, or the store closes
  // A writer of a blob kept in memory waits for exports first, while held
  // bytes are at least `most`.
  bool held_ahead_full(std::uint64_t most = kHeldAheadMax) const {
    return lanes > 0 && lanes_waiting == 0 && options.reader_exports == ExportMode::TryMove &&
           unsynced_inline >= most && !closed;
  }

  std::shared_ptr<TagTable> tags = std::make_shared<TagTable>();
  std::atomic<std::uint64_t> temp_counter{0};

  // The pool for hashing a blob of `size` bytes: none for a small one.
  WorkPool* hash_pool(std::uint64_t size) const { return size >= kParallelHashMin ? pool.get() : nullptr; }

  std::filesystem::path data_path(const Hash& h) const;
  std::filesystem::path outboard_path(const Hash& h) const;
  std::filesystem::path temp_path(const char* ext);

  Result<void> check_open() const {
    if (closed) return Error("store is shut down");
    return {};
  }

  // ---- the index (index.cpp); lock held for all of them ----

  // Opens "blobs.db" in `dir`, creating or upgrading its tables.
  Result<void> open_index();
  std::optional<Row> load_row(const Hash& h);
  // The bytes of a blob kept in the index.
  Result<InlineBytes> load_inline(const Hash& h);
  Result<void> save_row(const Hash& h, const Row& r);
  // Records `r` unless the index holds a row for `h` already (which stays as
  // it is); answers whether it did. Sees only the index itself, not the
  // blobs waiting for a sync or moved out.
  Result<bool> insert_row_if_absent(const Hash& h, const Row& r);
  Result<void> delete_row(const Hash& h);
  // Adds a finished blob to those waiting for the next sync.
  void add_unsynced(const Hash& h, Row r);
  // Too many blobs wait for a sync.
  bool unsynced_full() const;
  // Whether a download's checkpoint records the finished blobs waiting for a
  // sync too: always when they need no sync of files (blobs kept in the
  // index, such as the hash sequence naming the download), at most once per
  // kRecordFilesEvery otherwise (a sync of the whole file system).
  bool checkpoint_records_unsynced();
  std::chrono::steady_clock::time_point files_recorded_at{};
  // Syncs the unsynced blobs, with `lock` released meanwhile, and records
  // them in one transaction. A sync already running is waited for first.
  Result<void> sync_unsynced(std::unique_lock<std::mutex>& lock);
  // Closes the index; later calls fail.
  Result<void> close_locked();

  void remove_files(const Hash& h);

 private:
  // Puts on disk the bytes of the blobs in `batch`: one sync of the store's
  // file system where the system offers it, else each file and the folder.
  // Runs without the lock.
  Result<void> sync_files(const std::vector<Hash>& batch) const;
};

}  // namespace detail

}  // namespace qf::blobs
