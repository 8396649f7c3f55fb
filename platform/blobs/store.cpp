// The store as a whole: opening and closing it, what it holds, temporary tags
// and the sweep of what no tag protects.

#include "platform/blobs/store.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>
#include <set>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/reader.hpp"
#include "platform/blobs/store_state.hpp"
#include "platform/blobs/writer.hpp"

namespace qf::blobs {
namespace fs = std::filesystem;
using detail::StoreState;

// Turns the spec into group numbers for a blob of `size` bytes. With 4 groups, Last gives [3, 4),
// and Groups holding [2, 10) is cut to [2, 4), so groups asked for past the end drop out without
// an error.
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

// Enters the value in the table right away; release() takes out that same value, so each add is
// matched by one remove however often the tag is moved in between.
TempTag::TempTag(std::shared_ptr<detail::TagTable> table, HashAndFormat value)
    : table_(std::move(table)), value_(value) {
  table_->add(value_);
}
// Adds nothing to a table: holding the shared group is the whole protection here, and it ends when
// the last pointer to the group goes.
TempTag::TempTag(std::shared_ptr<const detail::TagGroup> group, HashAndFormat value)
    : group_(std::move(group)), value_(value) {}
TempTag::~TempTag() { release(); }
// Moving empties both pointers of `o`, so its destructor releases nothing. `value_` is copied, so
// the moved-from tag still answers hash() though it no longer protects the blob.
TempTag::TempTag(TempTag&& o) noexcept
    : table_(std::move(o.table_)), group_(std::move(o.group_)), value_(o.value_) {}
TempTag& TempTag::operator=(TempTag&& o) noexcept {
  // Without this test a self-move would release the tag's own protection before taking it over.
  if (this != &o) {
    release();
    table_ = std::move(o.table_);
    group_ = std::move(o.group_);
    value_ = o.value_;
  }
  return *this;
}
// Can be called repeatedly: the first call empties both pointers, and later ones, the destructor's
// included, find nothing to undo.
void TempTag::release() {
  if (table_) table_->remove(value_);
  table_.reset();
  group_.reset();  // the last tag of a group takes the group out of the table
}

// Picks the overload for the item's current alternative; an alternative added to ImportProgress
// without one here does not compile. Doubled braces print as single ones, so an ImportSize of 5
// gives "Size { size: 5 }".
std::string describe(const ImportProgress& item) {
  struct V {
    std::string operator()(const ImportSize& x) { return fmt::format("Size {{ size: {} }}", x.size); }
    std::string operator()(const ImportCopyProgress& x) { return fmt::format("CopyProgress {{ offset: {} }}", x.offset); }
    std::string operator()(const ImportCopyDone&) { return "CopyDone"; }
    std::string operator()(const ImportOutboardProgress& x) { return fmt::format("OutboardProgress {{ offset: {} }}", x.offset); }
    std::string operator()(const ImportDone& x) {
      // A Done without a tag has no hash to show and prints "-".
      return fmt::format("Done {{ hash: {} }}", x.tag ? x.tag->hash().to_hex() : std::string("-"));
    }
    std::string operator()(const ImportError& x) { return fmt::format("Error {{ {} }}", x.error.detailed()); }
  };
  return std::visit(V{}, item);
}

Store::Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

// A destructor has nobody to report to, so the result is dropped; callers that need to know of a
// failed save call shutdown() first. After that, or after close_for_removal(), this call finds the
// store closed and does nothing.
Store::~Store() { (void)shutdown(); }

const fs::path& Store::dir() const { return state_->dir; }

WorkPool& Store::pool() { return *state_->pool; }

Result<std::shared_ptr<Store>> Store::load(const fs::path& dir, StoreOptions options) {
  // Read from `options` before they are moved into the state below.
  auto pool = options.pool ? options.pool : std::make_shared<WorkPool>(options.hash_threads);
  auto st = std::make_shared<StoreState>(std::move(pool));
  st->dir = fs::absolute(dir);
  st->data_dir = st->dir / "data";
  st->temp_dir = st->dir / "temp";
  st->options = std::move(options);
  // Claimed before temp/ is emptied and the index opened, so when the claim fails, neither is
  // touched.
  auto claim = claim_store_folder(st->dir);
  if (!claim) return std::move(claim).error();
  st->claim = std::move(*claim);
  std::error_code ec;
  for (const auto& d : {st->data_dir, st->temp_dir}) {
    // A folder left by an earlier run is fine and keeps the permissions it has; 0700 applies just
    // to one made here.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return os_error(d.string());
  }
  // Leftovers of imports that never finished.
  for (const auto& e : fs::directory_iterator(st->temp_dir, ec)) fs::remove(e.path(), ec);
  QF_TRY(st->open_index());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Store>(new Store(std::move(st)));
}

// Saves as much as it can: a failing step does not stop the later ones, the index is closed
// regardless, and the first error is the one answered.
Result<void> Store::shutdown() {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return {};
  Result<void> result;
  for (auto* w : state_->writers) {
    if (w->in_index) continue;  // recorded only when finished
    // What is recorded as verified is on disk first.
    auto r = w->sync();
    // Skipped when the sync failed, so the index never claims groups whose bytes may not have
    // reached the disk.
    if (r) r = w->save_locked(false);
    if (!r && result.ok()) result = std::move(r);
  }
  if (auto r = state_->sync_unsynced(lock); !r && result.ok()) result = std::move(r);
  // A call that closed the store while the sync ran has done the rest.
  if (state_->closed) return result;
  if (auto r = state_->close_locked(); !r && result.ok()) result = std::move(r);
  return result;
}

Result<void> Store::close_for_removal() {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return {};
  state_->unsynced.clear();
  state_->unsynced_inline = 0;
  // The log of recent changes is not copied into the index on the way out:
  // both go with the folder.
  (void)sqlite3_db_config(state_->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return state_->close_locked();
}

TempTag Store::temp_tag(const HashAndFormat& value) { return TempTag(state_->tags, value); }

namespace {

// What the index records of `hash`; the store's lock held.
EntryStatus status_locked(StoreState& st, const Hash& hash) {
  EntryStatus s;
  // A closed store answers Missing, the same as an unknown blob. Callers that must tell the two
  // apart call check_open() first.
  if (st.closed) return s;
  auto row = st.load_row(hash);
  if (!row) return s;
  s.state = row->complete ? EntryState::Complete : EntryState::Partial;
  s.size = row->size;
  s.size_proven = row->size_proven || row->complete;
  // A complete blob reports all its groups, whatever its row lists as verified.
  s.verified = row->complete ? RangeSet::all(group_count(row->size)) : row->verified;
  return s;
}

}  // namespace

EntryStatus Store::entry_status(const Hash& hash) {
  std::lock_guard lock(state_->mu);
  return status_locked(*state_, hash);
}

Result<LocalInfo> Store::missing_given_sizes(std::span<const Hash> children, std::span<const std::uint64_t> sizes) {
  if (children.size() != sizes.size()) return Error("one size per child expected");
  LocalInfo info;
  info.children = children.size();
  std::lock_guard lock(state_->mu);
  QF_TRY(state_->check_open());
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Such a child is not looked up at all, so it counts as held even if the index has no record
    // of it.
    if (group_count(sizes[i]) == 1) continue;  // proving its size brought it whole
    const EntryStatus status = status_locked(*state_, children[i]);
    // A record under another size holds nothing of this one.
    RangeSpec missing = status.state != EntryState::Missing && status.size != sizes[i] ? RangeSpec::all()
                                                                                        : missing_groups(status);
    // The child's index is kept with its groups, since children with nothing missing leave gaps in
    // the list.
    if (!missing.is_empty()) info.children_missing.emplace_back(i, std::move(missing));
  }
  info.complete = info.children_missing.empty();
  return info;
}

RangeSpec missing_groups(const EntryStatus& status) {
  switch (status.state) {
    case EntryState::Complete: return RangeSpec::empty();
    // With 5 groups and [0, 2) verified this gives [2, 5). If every group is verified the
    // complement is empty, and the answer is the Empty spec although the blob is not marked
    // complete yet.
    case EntryState::Partial: return RangeSpec::of(status.verified.complement(group_count(status.size)));
    case EntryState::Missing: break;
  }
  return RangeSpec::all();
}

Result<LocalInfo> Store::local_info(const HashAndFormat& content) {
  {
    // Fails early on a closed store, which entry_status() would report as a missing blob. The lock
    // is let go at once because entry_status() and open_reader() take it themselves.
    std::lock_guard lock(state_->mu);
    QF_TRY(state_->check_open());
  }
  LocalInfo info;
  const EntryStatus root = entry_status(content.hash);
  info.root_missing = missing_groups(root);
  // Until the root is complete its child hashes cannot be read, so `children` stays unset.
  if (root.state != EntryState::Complete) return info;
  if (content.format == BlobFormat::Raw) {
    info.complete = true;
    return info;
  }
  auto reader = open_reader(content.hash);
  if (!reader) return reader.error();
  // The root is a plain run of 32-byte hashes: 96 bytes name 3 children, while 100 bytes leave 4
  // over and are refused.
  if (reader->size() % 32 != 0) return Error("invalid hash sequence");
  const std::uint64_t n = reader->size() / 32;
  info.children = n;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t h[32];
    QF_TRY(reader->read_unverified(i * 32, h));
    // Takes the lock anew for each child, so the answers may come from slightly different moments.
    auto missing = missing_groups(entry_status(Hash::from_bytes(h)));
    if (!missing.is_empty()) info.children_missing.emplace_back(i, std::move(missing));
  }
  info.complete = info.children_missing.empty();
  return info;
}

Result<bool> Store::verify_held(const Hash& hash) {
  if (entry_status(hash).state != EntryState::Complete) return false;
  bool matched = false;
  if (auto reader = open_reader(hash)) {
    reader->start(RangeSet::all(group_count(reader->size())));
    for (;;) {
      auto part = reader->next();
      // A failed read or a hash mismatch ends the walk with `matched` still false, as does a
      // reader that could not be opened.
      if (!part) break;
      if (!*part) {
        matched = true;
        break;
      }
    }
  }
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    // The lock was free while the blob was read, so the store may have been closed since.
    QF_TRY(st.check_open());
    if (matched) {
      st.verified_here.insert(hash);
      return true;
    }
    // A blob with a writer at work is left alone, row and files both.
    if (st.writing.count(hash)) return false;
    // The row goes first: if deleting it fails, the files are not touched.
    QF_TRY(st.delete_row(hash));
  }
  st.remove_files(hash);
  return false;
}

// Gathers what the tags protect without holding the lock during file reads, then checks the tags
// again under the lock before deleting anything.
Result<std::size_t> Store::gc() {
  auto& st = *state_;
  auto children_of = [&](const std::vector<HashAndFormat>& tags, std::set<Hash>& keep) -> Result<void> {
    for (const auto& t : tags) {
      keep.insert(t.hash);
      if (t.format != BlobFormat::HashSeq || entry_status(t.hash).state != EntryState::Complete) continue;
      auto reader = open_reader(t.hash);
      if (!reader) return reader.error();
      // Reads whole 32-byte entries only; a shorter tail is passed over.
      for (std::uint64_t off = 0; off + 32 <= reader->size(); off += 32) {
        std::uint8_t h[32];
        QF_TRY(reader->read_unverified(off, h));
        keep.insert(Hash::from_bytes(h));
      }
    }
    return {};
  };
  {
    std::unique_lock lock(st.mu);
    QF_TRY(st.check_open());
    QF_TRY(st.sync_unsynced(lock));  // the sweep below goes by the index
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
      // Zero is a normal answer here, with nothing removed.
      if (t.format == BlobFormat::HashSeq && !keep.count(t.hash)) return std::size_t{0};
      keep.insert(t.hash);
    }
    Stmt s(st.db, st.stmts, "SELECT hash FROM blobs");
    // All hashes are collected before the first row is deleted, so the table does not change under
    // the running SELECT.
    std::vector<Hash> all;
    while (s.step() == SQLITE_ROW) all.push_back(Hash::from_bytes(s.blob(0)));
    for (const auto& h : all) {
      if (keep.count(h) || st.writing.count(h)) continue;
      QF_TRY(st.delete_row(h));
      removed.push_back(h);
    }
  }
  // Files are unlinked after the lock is released, so other calls on the store need not wait for
  // the disk.
  for (const auto& h : removed) st.remove_files(h);
  return removed.size();
}

}  // namespace qf::blobs
