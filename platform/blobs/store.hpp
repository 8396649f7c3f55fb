#pragma once
// The verified blob store in one folder:
//
//   blobs.db   SQLite index: every blob with its size, whether it is complete,
//              where its bytes lie (owned under "data", or a referenced file),
//              and for a partial blob the groups verified so far
//   data/      owned bytes (<hash>.data) and outboards (<hash>.obao)
//   temp/      files being imported, renamed into data/ once hashed
//
// Thread safety: a Store is shared (std::shared_ptr) between threads. Every
// operation on the index and on the store's tables takes one internal mutex
// for a short time; reading, hashing, copying and syncing file bytes run
// outside it, so imports, reads and downloads of different blobs proceed side
// by side. A BlobReader or BlobWriter belongs to one thread at a time.
//
// Every call may read, write or sync files: call it from a blocking thread
// (runtime::spawn_blocking), never from a worker of the async runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/blobs/range_set.hpp"
#include "platform/blobs/tree.hpp"
#include "platform/blobs/work_pool.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

// No blob larger than this is accepted from a peer, so group indices, offsets
// and sizes never overflow.
inline constexpr std::uint64_t kMaxBlobSize = std::uint64_t{1} << 56;

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

enum class ImportMode : std::uint8_t {
  Copy,          // the bytes are copied into the store folder
  TryReference,  // the store refers to the file where it lies
};

enum class ExportMode : std::uint8_t {
  Copy,     // the store keeps its copy; the exported bytes are checked against the hash
  // The store gives up its own file of the blob: it is renamed into place when
  // the target lies on the same file system (no byte written again, no second
  // hash over bytes verified as they arrived), copied once otherwise. A blob
  // kept in the index, or referenced where it lies, is copied as with Copy.
  TryMove,
};
// Who makes an exported file durable: the export itself, or the caller, which
// exports many files and then syncs once.
enum class ExportSync : std::uint8_t { File, Caller };

// Which groups of a blob: none, all, only the last (proves the size), or a set.
// "All" and "last" are resolved against the blob's size when it is known.
struct RangeSpec {
  enum class Kind : std::uint8_t { Empty = 0, All = 1, Last = 2, Groups = 3 };
  Kind kind = Kind::Empty;
  RangeSet groups;  // Kind::Groups only

  static RangeSpec empty() { return {}; }
  static RangeSpec all() { return {Kind::All, {}}; }
  static RangeSpec last() { return {Kind::Last, {}}; }
  static RangeSpec of(RangeSet g) { return g.empty() ? empty() : RangeSpec{Kind::Groups, std::move(g)}; }
  bool is_empty() const { return kind == Kind::Empty; }
  RangeSet resolve(std::uint64_t size) const;
  friend bool operator==(const RangeSpec&, const RangeSpec&) = default;
};

namespace detail {
struct TagTable;
struct TagGroup;
struct StoreState;
}  // namespace detail

// Keeps one blob (and, for a hash sequence, every blob it names) from being
// removed by the store while the tag is held. Move-only; released on destruction.
// The tags a batch import hands out share one entry of the store's table,
// which protects the whole batch until the last of them is released.
class TempTag {
 public:
  TempTag() = default;
  ~TempTag();
  TempTag(TempTag&& other) noexcept;
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;

  const Hash& hash() const { return value_.hash; }
  BlobFormat format() const { return value_.format; }
  const HashAndFormat& hash_and_format() const { return value_; }
  void release();

 private:
  friend class Store;
  TempTag(std::shared_ptr<detail::TagTable> table, HashAndFormat value);
  TempTag(std::shared_ptr<const detail::TagGroup> group, HashAndFormat value);
  std::shared_ptr<detail::TagTable> table_;
  std::shared_ptr<const detail::TagGroup> group_;
  HashAndFormat value_;
};

// Progress of an import, in the order they occur. The stream form used by
// asynchronous callers ends with Done or Error.
struct ImportSize { std::uint64_t size; };
struct ImportCopyProgress { std::uint64_t offset; };
struct ImportCopyDone {};
struct ImportOutboardProgress { std::uint64_t offset; };
struct ImportDone { std::shared_ptr<TempTag> tag; };
struct ImportError { Error error; };
using ImportProgress = std::variant<ImportSize, ImportCopyProgress, ImportCopyDone,
                                    ImportOutboardProgress, ImportDone, ImportError>;
std::string describe(const ImportProgress& item);  // the item's debug form

// A file's length and last change (nanoseconds since the epoch) as read
// from its metadata.
struct SeenFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct ImportOutcome {
  TempTag tag;
  std::uint64_t size = 0;
};

enum class EntryState : std::uint8_t { Missing, Partial, Complete };

struct EntryStatus {
  EntryState state = EntryState::Missing;
  std::uint64_t size = 0;  // claimed size of a partial blob; 0 when missing
  bool size_proven = false;
  RangeSet verified;       // verified groups of a partial blob
};

// What the store holds of a blob or a hash sequence and what is missing.
struct LocalInfo {
  bool complete = false;                     // the blob (and every child of a hash sequence) is held completely
  std::optional<std::uint64_t> children;     // number of children, when the hash sequence itself is complete
  RangeSpec root_missing;                    // groups of the root blob still missing
  // Children with missing groups (index, groups); meaningful when `children` is set.
  std::vector<std::pair<std::uint64_t, RangeSpec>> children_missing;
};

// The groups of a blob in state `status` that are not held yet.
RangeSpec missing_groups(const EntryStatus& status);

struct StoreOptions {
  // The threads the store hashes, copies, writes and reads ahead on. Several
  // stores may share one; without it the store starts a pool of its own with
  // `hash_threads` threads (0 = one per processor), joined when the store goes.
  std::shared_ptr<WorkPool> pool;
  unsigned hash_threads = 0;
  // The mode of the exports that name none (export_reader_at and
  // export_reader_below): TryMove for a store that is emptied by its exports
  // and removed after them, such as the temporary store of a receive.
  ExportMode reader_exports = ExportMode::Copy;
  // A store that is never opened again once this process ends, such as a
  // share's: removed when the share ends, swept at the next start after a
  // crash. Its index is never synced, since nothing of it needs to outlive
  // the process.
  bool throwaway = false;
  // The clock that spaces a download's syncs (kSyncEvery); tests step it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Reads one complete blob, checking everything it hands out against the hash
// tree. A referenced file that changed since its import fails the check.
class BlobReader {
 public:
  BlobReader(BlobReader&&) noexcept;
  BlobReader& operator=(BlobReader&&) noexcept;
  ~BlobReader();

  const Hash& hash() const;
  std::uint64_t size() const;

  // The next part of the blob for `groups`, in tree order (see TreeWalk): a
  // verified parent pair or a verified group. Parents come from the outboard,
  // groups from the data; every group is hashed and compared before it is
  // given out.
  struct Part {
    TreeNode node;
    std::span<const std::uint8_t> bytes;  // 64 bytes for a parent, the group's bytes otherwise
  };
  void start(const RangeSet& groups);
  // nullopt when the walk is over; an error when the data does not match its tree.
  Result<std::optional<Part>> next();

  // Reads `out.size()` bytes at `offset` of the blob without verification (for
  // small reads of blobs already verified, such as entries of a hash sequence).
  Result<void> read_unverified(std::uint64_t offset, std::span<std::uint8_t> out);

  // For a reader whose file's size is left to reading it (Store::SizeCheck::
  // ByRead): reads the file whole into the reader's cache, and fails as a
  // changed file unless it holds exactly the blob's size. Nothing to do for
  // any other reader. next() does it before its first group if not done.
  Result<void> read_sized();

  // Swaps the memory the reader caches its file's bytes in for `buffer`
  // (emptied both ways): a caller reading many small blobs one after another
  // keeps reusing the same memory.
  void swap_read_buffer(std::vector<std::uint8_t>& buffer);

 private:
  friend class Store;
  struct Impl;
  explicit BlobReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a partial blob as verified parts arrive. Its record of verified groups
// is saved from time to time (without waiting for the disk) and when it is
// finished or dropped, so a later writer of the same blob resumes where this
// one stopped; that writer keeps only the recorded groups whose bytes still
// match the tree (checked beside its writes, see verified()), so a record
// that outlived its bytes costs a new download, never a wrong blob.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) noexcept;
  ~BlobWriter();

  const Hash& hash() const;
  std::uint64_t size() const;  // the size the writer was opened with
  // The verified groups. Groups an earlier writer recorded are checked
  // against the tree while this one writes (asking waits for that check).
  const RangeSet& verified() const;
  // The recorded groups whose bytes no longer matched the tree when finish()
  // checked them, and were not written again: a download asks for them anew.
  const RangeSet& dropped() const;

  Result<void> write_parent(const TreeNode& node, std::span<const std::uint8_t> pair);
  Result<void> write_group(std::uint64_t group, std::span<const std::uint8_t> data);
  // Saves the record of verified groups (after syncing the data).
  Result<void> flush();
  // Saves and, when every group is verified, marks the blob complete.
  Result<bool> finish();
  // Waits until the writes and records already handed to the store's threads
  // have ended, and records nothing more: a test takes its process down at
  // a known point this way.
  Result<void> drain_for_testing();

 private:
  friend class Store;
  friend struct detail::StoreState;
  struct Impl;
  explicit BlobWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An export that runs beside a download of the store it exports from (a
// receive's files written out while later ones still arrive). While one is
// held, and the store's reader exports are TryMove:
// - a small blob kept in memory that an export writes out is given up: its
//   bytes are freed and the store answers for it from the exported file
//   (found by its folder and name, and checked against the hash) until it
//   closes; a file changed or gone meanwhile is an error, never other bytes;
// - a download's writer of such blobs waits while more of their bytes than
//   kHeldAheadMax wait for their export, unless an export waits for content
//   still to come (await_arrival), so the download goes at the export's pace
//   and the sender is slowed by flow control.
// Ending it (or closing the store) wakes every waiting writer. Move-only.
class ExportLane {
 public:
  ExportLane() = default;
  ~ExportLane();
  ExportLane(ExportLane&& other) noexcept;
  ExportLane& operator=(ExportLane&& other) noexcept;
  ExportLane(const ExportLane&) = delete;
  ExportLane& operator=(const ExportLane&) = delete;

  // Counts the blobs that arrived: a value to wait past.
  std::uint64_t arrivals() const;
  // For an export that waits for a blob still to come: waits until a blob
  // arrives after `seen` was counted, or at most `most`; writers go on
  // meanwhile.
  void await_arrival(std::uint64_t seen, std::chrono::milliseconds most);
  void end();

 private:
  friend class Store;
  explicit ExportLane(std::shared_ptr<detail::StoreState> state);
  std::shared_ptr<detail::StoreState> state_;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  using ProgressFn = std::function<void(const ImportProgress&)>;

  // Opens the store in `dir`, creating the folder, "blobs.db", "data" and "temp".
  static Result<std::shared_ptr<Store>> load(const std::filesystem::path& dir,
                                             StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const;

  // Saves the state of running downloads and closes the index; later calls fail.
  Result<void> shutdown();
  // Closes the index without recording what still waits to be recorded, for
  // a store whose folder is removed right after; later calls fail.
  Result<void> close_for_removal();

  Result<ImportOutcome> import_file(const std::filesystem::path& path, ImportMode mode,
                                    BlobFormat format, const ProgressFn& progress = {});
  // Imports several files as import_file would each, and records them in the
  // index together: for many small files that is most of the work. Up to
  // `at_once` files are imported at once, on the calling thread and the
  // store's; one (the default) imports them one after another on the calling
  // thread. `progress` gets the file's index with each of its items; the items
  // of one file come in order, those of different files may interleave.
  // Answers one result per path, in order.
  using BatchProgressFn = std::function<void(std::size_t, const ImportProgress&)>;
  std::vector<Result<ImportOutcome>> import_files(std::span<const std::filesystem::path> paths, ImportMode mode,
                                                  BlobFormat format, const BatchProgressFn& progress = {});
  // The same for `count` paths that `path_at` answers by index, so that a
  // caller holding them in records of its own need not copy them.
  // `seen_at`, when given, answers by index the length and last change the
  // caller read of a file shortly before (nothing when it read none): a
  // small file still of that length is then read and hashed without asking
  // the system for its metadata again, and recorded with that last change.
  using PathAt = std::function<const std::filesystem::path&(std::size_t)>;
  using SeenAt = std::function<std::optional<SeenFile>(std::size_t)>;
  std::vector<Result<ImportOutcome>> import_files(std::size_t count, const PathAt& path_at, ImportMode mode,
                                                  BlobFormat format, const BatchProgressFn& progress = {},
                                                  std::size_t at_once = 1, const SeenAt& seen_at = {});
  Result<TempTag> add_bytes(std::span<const std::uint8_t> bytes, BlobFormat format);
  TempTag temp_tag(const HashAndFormat& value);

  EntryStatus entry_status(const Hash& hash);
  Result<LocalInfo> local_info(const HashAndFormat& content);
  // What is missing of the children of a hash sequence once their sizes are
  // proven (`sizes[i]` of `children[i]`), by the index, under one hold of
  // its lock: the plan of a download that resumes. A child of one group is
  // taken as held, since proving its size brought it whole; groups an
  // earlier download recorded count as held (the writer that resumes the
  // blob checks them against the tree, see BlobWriter::dropped).
  Result<LocalInfo> missing_given_sizes(std::span<const Hash> children, std::span<const std::uint64_t> sizes);
  // The bytes of a blob held completely, checked against its hash. A blob
  // larger than `max_size` is refused ("blob too large") before anything is read.
  Result<std::vector<std::uint8_t>> get_bytes(const Hash& hash, std::uint64_t max_size = UINT64_MAX);
  // Puts the bytes of a complete blob into a new file at the absolute path
  // `target`, creating missing parent folders; never overwrites an existing
  // file. The file is synced unless `sync` leaves that to the caller.
  // With TryMove the blob leaves the store's files (see ExportMode); the store
  // still answers for it until it closes, reading the moved file and checking
  // it against the hash, so a collection naming it twice exports it twice.
  Result<void> export_blob(const Hash& hash, const std::filesystem::path& target, ExportMode mode,
                           ExportSync sync = ExportSync::File);
  // The same into a new file `name` (one path component) inside the open
  // folder `folder`, never following a link at that name; `shown` stands for
  // the file in error texts. When something already has that name (a link
  // too) the export fails and `name_taken`, if given, is set.
  Result<void> export_blob_at(const Hash& hash, int folder, const std::string& name,
                              const std::filesystem::path& shown, ExportMode mode,
                              ExportSync sync = ExportSync::File, bool* name_taken = nullptr);
  // The same for a blob already opened for reading (it can be exported again
  // after a name that was taken).
  Result<void> export_reader_at(BlobReader& reader, int folder, const std::string& name,
                                const std::filesystem::path& shown, ExportSync sync, bool* name_taken = nullptr);
  // The same at a path of several names below `folder` (joined by "/", none
  // of them empty, "." or ".."), walked afresh and through no link at all.
  // Answers false, with nothing written, when the path cannot be walked so
  // (a folder on it missing, a link or not a folder, or no system support,
  // with the system's reason in `unwalked`); the caller then opens the
  // folders one at a time.
  Result<bool> export_reader_below(BlobReader& reader, int folder, const std::string& path,
                                   const std::filesystem::path& shown, ExportSync sync, bool* name_taken,
                                   int* unwalked);

  Result<BlobReader> open_reader(const Hash& hash);
  // How a referenced file is checked to still have the size it was shared
  // with. AtOpen: by its status, as it is opened. ByRead, for files of one
  // group: by reading it whole (BlobReader::read_sized), one byte more than
  // its size asked for; a system call less per file for a caller that reads
  // it whole anyway.
  enum class SizeCheck { AtOpen, ByRead };
  // Readers of several blobs, looked up in the index together (one hold of
  // its lock for all), each result in the place of its hash.
  std::vector<Result<BlobReader>> open_readers(std::span<const Hash> hashes, SizeCheck check = SizeCheck::AtOpen);
  // Opens (or resumes) the partial blob `hash` with the size a peer claims.
  Result<BlobWriter> open_writer(const Hash& hash, std::uint64_t size);
  // The size of the blob when the store holds it completely; a writer for it
  // otherwise, as open_writer gives (one look-up of the index for both).
  struct HeldOrWriter {
    std::optional<std::uint64_t> held_size;
    std::optional<BlobWriter> writer;
  };
  Result<HeldOrWriter> open_writer_unless_held(const Hash& hash, std::uint64_t size);
  // Keeps a blob of one group whose bytes the caller verified against `hash`,
  // as a writer of it would that wrote them and finished (one hold of the
  // lock for a blob the store has no record of). Answers the size of the blob
  // when the store held it complete already, in which case nothing is written.
  Result<std::optional<std::uint64_t>> put_verified_group(const Hash& hash, std::span<const std::uint8_t> bytes);
  // put_verified_group for each blob of `blobs` in turn, under one hold of
  // the lock for all of those the store has no record of: a getter keeping
  // thousands of small blobs then does not meet the export's readers of the
  // store at every one. Stops at the first failure, whose result is the last.
  struct VerifiedGroup {
    Hash hash;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Result<std::optional<std::uint64_t>>> put_verified_groups(std::span<const VerifiedGroup> blobs);
  // Readies memory for blobs of one group to come, `many` of them or a few:
  // made on the store's threads while the caller waits for them to arrive.
  void prepare_small_blobs(bool many);
  // Makes room among the blobs waiting to be recorded for `count` more
  // (bounded by how many wait at most), so that a getter keeping thousands
  // of small blobs never waits for that table to grow; no more memory for
  // small blobs is readied ahead than `count` more of them need.
  void expect_blobs(std::size_t count);

  // An export running beside the download from here on (see ExportLane).
  ExportLane export_lane();
  // Blobs that what is exported names more than once: each of their exports
  // keeps their bytes, so that the next one never depends on a file that the
  // caller may have renamed meanwhile.
  void keep_held(std::span<const Hash> hashes);

  // Reads the complete blob `hash` back whole, checking every group against
  // its tree. A blob whose bytes no longer match (or cannot be read) is
  // removed from the store, so that a download fetches it anew; one that
  // matches counts as checked by this store from then on (see
  // ExportMode::TryMove). Answers whether it matched; a blob the store does
  // not hold completely answers false and stays as it is.
  Result<bool> verify_held(const Hash& hash);

  // Removes every blob that no temporary tag protects; answers how many.
  Result<std::size_t> gc();

  // The threads the store does its file work on; others may queue reads of
  // this store's blobs there too.
  WorkPool& pool();

 private:
  explicit Store(std::shared_ptr<detail::StoreState> state);
  // Copies the verified bytes of `reader` into the open file `out`.
  Result<void> copy_out(BlobReader& reader, int out, ExportSync sync, const std::string& shown);
  // Moves the store's own file of `hash` to `name` in the open folder
  // `folder` (never replacing anything there), or copies it once across file
  // systems. Answers false, with nothing done, when the blob has no file of
  // its own to give up; the caller then copies.
  Result<bool> move_out(const Hash& hash, int folder, const std::string& name, const std::filesystem::path& shown,
                        ExportSync sync, bool* name_taken);
  // After `reader` was exported to `name` in `folder`: a blob it held in
  // memory is given up, when an ExportLane is held (see there).
  void give_up_held(const BlobReader& reader, int folder, const std::string& name,
                    const std::filesystem::path& shown);
  // A writer, or nothing when `held_size` is given and the blob is complete
  // (its size is then stored there).
  Result<std::optional<BlobWriter>> open_writer_impl(const Hash& hash, std::uint64_t size, std::uint64_t* held_size);
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace qf::blobs
