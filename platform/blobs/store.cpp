#include "platform/blobs/store.hpp"
#include "platform/blobs/folder_claim.hpp"

#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <sys/mman.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace qf::blobs {
namespace fs = std::filesystem;

namespace {

// A running download saves its record of verified groups after this many bytes.
constexpr std::uint64_t kSaveEveryBytes = 64ULL << 20;
// Write buffers of a download.
constexpr std::size_t kDataBuffer = 1 << 20;
constexpr std::size_t kOutboardBuffer = 64 << 10;
// Data buffers handed to a writer's worker and not yet written, at most.
constexpr std::size_t kQueuedWrites = 4;
// Hashing a file smaller than this stays on the calling thread.
constexpr std::uint64_t kParallelHashMin = 16ULL << 20;
// Read-ahead of the verified reader.
constexpr std::size_t kReadAhead = 1 << 20;
// Finished blobs waiting for one sync, at most; then they are synced and recorded together.
constexpr std::size_t kUnsyncedMax = 16384;
// Bytes of blobs kept in the index itself waiting to be recorded, at most.
// Until then they are read from memory, and a store removed right after its
// download (a receive) never writes them at all.
constexpr std::uint64_t kUnsyncedInlineMax = 64ULL << 20;

Error os_error(const std::string& what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_ = -1;
};

Result<Fd> open_file(const fs::path& p, int flags, mode_t mode = 0644) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error(p.string());
  return Fd(fd);
}

Result<void> pread_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read");
    }
    if (n == 0) return Error("file is shorter than its recorded size");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The most one write hands the kernel. A larger write into the page cache
// makes it allocate larger folios, and on a machine whose free memory is
// fragmented (or handed back to a hypervisor) those are costly: 1 GiB written
// in 1 MiB calls took 1.35 s here, in 128 KiB calls 0.23 s.
constexpr std::size_t kWriteSliceMax = 128 << 10;

Result<void> pwrite_all(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t slice = std::min(data.size() - done, kWriteSliceMax);
    const ssize_t n = ::pwrite(fd, data.data() + done, slice, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The groups of `recorded` whose bytes in `data_fd` still match the tree of
// `hash`, each parent on the way read from `outboard_fd` and checked first.
RangeSet groups_on_disk(const Hash& hash, std::uint64_t size, const RangeSet& recorded, int data_fd,
                        int outboard_fd) {
  RangeSet good;
  std::vector<std::uint8_t> buf(kGroupSize);
  auto visit = [&](auto& self, const TreeNode& node, const Hash& expected) -> void {
    if (!recorded.intersects(node.start, node.start + node.count)) return;
    if (node.is_leaf()) {
      const auto bytes = std::span(buf).first(static_cast<std::size_t>(group_len(size, node.start)));
      if (pread_exact(data_fd, node.start * kGroupSize, bytes).ok() &&
          hash_group(bytes, node.start, node.is_root) == expected) {
        good.add(node.start, node.start + 1);
      }
      return;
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

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A prepared statement; values are always bound, never spliced into SQL.
// Statements are prepared once per store and reset after each use.
class Stmt {
 public:
  Stmt(sqlite3* db, std::map<const char*, sqlite3_stmt*>& cache, const char* sql) : db_(db) {
    auto it = cache.find(sql);
    if (it != cache.end()) {
      s_ = it->second;
    } else if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK) {
      cache.emplace(sql, s_);
    } else {
      s_ = nullptr;
    }
  }
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& bind(int i, std::span<const std::uint8_t> b) {
    sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
  Stmt& bind(int i, const std::string& t) {
    sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_null(int i) { sqlite3_bind_null(s_, i); return *this; }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  Result<void> run() {
    const int rc = step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Error(fmt::format("index: {}", sqlite3_errmsg(db_)));
    return {};
  }
  std::int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  bool is_null(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::span<const std::uint8_t> blob(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, c))};
  }
  std::string text(int c) {
    const auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// The bytes of a blob kept in memory, sharing ownership of where they lie.
struct InlineBytes {
  std::shared_ptr<const std::uint8_t> owner;
  std::size_t len = 0;

  explicit operator bool() const { return owner != nullptr; }
  std::size_t size() const { return len; }
  std::span<const std::uint8_t> span() const { return {owner.get(), len}; }
};

// Memory for the bytes of small downloaded blobs, cut from large chunks: many
// small blobs then cost neither an allocation nor a page fault each. A chunk
// is freed once nothing it holds is used any more.
class SmallBlobArena {
 public:
  static constexpr std::size_t kChunk = 2 << 20;

  // `n` bytes (at most kChunk), owned together with their chunk.
  std::shared_ptr<std::uint8_t> take(std::size_t n) {
    n = std::max<std::size_t>(n, 1);
    if (cap_ - used_ < n && !fresh_chunk()) {
      return std::shared_ptr<std::uint8_t>(new std::uint8_t[n], std::default_delete<std::uint8_t[]>());
    }
    std::shared_ptr<std::uint8_t> out(chunk_, chunk_.get() + used_);
    used_ = std::min(cap_, used_ + ((n + 15) & ~std::size_t{15}));
    return out;
  }

 private:
  bool fresh_chunk() {
    std::shared_ptr<std::uint8_t> chunk;
    if (next_.valid()) chunk = next_.get();
    if (!chunk) chunk = make_chunk(false);
    if (!chunk) return false;
    chunk_ = std::move(chunk);
    used_ = 0;
    cap_ = kChunk;
    // The next chunk's memory is faulted in on another thread while this one
    // fills: first touches of fresh memory are a large part of the cost of
    // receiving many small blobs.
    try {
      next_ = std::async(std::launch::async, [] { return make_chunk(true); });
    } catch (const std::system_error&) {
      next_ = {};  // no thread to spare: made when needed
    }
    return true;
  }

  // A chunk aligned to its size, so that the system can back it with one
  // large page where it offers them: a first touch per chunk, not per page.
  static std::shared_ptr<std::uint8_t> make_chunk(bool touch) {
    void* p = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* raw = static_cast<std::uint8_t*>(p);
    const auto addr = reinterpret_cast<std::uintptr_t>(raw);
    auto* aligned = raw + ((kChunk - addr % kChunk) % kChunk);
    if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
    if (aligned + kChunk < raw + 2 * kChunk) {
      ::munmap(aligned + kChunk, static_cast<std::size_t>(raw + 2 * kChunk - (aligned + kChunk)));
    }
#ifdef MADV_HUGEPAGE
    (void)::madvise(aligned, kChunk, MADV_HUGEPAGE);
#endif
    if (touch) {
      for (std::size_t off = 0; off < kChunk; off += 4096) static_cast<volatile std::uint8_t*>(aligned)[off] = 0;
    }
    return std::shared_ptr<std::uint8_t>(aligned, [](std::uint8_t* q) { ::munmap(q, kChunk); });
  }

  std::future<std::shared_ptr<std::uint8_t>> next_;
  std::shared_ptr<std::uint8_t> chunk_;
  std::size_t used_ = 0, cap_ = 0;
};

struct Row {
  std::uint64_t size = 0;
  bool complete = false;
  std::optional<std::string> external;  // referenced file, when not owned
  std::int64_t external_mtime = 0;
  RangeSet verified;
  bool size_proven = false;
  // A downloaded blob of one group lives in the index, not in a file of its
  // own: many small files then cost no file each to write, sync and remove.
  // Loaded with the row only while it waits to be recorded (`unsynced`).
  bool in_index = false;
  InlineBytes bytes;
};

}  // namespace

namespace detail {

struct TagTable {
  std::mutex mu;
  std::map<HashAndFormat, std::size_t> counts;

  void add(const HashAndFormat& v) {
    std::lock_guard lock(mu);
    ++counts[v];
  }
  void remove(const HashAndFormat& v) {
    std::lock_guard lock(mu);
    auto it = counts.find(v);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
  std::vector<HashAndFormat> snapshot() {
    std::lock_guard lock(mu);
    std::vector<HashAndFormat> out;
    for (const auto& [k, n] : counts) out.push_back(k);
    return out;
  }
};

struct StoreState {
  fs::path dir, data_dir, temp_dir;
  FolderClaim claim;  // marks the folder as in use for as long as the store lives
  StoreOptions options;
  // Threads that hash a large blob: as set, else one per processor.
  unsigned hash_threads() const {
    return options.hash_threads ? options.hash_threads : std::max(1U, std::thread::hardware_concurrency());
  }
  std::mutex mu;  // guards db, closed, writing, writers
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts;  // prepared once, keyed by their SQL text
  bool closed = false;
  std::shared_ptr<TagTable> tags = std::make_shared<TagTable>();
  std::unordered_set<Hash, HashHasher> writing;
  std::set<BlobWriter::Impl*> writers;
  // Blobs a writer finished whose bytes may not be on disk yet. They read as
  // complete, and reach the index in one transaction after one sync
  // (sync_unsynced_locked), so the index never calls complete what a crash
  // could have lost, and many small blobs cost one sync instead of one each.
  std::unordered_map<Hash, Row, HashHasher> unsynced;
  std::uint64_t unsynced_inline = 0;  // bytes of the unsynced blobs kept in the index
  SmallBlobArena arena;  // where writers of blobs kept in the index put their bytes
  std::atomic<std::uint64_t> temp_counter{0};

  fs::path data_path(const Hash& h) const { return data_dir / (h.to_hex() + ".data"); }
  fs::path outboard_path(const Hash& h) const { return data_dir / (h.to_hex() + ".obao"); }
  fs::path temp_path(const char* ext) {
    return temp_dir / fmt::format("import-{}-{}{}", ::getpid(), temp_counter.fetch_add(1), ext);
  }

  Result<void> check_open() const {
    if (closed) return Error("store is shut down");
    return {};
  }

  std::optional<Row> load_row(const Hash& h) {
    if (auto it = unsynced.find(h); it != unsynced.end()) return it->second;
    Stmt s(db, stmts, "SELECT size, complete, external_path, external_mtime_ns, verified, size_proven, "
               "in_index FROM blobs WHERE hash = ?1");
    s.bind(1, h.span());
    if (s.step() != SQLITE_ROW) return std::nullopt;
    Row r;
    r.size = static_cast<std::uint64_t>(s.i64(0));
    r.complete = s.i64(1) != 0;
    if (!s.is_null(2)) r.external = s.text(2);
    r.external_mtime = s.i64(3);
    if (!s.is_null(4)) {
      auto bytes = s.blob(4);
      auto decoded = RangeSet::decode(bytes, UINT64_MAX);
      if (decoded) r.verified = std::move(*decoded);  // an unreadable record means nothing verified
    }
    r.size_proven = s.i64(5) != 0;
    r.in_index = s.i64(6) != 0;
    return r;
  }

  // The bytes of a blob kept in the index.
  Result<InlineBytes> load_inline(const Hash& h) {
    if (auto it = unsynced.find(h); it != unsynced.end() && it->second.bytes) return it->second.bytes;
    Stmt s(db, stmts, "SELECT data FROM inline_blobs WHERE hash = ?1");
    s.bind(1, h.span());
    if (s.step() != SQLITE_ROW) return Error(fmt::format("blob {} not found", h.to_hex()));
    const auto b = s.blob(0);
    auto held = std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());
    return InlineBytes{std::shared_ptr<const std::uint8_t>(held, held->data()), held->size()};
  }

  Result<void> save_row(const Hash& h, const Row& r) {
    Stmt s(db, stmts, "INSERT OR REPLACE INTO blobs(hash, size, complete, external_path, external_mtime_ns, "
               "verified, size_proven) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.bind(1, h.span()).bind(2, static_cast<std::int64_t>(r.size)).bind(3, std::int64_t{r.complete});
    if (r.external) s.bind(4, *r.external); else s.bind_null(4);
    s.bind(5, r.external_mtime);
    if (r.complete) s.bind_null(6); else s.bind(6, r.verified.encode());
    s.bind(7, std::int64_t{r.size_proven});
    return s.run();
  }

  Result<void> delete_row(const Hash& h) {
    if (auto it = unsynced.find(h); it != unsynced.end()) {
      if (it->second.bytes) unsynced_inline -= it->second.bytes.size();
      unsynced.erase(it);
    }
    Stmt d(db, stmts, "DELETE FROM inline_blobs WHERE hash = ?1");
    d.bind(1, h.span());
    QF_TRY(d.run());
    Stmt s(db, stmts, "DELETE FROM blobs WHERE hash = ?1");
    s.bind(1, h.span());
    return s.run();
  }

  // Puts the bytes of every unsynced blob on disk: one sync of the store's
  // file system where the system offers it, else each file and the folder.
  Result<void> sync_unsynced_files() {
#ifdef __linux__
    if (Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
      if (::syncfs(dir.get()) != 0) return os_error("sync");
      return {};
    }
#endif
    for (const auto& [h, row] : unsynced) {
      if (row.in_index) continue;
      for (const auto& p : {data_path(h), outboard_path(h)}) {
        Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
          if (errno == ENOENT) continue;  // no outboard, or the folder is gone
          return os_error(p.string());
        }
        if (::fdatasync(fd.get()) != 0) return os_error("sync");
      }
    }
    if (Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid() && ::fsync(dir.get()) != 0) {
      return os_error("sync");
    }
    return {};
  }

  // Lock held. Syncs the unsynced blobs and records them in one transaction.
  Result<void> sync_unsynced_locked() {
    if (unsynced.empty()) return {};
    QF_TRY(check_open());
    // Blobs kept in the index need no sync of files: their row and their
    // bytes are recorded, or lost, together.
    if (std::any_of(unsynced.begin(), unsynced.end(), [](const auto& e) { return !e.second.in_index; })) {
      QF_TRY(sync_unsynced_files());
    }
    // In the index's order, which keeps its pages from being split at random.
    std::vector<const std::pair<const Hash, Row>*> ordered;
    ordered.reserve(unsynced.size());
    for (const auto& e : unsynced) ordered.push_back(&e);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    QF_TRY(Stmt(db, stmts, "BEGIN").run());
    for (const auto* e : ordered) {
      const auto& [h, row] = *e;
      Stmt s(db, stmts, "INSERT OR REPLACE INTO blobs(hash, size, complete, external_path, external_mtime_ns, "
                 "verified, size_proven, in_index) VALUES (?1, ?2, 1, NULL, 0, NULL, 1, ?3)");
      s.bind(1, h.span())
          .bind(2, static_cast<std::int64_t>(row.size))
          .bind(3, std::int64_t{static_cast<bool>(row.bytes)});
      auto r = s.run();
      if (r && row.bytes) {
        Stmt d(db, stmts, "INSERT OR REPLACE INTO inline_blobs(hash, data) VALUES (?1, ?2)");
        d.bind(1, h.span()).bind(2, row.bytes.span());
        r = d.run();
      }
      if (!r) {
        (void)Stmt(db, stmts, "ROLLBACK").run();
        return r;
      }
    }
    QF_TRY(Stmt(db, stmts, "COMMIT").run());
    unsynced.clear();
    unsynced_inline = 0;
    return {};
  }

  // Lock held. Closes the index; later calls fail.
  Result<void> close_locked() {
    closed = true;
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    stmts.clear();
    Result<void> result;
    if (sqlite3_close(db) != SQLITE_OK) result = Error(fmt::format("closing the index: {}", sqlite3_errmsg(db)));
    db = nullptr;
    return result;
  }

  void remove_files(const Hash& h) {
    std::error_code ec;
    fs::remove(data_path(h), ec);
    fs::remove(outboard_path(h), ec);
  }
};

}  // namespace detail

using detail::StoreState;

// ---- RangeSpec, TempTag, progress ----

RangeSet RangeSpec::resolve(std::uint64_t size) const {
  const std::uint64_t n = group_count(size);
  switch (kind) {
    case Kind::Empty: return {};
    case Kind::All: return RangeSet::all(n);
    case Kind::Last: return RangeSet::single(n - 1, n);
    case Kind::Groups: return groups.clipped(n);
  }
  return {};
}

TempTag::TempTag(std::shared_ptr<detail::TagTable> table, HashAndFormat value)
    : table_(std::move(table)), value_(value) {
  table_->add(value_);
}
TempTag::~TempTag() { release(); }
TempTag::TempTag(TempTag&& o) noexcept : table_(std::move(o.table_)), value_(o.value_) {}
TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    value_ = o.value_;
  }
  return *this;
}
void TempTag::release() {
  if (table_) table_->remove(value_);
  table_.reset();
}

std::string describe(const ImportProgress& item) {
  struct V {
    std::string operator()(const ImportSize& x) { return fmt::format("Size {{ size: {} }}", x.size); }
    std::string operator()(const ImportCopyProgress& x) { return fmt::format("CopyProgress {{ offset: {} }}", x.offset); }
    std::string operator()(const ImportCopyDone&) { return "CopyDone"; }
    std::string operator()(const ImportOutboardProgress& x) { return fmt::format("OutboardProgress {{ offset: {} }}", x.offset); }
    std::string operator()(const ImportDone& x) {
      return fmt::format("Done {{ hash: {} }}", x.tag ? x.tag->hash().to_hex() : std::string("-"));
    }
    std::string operator()(const ImportError& x) { return fmt::format("Error {{ {} }}", x.error.detailed()); }
  };
  return std::visit(V{}, item);
}

// ---- reader ----

namespace {
// A forward read cache over one file: sequential reads of small pieces become large reads.
struct CachedFile {
  Fd fd;
  std::vector<std::uint8_t> buf;
  std::uint64_t buf_start = 0;
  std::uint64_t file_size = 0;
  InlineBytes held;  // a blob kept in memory: read in place, no file

  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t len) {
    if (held) {
      if (offset > held.size() || len > held.size() - offset) return Error("file is shorter than its recorded size");
      return held.span().subspan(static_cast<std::size_t>(offset), len);
    }
    if (offset < buf_start || offset + len > buf_start + buf.size()) {
      const std::uint64_t avail = file_size > offset ? file_size - offset : 0;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(len, kReadAhead), avail));
      if (n < len) return Error("file is shorter than its recorded size");
      buf.resize(n);
      buf_start = offset;
      QF_TRY(pread_exact(fd.get(), offset, buf));
    }
    return std::span<const std::uint8_t>(buf.data() + (offset - buf_start), len);
  }
};
}  // namespace

struct BlobReader::Impl {
  Hash hash;
  std::uint64_t size = 0;
  std::optional<std::string> external;
  CachedFile data;
  CachedFile outboard;
  std::optional<TreeWalk> walk;
};

BlobReader::BlobReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlobReader::BlobReader(BlobReader&&) noexcept = default;
BlobReader& BlobReader::operator=(BlobReader&&) noexcept = default;
BlobReader::~BlobReader() = default;
const Hash& BlobReader::hash() const { return impl_->hash; }
std::uint64_t BlobReader::size() const { return impl_->size; }

void BlobReader::start(const RangeSet& groups) { impl_->walk.emplace(impl_->size, groups, impl_->hash); }

Result<std::optional<BlobReader::Part>> BlobReader::next() {
  auto& m = *impl_;
  if (!m.walk) return std::optional<Part>();
  auto item = m.walk->next();
  if (!item) return std::optional<Part>();
  const TreeNode& node = item->node;
  if (!node.is_leaf()) {
    auto pair = m.outboard.read(node.index * kParentSize, kParentSize);
    if (!pair) return std::move(pair).error().context("reading outboard");
    const Hash l = Hash::from_bytes(pair->subspan(0, 32));
    const Hash r = Hash::from_bytes(pair->subspan(32, 32));
    if (hash_parent(l, r, node.is_root) != item->expected) return Error("outboard does not match the hash");
    m.walk->set_children(l, r);
    return std::optional<Part>(Part{node, *pair});
  }
  const auto len = static_cast<std::size_t>(group_len(m.size, node.start));
  auto bytes = m.data.read(node.start * kGroupSize, len);
  if (!bytes) {
    if (m.external) return std::move(bytes).error().context(fmt::format("file changed since import: {}", *m.external));
    return bytes.error();
  }
  if (hash_group(*bytes, node.start, node.is_root) != item->expected) {
    if (m.external) return Error(fmt::format("file changed since import: {}", *m.external));
    return Error("stored data does not match its hash");
  }
  return std::optional<Part>(Part{node, *bytes});
}

Result<void> BlobReader::read_unverified(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > impl_->size || out.size() > impl_->size - offset) return Error("read beyond the end of the blob");
  auto bytes = impl_->data.read(offset, out.size());
  if (!bytes) return bytes.error();
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// ---- writer ----

// Contiguous writes gathered into one: groups arrive in order, parent pairs in
// pre-order, so most writes extend the previous one.
struct WriteBuffer {
  Fd fd;
  std::uint64_t start = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t capacity = 0;

  bool extends(std::uint64_t offset) const { return !bytes.empty() && offset == start + bytes.size(); }
  Result<void> flush() {
    if (bytes.empty()) return {};
    QF_TRY(pwrite_all(fd.get(), start, bytes));
    bytes.clear();
    return {};
  }
};

// Verified bytes handed to a writer's worker: data groups [first, end) at
// `start`, then, with `save`, a sync and a record of what is written.
struct WriteJob {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start = 0, first = 0, end = 0;
  bool save = false;
  bool size_proven = false;
};

struct BlobWriter::Impl {
  std::shared_ptr<StoreState> store;
  Hash hash;
  std::uint64_t size = 0;
  WriteBuffer data;
  WriteBuffer outboard;
  RangeSet verified;           // verified groups, written or waiting in `data` or `jobs`
  RangeSet written;            // verified groups in the file; guarded by the store's mutex
  std::uint64_t buffered_first = 0;  // first group waiting in `data`
  bool size_proven = false;
  std::uint64_t unsaved = 0;
  bool done = false;
  bool in_index = false;  // one group, kept in `inline_bytes` and then in the index; no files
  std::shared_ptr<std::uint8_t> inline_bytes;  // `size` bytes from the store's arena

  // A large blob's data is written and synced by a worker of its own while
  // the next groups arrive and verify. Guarded by `jobs_mu`.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<WriteJob> jobs;
  std::vector<std::vector<std::uint8_t>> spare;  // emptied buffers for reuse
  bool busy = false, stopping = false;
  std::optional<Error> failure;  // the worker's first error; it then drops its jobs
  std::thread worker;

  ~Impl() { stop_worker(); }

  // Store lock held.
  Result<void> save_locked(bool complete, bool proven) {
    QF_TRY(store->check_open());
    Row r;
    r.size = size;
    r.complete = complete;
    r.verified = written;
    r.size_proven = proven || complete;
    return store->save_row(hash, r);
  }
  Result<void> save_locked(bool complete) { return save_locked(complete, size_proven); }

  Result<void> write_data(std::uint64_t start, std::uint64_t first, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    QF_TRY(pwrite_all(data.fd.get(), start, bytes));
    std::lock_guard lock(store->mu);
    written.add(first, first + (bytes.size() + kGroupSize - 1) / kGroupSize);
    return {};
  }

  Result<void> sync() {
    if (::fdatasync(data.fd.get()) != 0) return os_error("sync");
    if (outboard.fd.valid() && ::fdatasync(outboard.fd.get()) != 0) return os_error("sync");
    return {};
  }

  // The record saved along the way is not preceded by a sync, which would hold
  // up the writes behind it: a writer resuming the blob keeps only what of the
  // record still matches the tree (groups_on_disk).
  Result<void> perform(const WriteJob& job) {
    QF_TRY(write_data(job.start, job.first, job.bytes));
    if (!job.save) return {};
    std::lock_guard lock(store->mu);
    return save_locked(false, job.size_proven);
  }

  void run_worker() {
    std::unique_lock lock(jobs_mu);
    for (;;) {
      jobs_cv.wait(lock, [&] { return !jobs.empty() || stopping; });
      if (jobs.empty()) return;
      WriteJob job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      auto r = perform(job);
      lock.lock();
      busy = false;
      if (!r && !failure) failure = r.error();
      if (failure) jobs.clear();
      job.bytes.clear();
      spare.push_back(std::move(job.bytes));
      jobs_cv.notify_all();
    }
  }

  // Passes the gathered data on: to the worker once the blob proved large
  // enough to keep one busy, written here otherwise. With `save`, what is
  // written is then synced and recorded.
  Result<void> pass_on(bool save) {
    QF_TRY(outboard.flush());
    if (!worker.joinable() && data.bytes.size() < kDataBuffer / 2) {
      QF_TRY(write_data(data.start, buffered_first, data.bytes));
      data.bytes.clear();
      if (!save) return {};
      std::lock_guard lock(store->mu);
      return save_locked(false);
    }
    if (data.bytes.empty() && !save) return {};
    if (!worker.joinable()) worker = std::thread([this] { run_worker(); });
    std::unique_lock lock(jobs_mu);
    jobs_cv.wait(lock, [&] { return jobs.size() < kQueuedWrites || failure; });
    if (failure) return *failure;
    WriteJob job{std::move(data.bytes), data.start, buffered_first, 0, save, size_proven};
    if (spare.empty()) {
      data.bytes = {};
      data.bytes.reserve(kDataBuffer);
    } else {
      data.bytes = std::move(spare.back());
      spare.pop_back();
    }
    jobs.push_back(std::move(job));
    jobs_cv.notify_all();
    return {};
  }

  // Waits until the worker has written everything handed to it.
  Result<void> drain() {
    if (!worker.joinable()) return {};
    std::unique_lock lock(jobs_mu);
    jobs_cv.wait(lock, [&] { return (jobs.empty() && !busy) || failure; });
    if (failure) return *failure;
    return {};
  }

  // Lets the worker finish its jobs and end.
  void stop_worker() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(jobs_mu);
      stopping = true;
      jobs_cv.notify_all();
    }
    worker.join();
  }

  Result<void> flush(bool complete) {
    QF_TRY(pass_on(false));
    QF_TRY(drain());
    QF_TRY(sync());
    std::lock_guard lock(store->mu);
    QF_TRY(save_locked(complete));
    unsaved = 0;
    return {};
  }

  void close() {
    if (done) return;
    done = true;
    std::lock_guard lock(store->mu);
    store->writing.erase(hash);
    store->writers.erase(this);
  }
};

BlobWriter::BlobWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter& BlobWriter::operator=(BlobWriter&&) noexcept = default;
BlobWriter::~BlobWriter() {
  if (impl_ && !impl_->done) {
    // A blob kept in the index is finished whole or not recorded at all.
    if (impl_->unsaved > 0 && !impl_->in_index) (void)impl_->flush(false);
    impl_->stop_worker();
    impl_->close();
  }
}
const Hash& BlobWriter::hash() const { return impl_->hash; }
std::uint64_t BlobWriter::size() const { return impl_->size; }
const RangeSet& BlobWriter::verified() const { return impl_->verified; }

Result<void> BlobWriter::write_parent(const TreeNode& node, std::span<const std::uint8_t> pair) {
  auto& ob = impl_->outboard;
  if (pair.size() != kParentSize || !ob.fd.valid()) return Error("unexpected parent node");
  const std::uint64_t offset = node.index * kParentSize;
  if (!ob.extends(offset) || ob.bytes.size() + pair.size() > ob.capacity) {
    QF_TRY(ob.flush());
    ob.start = offset;
  }
  ob.bytes.insert(ob.bytes.end(), pair.begin(), pair.end());
  return {};
}

Result<void> BlobWriter::write_group(std::uint64_t group, std::span<const std::uint8_t> data) {
  auto& m = *impl_;
  if (group >= group_count(m.size) || data.size() != group_len(m.size, group)) return Error("group out of range");
  if (m.in_index) {
    if (!data.empty()) std::memcpy(m.inline_bytes.get(), data.data(), data.size());
    m.verified.add(group, group + 1);
    m.size_proven = true;
    return {};
  }
  const std::uint64_t offset = group * kGroupSize;
  if (!m.data.extends(offset) || m.data.bytes.size() + data.size() > m.data.capacity) {
    QF_TRY(m.pass_on(false));
    m.data.start = offset;
    m.buffered_first = group;
  }
  m.data.bytes.insert(m.data.bytes.end(), data.begin(), data.end());
  m.verified.add(group, group + 1);
  if (group + 1 == group_count(m.size)) m.size_proven = true;
  m.unsaved += data.size() + 1;
  if (m.unsaved >= kSaveEveryBytes) {
    // The worker syncs and records this while the next groups arrive.
    QF_TRY(m.pass_on(true));
    m.unsaved = 0;
  }
  return {};
}

Result<void> BlobWriter::flush() {
  if (impl_->in_index) return {};  // recorded only when finished
  return impl_->flush(false);
}

Result<bool> BlobWriter::finish() {
  auto& m = *impl_;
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
    m.stop_worker();
  }
  {
    std::lock_guard lock(m.store->mu);
    QF_TRY(m.store->check_open());
    auto& st = *m.store;
    if (r.bytes) st.unsynced_inline += r.bytes.size();
    if (auto old = st.unsynced.find(m.hash); old != st.unsynced.end() && old->second.bytes) {
      st.unsynced_inline -= old->second.bytes.size();
    }
    st.unsynced[m.hash] = std::move(r);
    m.unsaved = 0;
    if (st.unsynced.size() >= kUnsyncedMax || st.unsynced_inline >= kUnsyncedInlineMax) {
      QF_TRY(st.sync_unsynced_locked());
    }
  }
  m.close();
  return true;
}

// ---- store ----

Store::Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

Store::~Store() { (void)shutdown(); }

const fs::path& Store::dir() const { return state_->dir; }

Result<std::shared_ptr<Store>> Store::load(const fs::path& dir, StoreOptions options) {
  auto st = std::make_shared<StoreState>();
  st->dir = fs::absolute(dir);
  st->data_dir = st->dir / "data";
  st->temp_dir = st->dir / "temp";
  st->options = options;
  auto claim = claim_store_folder(st->dir);
  if (!claim) return std::move(claim).error();
  st->claim = std::move(*claim);
  std::error_code ec;
  for (const auto& d : {st->data_dir, st->temp_dir}) {
    fs::create_directories(d, ec);
    if (ec) return Error(fmt::format("{}: {}", d.string(), ec.message()));
  }
  // Leftovers of imports that never finished.
  for (const auto& e : fs::directory_iterator(st->temp_dir, ec)) fs::remove(e.path(), ec);

  const auto db_path = (st->dir / "blobs.db").string();
  if (sqlite3_open_v2(db_path.c_str(), &st->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error e(fmt::format("cannot open {}: {}", db_path, st->db ? sqlite3_errmsg(st->db) : "out of memory"));
    sqlite3_close(st->db);
    st->db = nullptr;
    return e;
  }
  sqlite3_busy_timeout(st->db, 5000);
  // One store object per folder at a time: holding the lock for the store's
  // life also spares a lock round per query.
  const char* setup =
      "PRAGMA locking_mode=EXCLUSIVE;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      // Blobs kept in the index make its log grow fast; copying the log into
      // the index (with two syncs) once per 64 MiB rather than per 4 MiB.
      "PRAGMA wal_autocheckpoint=16384;"
      "CREATE TABLE IF NOT EXISTS blobs("
      " hash BLOB PRIMARY KEY NOT NULL,"
      " size INTEGER NOT NULL,"
      " complete INTEGER NOT NULL,"
      " external_path TEXT,"
      " external_mtime_ns INTEGER NOT NULL DEFAULT 0,"
      " verified BLOB,"
      " size_proven INTEGER NOT NULL DEFAULT 0,"
      " in_index INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
      // The bytes of blobs kept in the index, apart so that the rows above stay small.
      "CREATE TABLE IF NOT EXISTS inline_blobs(hash BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL);";
  char* err = nullptr;
  auto setup_failed = [&] {
    Error e(fmt::format("cannot set up {}: {}", db_path, err ? err : "unknown error"));
    sqlite3_free(err);
    sqlite3_close(st->db);
    st->db = nullptr;
    return e;
  };
  if (sqlite3_exec(st->db, setup, nullptr, nullptr, &err) != SQLITE_OK) return setup_failed();
  // An index made before blobs could be kept in it gains the column.
  sqlite3_stmt* probe = nullptr;
  const bool has_inline =
      sqlite3_prepare_v2(st->db, "SELECT in_index FROM blobs LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!has_inline &&
      sqlite3_exec(st->db, "ALTER TABLE blobs ADD COLUMN in_index INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                   &err) != SQLITE_OK) {
    return setup_failed();
  }
  return std::shared_ptr<Store>(new Store(std::move(st)));
}

Result<void> Store::shutdown() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return {};
  Result<void> result;
  for (auto* w : state_->writers) {
    if (w->in_index) continue;  // recorded only when finished
    auto r = w->save_locked(false);
    if (!r && result.ok()) result = std::move(r);
  }
  if (auto r = state_->sync_unsynced_locked(); !r && result.ok()) result = std::move(r);
  if (auto r = state_->close_locked(); !r && result.ok()) result = std::move(r);
  return result;
}

Result<void> Store::close_for_removal() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return {};
  state_->unsynced.clear();
  state_->unsynced_inline = 0;
  // The log of recent changes is not copied into the index on the way out:
  // both go with the folder.
  (void)sqlite3_db_config(state_->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return state_->close_locked();
}

TempTag Store::temp_tag(const HashAndFormat& value) { return TempTag(state_->tags, value); }

Result<ImportOutcome> Store::import_file(const fs::path& path, ImportMode mode, BlobFormat format,
                                         const ProgressFn& progress) {
  auto& st = *state_;
  std::mutex progress_mu;
  auto report = [&](ImportProgress item) {
    if (!progress) return;
    std::lock_guard lock(progress_mu);
    progress(item);
  };
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
  }
  const fs::path source = fs::absolute(path);
  auto src = open_file(source, O_RDONLY);
  if (!src) return src.error();
  struct stat before {};
  if (::fstat(src->get(), &before) != 0) return os_error(source.string());
  if (!S_ISREG(before.st_mode)) return Error(fmt::format("{}: not a regular file", source.string()));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  report(ImportSize{size});
  if (format == BlobFormat::HashSeq && size % 32 != 0) return Error("invalid hash sequence");

  // Temporary files are removed unless they are renamed into the store.
  struct TempFiles {
    std::vector<fs::path> paths;
    ~TempFiles() { std::error_code ec; for (auto& p : paths) fs::remove(p, ec); }
  } temps;

  Fd copy_fd;
  fs::path copy_path;
  int hash_fd = src->get();
  if (mode == ImportMode::Copy) {
    copy_path = st.temp_path(".data");
    temps.paths.push_back(copy_path);
    auto dst = open_file(copy_path, O_RDWR | O_CREAT | O_TRUNC);
    if (!dst) return dst.error();
    std::vector<std::uint8_t> buf(kReadAhead);
    for (std::uint64_t off = 0; off < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
      QF_TRY(pread_exact(src->get(), off, std::span(buf).first(n)));
      QF_TRY(pwrite_all(dst->get(), off, std::span(buf).first(n)));
      off += n;
      report(ImportCopyProgress{off});
    }
    report(ImportCopyDone{});
    copy_fd = std::move(*dst);
    hash_fd = copy_fd.get();
  }

  Fd ob_fd;
  fs::path ob_path;
  if (group_count(size) > 1) {
    ob_path = st.temp_path(".obao");
    temps.paths.push_back(ob_path);
    auto ob = open_file(ob_path, O_RDWR | O_CREAT | O_TRUNC);
    if (!ob) return ob.error();
    ob_fd = std::move(*ob);
  }
  std::atomic<std::uint64_t> hashed{0};
  ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
    QF_TRY(pread_exact(hash_fd, offset, out));
    report(ImportOutboardProgress{hashed.fetch_add(out.size()) + out.size()});
    return {};
  };
  WriteAt write = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Result<void> {
    return pwrite_all(ob_fd.get(), offset, bytes);
  };
  unsigned threads = 1;
  if (size >= kParallelHashMin) {
    threads = st.hash_threads();
  }
  auto root = hash_tree(size, read, ob_fd.valid() ? &write : nullptr, threads);
  if (!root) return std::move(root).error().context(fmt::format("hashing {}", source.string()));

  if (mode == ImportMode::TryReference) {
    struct stat after {};
    if (::fstat(src->get(), &after) != 0) return os_error(source.string());
    if (after.st_size != before.st_size || mtime_ns(after) != mtime_ns(before)) {
      return Error(fmt::format("{}: file changed while it was imported", source.string()));
    }
  }

  std::lock_guard lock(st.mu);
  QF_TRY(st.check_open());
  auto existing = st.load_row(*root);
  if (!(existing && existing->complete) && st.writing.count(*root)) {
    return Error(fmt::format("blob {} is being downloaded", root->to_hex()));
  }
  if (!(existing && existing->complete)) {
    std::error_code ec;
    if (ob_fd.valid()) {
      fs::rename(ob_path, st.outboard_path(*root), ec);
      if (ec) return Error(fmt::format("storing outboard: {}", ec.message()));
    }
    Row row;
    row.size = size;
    row.complete = true;
    row.size_proven = true;
    if (mode == ImportMode::Copy) {
      fs::rename(copy_path, st.data_path(*root), ec);
      if (ec) return Error(fmt::format("storing data: {}", ec.message()));
    } else {
      fs::remove(st.data_path(*root), ec);  // a partial download of the same content
      row.external = source.string();
      row.external_mtime = mtime_ns(before);
    }
    QF_TRY(st.save_row(*root, row));
  }
  return ImportOutcome{TempTag(st.tags, HashAndFormat{*root, format}), size};
}

Result<TempTag> Store::add_bytes(std::span<const std::uint8_t> bytes, BlobFormat format) {
  auto& st = *state_;
  if (format == BlobFormat::HashSeq && bytes.size() % 32 != 0) return Error("invalid hash sequence");
  std::vector<std::uint8_t> outboard;
  const Hash root = hash_tree(bytes, &outboard, 1);
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
    auto row = st.load_row(root);
    if (row && row->complete) return TempTag(st.tags, HashAndFormat{root, format});
  }
  const fs::path data_tmp = st.temp_path(".data");
  const fs::path ob_tmp = st.temp_path(".obao");
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() { std::error_code ec; fs::remove(a, ec); fs::remove(b, ec); }
  } cleanup{data_tmp, ob_tmp};
  {
    auto fd = open_file(data_tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    QF_TRY(pwrite_all(fd->get(), 0, bytes));
  }
  if (!outboard.empty()) {
    auto fd = open_file(ob_tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    QF_TRY(pwrite_all(fd->get(), 0, outboard));
  }
  std::lock_guard lock(st.mu);
  QF_TRY(st.check_open());
  auto row = st.load_row(root);
  if (!(row && row->complete) && st.writing.count(root)) {
    return Error(fmt::format("blob {} is being downloaded", root.to_hex()));
  }
  if (!(row && row->complete)) {
    std::error_code ec;
    fs::rename(data_tmp, st.data_path(root), ec);
    if (!ec && !outboard.empty()) fs::rename(ob_tmp, st.outboard_path(root), ec);
    if (ec) return Error(fmt::format("storing blob: {}", ec.message()));
    Row r;
    r.size = bytes.size();
    r.complete = true;
    r.size_proven = true;
    QF_TRY(st.save_row(root, r));
  }
  return TempTag(st.tags, HashAndFormat{root, format});
}

EntryStatus Store::entry_status(const Hash& hash) {
  std::lock_guard lock(state_->mu);
  EntryStatus s;
  if (state_->closed) return s;
  auto row = state_->load_row(hash);
  if (!row) return s;
  s.state = row->complete ? EntryState::Complete : EntryState::Partial;
  s.size = row->size;
  s.size_proven = row->size_proven || row->complete;
  s.verified = row->complete ? RangeSet::all(group_count(row->size)) : row->verified;
  return s;
}

Result<LocalInfo> Store::local_info(const HashAndFormat& content) {
  {
    std::lock_guard lock(state_->mu);
    QF_TRY(state_->check_open());
  }
  auto missing_of = [](const EntryStatus& s) {
    switch (s.state) {
      case EntryState::Complete: return RangeSpec::empty();
      case EntryState::Partial: return RangeSpec::of(s.verified.complement(group_count(s.size)));
      case EntryState::Missing: break;
    }
    return RangeSpec::all();
  };
  LocalInfo info;
  const EntryStatus root = entry_status(content.hash);
  info.root_missing = missing_of(root);
  if (root.state != EntryState::Complete) return info;
  if (content.format == BlobFormat::Raw) {
    info.complete = true;
    return info;
  }
  auto reader = open_reader(content.hash);
  if (!reader) return reader.error();
  if (reader->size() % 32 != 0) return Error("invalid hash sequence");
  const std::uint64_t n = reader->size() / 32;
  info.children = n;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t h[32];
    QF_TRY(reader->read_unverified(i * 32, h));
    auto missing = missing_of(entry_status(Hash::from_bytes(h)));
    if (!missing.is_empty()) info.children_missing.emplace_back(i, std::move(missing));
  }
  info.complete = info.children_missing.empty();
  return info;
}

Result<BlobReader> Store::open_reader(const Hash& hash) {
  auto readers = open_readers(std::span(&hash, 1));
  return std::move(readers.front());
}

std::vector<Result<BlobReader>> Store::open_readers(std::span<const Hash> hashes) {
  auto& st = *state_;
  // What the index says of each blob, looked up under one hold of the lock.
  struct Found {
    std::optional<Row> row;
    Result<InlineBytes> bytes = InlineBytes{};
  };
  std::vector<Found> found(hashes.size());
  {
    std::lock_guard lock(st.mu);
    if (auto open = st.check_open(); !open) {
      std::vector<Result<BlobReader>> failed;
      for (std::size_t i = 0; i < hashes.size(); ++i) failed.emplace_back(open.error());
      return failed;
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      found[i].row = st.load_row(hashes[i]);
      if (found[i].row && found[i].row->complete && found[i].row->in_index) {
        found[i].bytes = st.load_inline(hashes[i]);
      }
    }
  }
  // Opening the files needs no lock.
  auto open_one = [&st](const Hash& hash, const std::optional<Row>& row,
                        Result<InlineBytes> inline_bytes) -> Result<BlobReader> {
    if (!row) return Error(fmt::format("blob {} not found", hash.to_hex()));
    if (!row->complete) return Error(fmt::format("blob {} is not complete", hash.to_hex()));
    auto impl = std::make_unique<BlobReader::Impl>();
    impl->hash = hash;
    impl->size = row->size;
    impl->external = row->external;
    if (row->in_index) {
      // Kept in the index: the reader's cache holds the whole blob.
      if (!inline_bytes) return std::move(inline_bytes).error();
      if (inline_bytes->size() != row->size) return Error("file is shorter than its recorded size");
      impl->data.held = std::move(*inline_bytes);
      impl->data.file_size = row->size;
      return BlobReader(std::move(impl));
    }
    const fs::path data_path = row->external ? fs::path(*row->external) : st.data_path(hash);
    auto data = open_file(data_path, O_RDONLY);
    if (!data) {
      if (row->external) return std::move(data).error().context(fmt::format("file changed since import: {}", *row->external));
      return data.error();
    }
    if (row->external) {
      struct stat now {};
      if (::fstat(data->get(), &now) != 0 || static_cast<std::uint64_t>(now.st_size) != row->size ||
          mtime_ns(now) != row->external_mtime) {
        return Error(fmt::format("file changed since import: {}", *row->external));
      }
    }
    impl->data.fd = std::move(*data);
    impl->data.file_size = row->size;
    if (group_count(row->size) > 1) {
      auto ob = open_file(st.outboard_path(hash), O_RDONLY);
      if (!ob) return ob.error();
      impl->outboard.fd = std::move(*ob);
      impl->outboard.file_size = outboard_size(row->size);
    }
    return BlobReader(std::move(impl));
  };
  std::vector<Result<BlobReader>> readers;
  readers.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    readers.push_back(open_one(hashes[i], found[i].row, std::move(found[i].bytes)));
  }
  return readers;
}

Result<std::vector<std::uint8_t>> Store::get_bytes(const Hash& hash, std::uint64_t max_size) {
  auto reader = open_reader(hash);
  if (!reader) return reader.error();
  if (reader->size() > max_size) return Error("blob too large");
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(reader->size()));
  reader->start(RangeSet::all(group_count(reader->size())));
  for (;;) {
    auto part = reader->next();
    if (!part) return part.error();
    if (!*part) break;
    if ((*part)->node.is_leaf()) out.insert(out.end(), (*part)->bytes.begin(), (*part)->bytes.end());
  }
  return out;
}

namespace {

// The span one step of a file copy moves; a multiple of any block size a
// file system asks direct writes to keep to.
constexpr std::size_t kCopyStep = 8 << 20;
constexpr std::uint64_t kDirectAlign = 4096;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Copies the first `size` bytes of `in` to `out`, writing around the page
// cache: the copy has to reach the disk anyway, and going through the cache
// first costs a copy into freshly allocated pages (on a virtual machine,
// whose fresh pages are slow, exporting 1 GiB took 1.3-1.7 s this way against
// 2.3-3.1 s through the cache). While one step is written the next is read.
// The tail that is not a whole block goes through the cache. Answers false,
// with nothing written, where the file system takes no direct writes.
Result<bool> direct_copy(int in, int out, std::uint64_t size) {
#if defined(__linux__) && defined(O_DIRECT)
  const int flags = ::fcntl(out, F_GETFL);
  if (flags < 0 || ::fcntl(out, F_SETFL, flags | O_DIRECT) != 0) return false;
  bool direct = true;
  auto buffered = [&] {
    if (direct) (void)::fcntl(out, F_SETFL, flags);
    direct = false;
  };
  AlignedBuffer bufs[2] = {AlignedBuffer(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, kCopyStep))),
                           AlignedBuffer(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, kCopyStep)))};
  if (!bufs[0] || !bufs[1]) {
    buffered();
    return false;
  }
  auto step_len = [size](std::uint64_t at) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kCopyStep, size - at));
  };
  auto read_step = [in, &bufs, &step_len](std::uint64_t at, int which) {
    return pread_exact(in, at, {bufs[which].get(), step_len(at)});
  };
  if (size > 0) {
    if (auto r = read_step(0, 0); !r) {
      buffered();
      return r.error();
    }
  }
  for (std::uint64_t at = 0, step = 0; at < size; at += kCopyStep, ++step) {
    const int which = static_cast<int>(step % 2);
    std::future<Result<void>> next;
    if (at + kCopyStep < size) next = std::async(std::launch::async, read_step, at + kCopyStep, 1 - which);
    const std::span<const std::uint8_t> bytes(bufs[which].get(), step_len(at));
    const std::size_t whole = bytes.size() / kDirectAlign * kDirectAlign;
    std::size_t put = 0;
    while (put < bytes.size()) {
      if (direct && put == whole) buffered();  // the tail
      const std::size_t len = direct ? whole - put : std::min(bytes.size() - put, kWriteSliceMax);
      const ssize_t w = ::pwrite(out, bytes.data() + put, len, static_cast<off_t>(at + put));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (direct && errno == EINVAL && at == 0 && put == 0) {
          // The file system refuses direct writes after all.
          buffered();
          if (next.valid()) next.wait();
          return false;
        }
        const Error e = os_error("write");
        buffered();
        if (next.valid()) next.wait();
        return e;
      }
      put += static_cast<std::size_t>(w);
      if (direct && put % kDirectAlign != 0) buffered();  // a short write: the rest goes through the cache
    }
    if (next.valid()) {
      if (auto r = next.get(); !r) {
        buffered();
        return r.error();
      }
    }
  }
  buffered();
  return true;
#else
  (void)in, (void)out, (void)size;
  return false;
#endif
}

// Copies the first `size` bytes of `in` to `out` through the page cache.
Result<void> cached_copy(int in, int out, std::uint64_t size) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyStep)));
  for (std::uint64_t at = 0; at < size; at += buf.size()) {
    const auto part = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at)));
    QF_TRY(pread_exact(in, at, part));
    QF_TRY(pwrite_all(out, at, part));
  }
  return {};
}

}  // namespace

Result<void> Store::copy_out(BlobReader& reader, int out, ExportSync sync, const std::string& shown) {
  const auto& m = *reader.impl_;
  if (reader.size() >= kParallelHashMin && !m.external) {
    // The store's own copy of a large blob: one thread copies it while the
    // others check it against its hash, each reading the store's file. (A
    // file imported by reference can change under the copy, so there what
    // is checked and what is written are the same bytes; see below.)
    const int in = m.data.fd.get();
    auto copying = std::async(std::launch::async, [in, out, size = m.size]() -> Result<void> {
      auto direct = direct_copy(in, out, size);
      if (!direct) return direct.error();
      if (*direct) return {};
      return cached_copy(in, out, size);
    });
    ReadAt read = [in](std::uint64_t offset, std::span<std::uint8_t> buf) { return pread_exact(in, offset, buf); };
    auto root = hash_tree(m.size, read, nullptr, state_->hash_threads());
    auto copied = copying.get();
    if (!root) return root.error();
    if (*root != reader.hash()) return Error("stored data does not match its hash");
    if (!copied) return copied.error();
    if (sync == ExportSync::File && ::fsync(out) != 0) return os_error(shown);
    return {};
  }
  if (reader.size() >= kParallelHashMin) {
    // A large blob is read in aligned spans by several threads, each span
    // written out as it is read; the root of what was read must be the
    // blob's hash, or the caller removes the file.
    ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> buf) -> Result<void> {
      QF_TRY(pread_exact(m.data.fd.get(), offset, buf));
      QF_TRY(pwrite_all(out, offset, buf));
      // Writing back starts at once, so the sync at the end waits for the
      // last spans rather than for the whole file.
      if (sync == ExportSync::File) {
        (void)::sync_file_range(out, static_cast<off_t>(offset), static_cast<off_t>(buf.size()), SYNC_FILE_RANGE_WRITE);
      }
      return {};
    };
    auto root = hash_tree(m.size, read, nullptr, state_->hash_threads());
    if (!root) return root.error();
    if (*root != reader.hash()) {
      if (m.external) return Error(fmt::format("file changed since import: {}", *m.external));
      return Error("stored data does not match its hash");
    }
    if (sync == ExportSync::File && ::fsync(out) != 0) return os_error(shown);
    return {};
  }
  // Verified groups are gathered into large writes.
  std::vector<std::uint8_t> gathered;
  gathered.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reader.size(), kDataBuffer)));
  std::uint64_t gathered_at = 0;
  reader.start(RangeSet::all(group_count(reader.size())));
  for (;;) {
    auto part = reader.next();
    if (!part) return part.error();
    if (!*part) break;
    const auto& p = **part;
    if (!p.node.is_leaf()) continue;
    if (gathered.size() + p.bytes.size() > kDataBuffer) {
      QF_TRY(pwrite_all(out, gathered_at, gathered));
      gathered.clear();
    }
    if (gathered.empty()) gathered_at = p.node.start * kGroupSize;
    gathered.insert(gathered.end(), p.bytes.begin(), p.bytes.end());
  }
  QF_TRY(pwrite_all(out, gathered_at, gathered));
  if (sync == ExportSync::File && ::fsync(out) != 0) return os_error(shown);
  return {};
}

Result<void> Store::export_blob(const Hash& hash, const fs::path& target, ExportMode, ExportSync sync) {
  if (!target.is_absolute()) return Error("path is not absolute");
  const EntryStatus status = entry_status(hash);
  if (status.state == EntryState::Partial) return Error("cannot export partial entry");
  auto reader = open_reader(hash);
  if (!reader) return reader.error();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
  auto out = open_file(target, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return out.error();
  auto r = copy_out(*reader, out->get(), sync, target.string());
  if (!r) {
    out->reset();
    fs::remove(target, ec);  // never leave unverified bytes behind
  }
  return r;
}

Result<void> Store::export_blob_at(const Hash& hash, int folder, const std::string& name, const fs::path& shown,
                                   ExportMode, ExportSync sync, bool* name_taken) {
  auto reader = open_reader(hash);
  if (!reader) {
    if (entry_status(hash).state == EntryState::Partial) return Error("cannot export partial entry");
    return reader.error();
  }
  return export_reader_at(*reader, folder, name, shown, sync, name_taken);
}

Result<void> Store::export_reader_at(BlobReader& reader, int folder, const std::string& name, const fs::path& shown,
                                     ExportSync sync, bool* name_taken) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error(fmt::format("{}: not a name inside the folder", shown.string()));
  }
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST && name_taken != nullptr) *name_taken = true;
    return os_error(shown.string());
  }
  Fd out(fd);
  auto r = copy_out(reader, out.get(), sync, shown.string());
  if (!r) {
    out.reset();
    (void)::unlinkat(folder, name.c_str(), 0);  // never leave unverified bytes behind
  }
  return r;
}

namespace {

#if defined(__linux__) && defined(SYS_openat2)
// Opens `path` below `folder` by the names it holds now, refusing every link
// and anything outside `folder`.
int open_beneath(int folder, const std::string& path, std::uint64_t flags, std::uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}
#endif

}  // namespace

Result<bool> Store::export_reader_below(BlobReader& reader, int folder, const std::string& path,
                                        const fs::path& shown, ExportSync sync, bool* name_taken, int* unwalked) {
#if defined(__linux__) && defined(SYS_openat2)
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    return Error(fmt::format("{}: not a path inside the folder", shown.string()));
  }
  const int fd = open_beneath(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno != EEXIST) {
      if (unwalked != nullptr) *unwalked = errno;
      return false;
    }
    if (name_taken != nullptr) *name_taken = true;
    return os_error(shown.string());
  }
  Fd out(fd);
  auto r = copy_out(reader, out.get(), sync, shown.string());
  if (r) return true;
  // Never leave unverified bytes behind: they go at once, and the name too
  // where it still holds this very file.
  (void)::ftruncate(out.get(), 0);
  struct stat mine {}, there {};
  if (::fstat(out.get(), &mine) == 0) {
    Fd parent(open_beneath(folder, path.substr(0, slash), O_PATH | O_DIRECTORY, 0));
    const std::string leaf = path.substr(slash + 1);
    if (parent.valid() && ::fstatat(parent.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) {
      (void)::unlinkat(parent.get(), leaf.c_str(), 0);
    }
  }
  return r.error();
#else
  (void)reader, (void)folder, (void)path, (void)shown, (void)sync, (void)name_taken;
  if (unwalked != nullptr) *unwalked = ENOSYS;
  return false;
#endif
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
    return Error("size does not match the verified size");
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
  if (!impl->verified.empty()) {
    // Records are saved without a sync while a download runs: after a crash
    // they may claim bytes that never reached the disk.
    impl->verified = groups_on_disk(hash, size, impl->verified, impl->data.fd.get(), impl->outboard.fd.get());
    impl->written = impl->verified;
  }
  // A blob of one group has no partial state worth recording: it is written
  // whole and finished, or not at all.
  if (group_count(size) > 1) QF_TRY(impl->save_locked(false));
  st.writing.insert(hash);
  st.writers.insert(impl.get());
  return std::optional<BlobWriter>(BlobWriter(std::move(impl)));
}

Result<std::size_t> Store::gc() {
  auto& st = *state_;
  auto children_of = [&](const std::vector<HashAndFormat>& tags, std::set<Hash>& keep) -> Result<void> {
    for (const auto& t : tags) {
      keep.insert(t.hash);
      if (t.format != BlobFormat::HashSeq || entry_status(t.hash).state != EntryState::Complete) continue;
      auto reader = open_reader(t.hash);
      if (!reader) return reader.error();
      for (std::uint64_t off = 0; off + 32 <= reader->size(); off += 32) {
        std::uint8_t h[32];
        QF_TRY(reader->read_unverified(off, h));
        keep.insert(Hash::from_bytes(h));
      }
    }
    return {};
  };
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
    QF_TRY(st.sync_unsynced_locked());  // the sweep below goes by the index
  }
  const auto before = st.tags->snapshot();
  std::set<Hash> keep;
  QF_TRY(children_of(before, keep));

  std::vector<Hash> removed;
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
    // A hash sequence tagged meanwhile protects children we have not read: try again later.
    for (const auto& t : st.tags->snapshot()) {
      if (t.format == BlobFormat::HashSeq && !keep.count(t.hash)) return std::size_t{0};
      keep.insert(t.hash);
    }
    Stmt s(st.db, st.stmts, "SELECT hash FROM blobs");
    std::vector<Hash> all;
    while (s.step() == SQLITE_ROW) all.push_back(Hash::from_bytes(s.blob(0)));
    for (const auto& h : all) {
      if (keep.count(h) || st.writing.count(h)) continue;
      QF_TRY(st.delete_row(h));
      removed.push_back(h);
    }
  }
  for (const auto& h : removed) st.remove_files(h);
  return removed.size();
}

}  // namespace qf::blobs
