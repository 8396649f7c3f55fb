#pragma once
// The store's SQLite index: the statement wrapper and what one row holds.
// The index operations themselves are members of StoreState (index.cpp).

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/blobs/arena.hpp"
#include "platform/blobs/range_set.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

// The kind of the last failure of `db`: a full disk or a refusal of the file
// system, as SQLite or the system call beneath it tells.
inline ErrorKind sqlite_kind(sqlite3* db) {
  if (db == nullptr) return ErrorKind::Other;
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL: return ErrorKind::DiskFull;
    case SQLITE_READONLY: return ErrorKind::PermissionDenied;
    default: return errno_kind(sqlite3_system_errno(db));
  }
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
  // Bound without a copy: the bytes must outlive this object (whose end
  // clears its bindings). Spares a row's insert two allocations.
  Stmt& bind_ref(int i, std::span<const std::uint8_t> b) {
    sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_ref(int i, const std::string& t) {
    sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_null(int i) { sqlite3_bind_null(s_, i); return *this; }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  Result<void> run() {
    const int rc = step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      return Error(sqlite_kind(db_), fmt::format("index: {}", sqlite3_errmsg(db_)));
    }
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
  // A blob an export moved out of the store: its file, wherever it is now
  // (`external` then names it for error texts). Never in the index.
  std::shared_ptr<UniqueFd> moved;
  // A blob kept in memory whose bytes an export gave up: the exported file,
  // `given_up_name` in that folder (`external` names it for error texts).
  std::shared_ptr<UniqueFd> given_up_folder;
  std::string given_up_name;
  // Among the unsynced blobs: which finish put it there, so that a sync
  // records only what it covered.
  std::uint64_t unsynced_seq = 0;
};

}  // namespace qf::blobs
