// The store's index: its schema, its rows, and the blobs that wait for one
// sync to be recorded together.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/store_state.hpp"

namespace qf::blobs::detail {
namespace fs = std::filesystem;

fs::path StoreState::data_path(const Hash& h) const { return data_dir / (h.to_hex() + ".data"); }
fs::path StoreState::outboard_path(const Hash& h) const { return data_dir / (h.to_hex() + ".obao"); }
fs::path StoreState::temp_path(const char* ext) {
  return temp_dir / fmt::format("import-{}-{}{}", ::getpid(), temp_counter.fetch_add(1), ext);
}

Result<void> StoreState::open_index() {
  const auto db_path = (dir / "blobs.db").string();
  // A new index holds nothing yet: should the system go down before its
  // set-up reaches the disk, only an empty store is lost or left unreadable,
  // and the start-up sweep removes a store it cannot read. Its set-up is
  // therefore not synced (in a new folder the first sync is the slowest: it
  // carries the folder's creation too); what the store records afterwards is
  // synced as in any other index. An empty file is what a crash during a
  // set-up leaves: it is set up anew.
  struct stat existing {};
  const bool new_index = ::stat(db_path.c_str(), &existing) != 0 ? errno == ENOENT : existing.st_size == 0;
  if (new_index) {
    // Made by us first, so that the index and its log (which takes the
    // index's mode) are the user's alone.
    const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Error e(fmt::format("cannot open {}: {}", db_path, db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    db = nullptr;
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  // A store that nobody opens again after this process is never synced: its
  // set-up alone would otherwise cost several syncs. Said first, since the
  // change of the journal mode is a new index's first write.
  // A throwaway store is always new, and a share's import writes most of
  // its pages in one commit: pages of 16 KiB put that commit in the log with
  // a quarter of the writes. The size only takes hold in an index not yet
  // made, and any page size reads back alike.
  const bool unsynced_setup = options.throwaway || new_index;
  const std::string setup = std::string(options.throwaway ? "PRAGMA synchronous=OFF;PRAGMA page_size=16384;"
                                        : new_index       ? "PRAGMA synchronous=OFF;"
                                                          : "") +
      // One store object per folder at a time: holding the lock for the
      // store's life also spares a lock round per query.
      "PRAGMA locking_mode=EXCLUSIVE;"
      "PRAGMA journal_mode=WAL;" +
      (unsynced_setup ? "" : "PRAGMA synchronous=NORMAL;") +
      // Blobs kept in the index make its log grow fast; copying the log into
      // the index (with two syncs) once per 64 MiB rather than per 4 MiB.
      (options.throwaway ? "PRAGMA wal_autocheckpoint=4096;" : "PRAGMA wal_autocheckpoint=16384;") +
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
      "CREATE TABLE IF NOT EXISTS inline_blobs(hash BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL);" +
      (!options.throwaway && new_index ? "PRAGMA synchronous=NORMAL;" : "");
  char* err = nullptr;
  auto setup_failed = [&] {
    Error e(fmt::format("cannot set up {}: {}", db_path, err ? err : "unknown error"));
    sqlite3_free(err);
    sqlite3_close(db);
    db = nullptr;
    return e;
  };
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) return setup_failed();
  // An index made before blobs could be kept in it gains the column.
  sqlite3_stmt* probe = nullptr;
  const bool has_inline =
      sqlite3_prepare_v2(db, "SELECT in_index FROM blobs LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!has_inline &&
      sqlite3_exec(db, "ALTER TABLE blobs ADD COLUMN in_index INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                   &err) != SQLITE_OK) {
    return setup_failed();
  }
  sqlite3_stmt* any = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM blobs LIMIT 1", -1, &any, nullptr) == SQLITE_OK &&
      sqlite3_step(any) == SQLITE_DONE) {
    rows_written.start_empty();
  }
  sqlite3_finalize(any);
  return {};
}

namespace {

// The row of a complete blob of `size` bytes whose file the store gave to an
// export, shown as `shown`.
Row exported_row(std::uint64_t size, const std::string& shown) {
  Row r;
  r.size = size;
  r.complete = true;
  r.size_proven = true;
  r.external = shown;
  return r;
}

}  // namespace

std::optional<Row> StoreState::load_row(const Hash& h) {
  if (auto it = unsynced.find(h); it != unsynced.end()) return it->second;
  if (auto it = moved.find(h); it != moved.end()) {
    Row r = exported_row(it->second.size, it->second.shown);
    r.moved = it->second.fd;
    return r;
  }
  if (auto it = given_up.find(h); it != given_up.end()) {
    Row r = exported_row(it->second.size, it->second.shown);
    r.given_up_folder = it->second.folder;
    r.given_up_name = it->second.name;
    return r;
  }
  if (!rows_written.maybe(h)) return std::nullopt;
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

Result<InlineBytes> StoreState::load_inline(const Hash& h) {
  if (auto it = unsynced.find(h); it != unsynced.end() && it->second.bytes) return it->second.bytes;
  Stmt s(db, stmts, "SELECT data FROM inline_blobs WHERE hash = ?1");
  s.bind(1, h.span());
  if (s.step() != SQLITE_ROW) return Error(fmt::format("blob {} not found", h.to_hex()));
  const auto b = s.blob(0);
  auto held = std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());
  return InlineBytes{std::shared_ptr<const std::uint8_t>(held, held->data()), held->size()};
}

namespace {

// The columns of `r` bound to ?1..?7 of an insert into the blobs table.
// `h` and `r` outlive the statement `s`, so their bytes are bound in place.
void bind_row(Stmt& s, const Hash& h, const Row& r) {
  s.bind_ref(1, h.span()).bind(2, static_cast<std::int64_t>(r.size)).bind(3, std::int64_t{r.complete});
  if (r.external) s.bind_ref(4, *r.external); else s.bind_null(4);
  s.bind(5, r.external_mtime);
  if (r.complete) s.bind_null(6); else s.bind(6, r.verified.encode());
  s.bind(7, std::int64_t{r.size_proven});
}

}  // namespace

Result<void> StoreState::save_row(const Hash& h, const Row& r) {
  Stmt s(db, stmts, "INSERT OR REPLACE INTO blobs(hash, size, complete, external_path, external_mtime_ns, "
             "verified, size_proven) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  bind_row(s, h, r);
  rows_written.note(h);
  QF_TRY(s.run());
  if (r.complete) verified_here.insert(h);
  return {};
}

Result<bool> StoreState::insert_row_if_absent(const Hash& h, const Row& r) {
  Stmt s(db, stmts, "INSERT INTO blobs(hash, size, complete, external_path, external_mtime_ns, "
             "verified, size_proven) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(hash) DO NOTHING");
  bind_row(s, h, r);
  rows_written.note(h);
  QF_TRY(s.run());
  const bool inserted = sqlite3_changes(db) > 0;
  if (inserted && r.complete) verified_here.insert(h);
  return inserted;
}

Result<void> StoreState::delete_row(const Hash& h) {
  verified_here.erase(h);
  moved.erase(h);
  given_up.erase(h);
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

void StoreState::add_unsynced(const Hash& h, Row r) {
  if (r.bytes) unsynced_inline += r.bytes.size();
  if (auto old = unsynced.find(h); old != unsynced.end() && old->second.bytes) {
    unsynced_inline -= old->second.bytes.size();
  }
  r.unsynced_seq = ++unsynced_next_seq;
  if (r.complete) verified_here.insert(h);
  unsynced[h] = std::move(r);
  if (lanes_waiting > 0) lanes_changed.notify_all();  // an export may wait for this one
}

bool StoreState::unsynced_full() const {
  return unsynced.size() >= kUnsyncedMax || unsynced_inline >= kUnsyncedInlineMax;
}

bool StoreState::checkpoint_records_unsynced() {
  if (unsynced.empty()) return false;
  const bool files = std::any_of(unsynced.begin(), unsynced.end(), [](const auto& u) { return !u.second.in_index; });
  if (!files) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - files_recorded_at < kRecordFilesEvery) return false;
  files_recorded_at = now;
  return true;
}

Result<void> StoreState::sync_files(const std::vector<Hash>& batch) const {
#ifdef __linux__
  // Many files: one sync of the file system, far cheaper than one each. A
  // few (a large download's): their own syncs, which do not wait for
  // whatever else is written to the same file system meanwhile.
  if (UniqueFd d(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      d.valid() && batch.size() > kSyncEachMax) {
    if (::syncfs(d.get()) != 0) return os_error("sync");
    return {};
  }
#endif
  for (const auto& h : batch) {
    for (const auto& p : {data_path(h), outboard_path(h)}) {
      UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        if (errno == ENOENT) continue;  // no outboard, or the folder is gone
        return os_error(p.string());
      }
      if (::fdatasync(fd.get()) != 0) return os_error("sync");
    }
  }
  if (UniqueFd d(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.valid() && ::fsync(d.get()) != 0) {
    return os_error("sync");
  }
  return {};
}

Result<void> StoreState::sync_unsynced(std::unique_lock<std::mutex>& lock) {
  // One sync at a time; the one that ran may not have covered what waits now.
  sync_done.wait(lock, [this] { return !syncing; });
  if (unsynced.empty()) return {};
  QF_TRY(check_open());
  // What this sync covers: the blobs finished so far, each as it was then.
  std::vector<std::pair<Hash, std::uint64_t>> covered;
  std::vector<Hash> files;
  covered.reserve(unsynced.size());
  for (const auto& [h, row] : unsynced) {
    covered.emplace_back(h, row.unsynced_seq);
    if (!row.in_index) files.push_back(h);
  }
  // Blobs kept in the index need no sync of files: their row and their
  // bytes are recorded, or lost, together. The sync of files runs without
  // the lock, so lookups and other writers go on meanwhile; it may take as
  // long as a sync of the whole file system.
  if (!files.empty()) {
    syncing = true;
    lock.unlock();
    auto synced = sync_files(files);
    lock.lock();
    syncing = false;
    sync_done.notify_all();
    QF_TRY(synced);
    QF_TRY(check_open());
  }
  // Only what the sync covered and is still waiting: a blob removed meanwhile
  // stays removed, one finished again waits for the next sync. In the index's
  // order, which keeps its pages from being split at random.
  std::erase_if(covered, [this](const auto& c) {
    auto it = unsynced.find(c.first);
    return it == unsynced.end() || it->second.unsynced_seq != c.second;
  });
  std::sort(covered.begin(), covered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QF_TRY(Stmt(db, stmts, "BEGIN").run());
  for (const auto& [h, seq] : covered) {
    const Row& row = unsynced.at(h);
    Stmt s(db, stmts, "INSERT OR REPLACE INTO blobs(hash, size, complete, external_path, external_mtime_ns, "
               "verified, size_proven, in_index) VALUES (?1, ?2, 1, NULL, 0, NULL, 1, ?3)");
    s.bind(1, h.span())
        .bind(2, static_cast<std::int64_t>(row.size))
        .bind(3, std::int64_t{static_cast<bool>(row.bytes)});
    rows_written.note(h);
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
  for (const auto& [h, seq] : covered) {
    auto it = unsynced.find(h);
    if (it->second.bytes) unsynced_inline -= it->second.bytes.size();
    unsynced.erase(it);
  }
  return {};
}

Result<void> StoreState::close_locked() {
  closed = true;
  // The outboards of moved blobs served only reads through this store.
  for (const auto& [h, m] : moved) {
    std::error_code ec;
    fs::remove(outboard_path(h), ec);
  }
  moved.clear();
  given_up.clear();
  given_up_folders.clear();
  lanes_changed.notify_all();  // writers waiting for exports see the store closed
  for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
  stmts.clear();
  Result<void> result;
  if (sqlite3_close(db) != SQLITE_OK) result = Error(fmt::format("closing the index: {}", sqlite3_errmsg(db)));
  db = nullptr;
  return result;
}

void StoreState::remove_files(const Hash& h) {
  std::error_code ec;
  fs::remove(data_path(h), ec);
  fs::remove(outboard_path(h), ec);
}

}  // namespace qf::blobs::detail
