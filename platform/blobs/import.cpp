// Bringing files and bytes into the store: hashed, their outboard made, and
// moved or referenced in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/index.hpp"
#include "platform/blobs/store_state.hpp"
#include "platform/blobs/uring.hpp"

namespace qf::blobs {
namespace fs = std::filesystem;

namespace {

// Temporary files are removed unless they were renamed into the store.
struct TempFiles {
  std::vector<fs::path> paths;
  TempFiles() = default;
  TempFiles(TempFiles&&) = default;
  TempFiles& operator=(TempFiles&&) = default;
  ~TempFiles() {
    std::error_code ec;
    for (auto& p : paths) fs::remove(p, ec);
  }
};

// The paths of an import beyond the one it was given; most small files need
// none of them.
struct PreparedFiles {
  fs::path made_absolute;
  fs::path copy_path;  // Copy: the bytes, in the temporary folder
  fs::path ob_path;    // empty: a single group needs no outboard
  TempFiles temps;
};

// A file hashed (and copied, or its outboard made) but not yet recorded.
// Kept small: a batch holds one per file until its end.
struct Prepared {
  // The path as given when it is absolute (it outlives the import), else
  // made absolute here: many small files then cost no copy of their path.
  const fs::path* given = nullptr;
  Hash root;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  ImportMode mode = ImportMode::TryReference;
  BlobFormat format = BlobFormat::Raw;
  std::unique_ptr<PreparedFiles> files;

  PreparedFiles& own_files() {
    if (!files) files = std::make_unique<PreparedFiles>();
    return *files;
  }
  const fs::path& source() const { return files && !files->made_absolute.empty() ? files->made_absolute : *given; }
  bool has_outboard() const { return files && !files->ob_path.empty(); }
};

using Report = std::function<void(ImportProgress)>;

// Room for a value per file of a batch, each made where it is first written.
// Nothing is written up front: the pages of a large batch are first touched
// by the threads that read its files, side by side, rather than all by the
// caller before any reading starts (a fresh page costs a fault).
template <class T>
class Slots {
 public:
  explicit Slots(std::size_t n)
      : items_(static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))))), made_(n, 0) {}
  ~Slots() {
    for (std::size_t i = 0; i < made_.size(); ++i) {
      if (made_[i]) items_[i].~T();
    }
    ::operator delete(items_, std::align_val_t(alignof(T)));
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Once per slot; slots of different indices may be made at once.
  void make(std::size_t i, T value) {
    new (&items_[i]) T(std::move(value));
    made_[i] = 1;
  }
  T& operator[](std::size_t i) { return items_[i]; }

 private:
  T* items_;
  std::vector<std::uint8_t> made_;  // a byte each: written from several threads
};

// Below this many files a batch is imported on the calling thread alone:
// handing work to the store's threads would cost more than it saves.
constexpr std::size_t kParallelImportMin = 64;
// Files a thread of a batch import reads before it hands them over to be
// recorded: a hand-over per file would have the threads queue for it.
constexpr std::size_t kImportHandOver = 32;

// The folder of the file imported last, held open: the files of a batch
// mostly share one, and opening each relative to it spares the system
// resolving the whole path again per file.
class ParentFolder {
 public:
  // The open descriptor of `path`'s folder and `path`'s last component
  // within it; nothing when the path has no folder part or the folder
  // cannot be opened (then the file is opened by its path).
  std::optional<std::pair<int, const char*>> of(const fs::path& path) {
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    const std::string_view folder(text.data(), slash);
    if (folder != folder_) {
      folder_.assign(folder);
      fd_ = UniqueFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd_.valid()) return std::nullopt;
    return std::pair{fd_.get(), text.c_str() + slash + 1};
  }

 private:
  std::string folder_;
  UniqueFd fd_;
};

// `source` opened for reading; through `parent` when one is given.
Result<UniqueFd> open_source(const fs::path& source, ParentFolder* parent) {
  if (parent) {
    if (auto at = parent->of(source)) {
      const int fd = retry_eintr([&] { return ::openat(at->first, at->second, O_RDONLY | O_CLOEXEC); });
      if (fd < 0) return os_error(source.string());
      return UniqueFd(fd);
    }
  }
  return open_file(source, O_RDONLY);
}

// A buffer of this thread for a file of one group, with room for a byte more
// that tells whether the file has grown.
std::span<std::uint8_t> small_file_buffer() {
  thread_local std::array<std::uint8_t, kGroupSize + 1> small;
  return small;
}

// Files a thread that reads through a ring takes at once: a run is read with
// one system call, and then handed over to be recorded.
constexpr std::size_t kRingRun = kImportHandOver;

// The files of a run that are read through this thread's ring, each into its
// own part of a buffer of this thread (its pages are touched once, not for
// every run). A run's bytes are used up before the thread reads another.
class RingRun {
 public:
  struct File {
    std::size_t index;
    const fs::path* path;
    SeenFile seen;
  };

  void clear() {
    files_.clear();
    reads_.clear();
    used_ = 0;
  }
  // A file of one group whose length the caller has read; at most kRingRun.
  void add(std::size_t index, const fs::path& path, const SeenFile& seen) {
    const auto want = static_cast<std::size_t>(seen.size) + 1;
    files_.push_back(File{index, &path, seen});
    reads_.push_back(WholeFileRead{path.c_str(), buffer().subspan(used_, want)});
    used_ += want;
  }
  // False when the ring could not read them: then none of it counts.
  bool read() { return read_whole_files(reads_); }

  std::size_t size() const { return files_.size(); }
  const File& file(std::size_t k) const { return files_[k]; }
  // The file's bytes when the read gave exactly the length seen: the whole
  // file. Anything else (an error, a length that changed) is for the plain
  // way to answer.
  std::optional<std::span<const std::uint8_t>> whole(std::size_t k) const {
    const auto& r = reads_[k];
    if (r.result < 0 || static_cast<std::uint64_t>(r.result) != files_[k].seen.size) return std::nullopt;
    return r.out.first(static_cast<std::size_t>(r.result));
  }

 private:
  static std::span<std::uint8_t> buffer() {
    constexpr std::size_t kSize = kRingRun * (kGroupSize + 1);
    thread_local std::unique_ptr<std::uint8_t[]> bytes;
    if (!bytes) bytes.reset(new std::uint8_t[kSize]);
    return {bytes.get(), kSize};
  }

  std::vector<File> files_;
  std::vector<WholeFileRead> reads_;
  std::size_t used_ = 0;
};

// Whether a file whose length the caller has just read is imported from a
// single read: a file of one group, referenced in place. That read asks for
// a byte more than the length, so it comes back short at the end of a file
// of that length; one of exactly that length is then the whole file.
bool read_in_one(ImportMode mode, BlobFormat format, const std::optional<SeenFile>& seen) {
  return seen && mode == ImportMode::TryReference && group_count(seen->size) <= 1 &&
         (format != BlobFormat::HashSeq || seen->size % 32 == 0);
}

// Completes the import of a file read in one piece, `bytes` being the
// length the caller read.
Prepared take_one_read(Prepared p, const SeenFile& seen, std::span<const std::uint8_t> bytes, const Report& report) {
  p.size = seen.size;
  p.mtime = seen.mtime_ns;
  report(ImportSize{p.size});
  report(ImportOutboardProgress{p.size});
  p.root = hash_group(bytes, 0, true);
  return p;
}

// Everything of an import that needs no lock: reading, hashing, copying.
// `seen`: what the caller read of the file's metadata, if anything.
Result<Prepared> prepare_import(detail::StoreState& st, const fs::path& path, ImportMode mode, BlobFormat format,
                                const Report& report, ParentFolder* parent = nullptr,
                                const std::optional<SeenFile>& seen = std::nullopt) {
  Prepared p;
  p.mode = mode;
  p.format = format;
  if (path.is_absolute()) {
    p.given = &path;
  } else {
    p.own_files().made_absolute = fs::absolute(path);
  }
  const fs::path& source = p.source();
  auto src = open_source(source, parent);
  if (!src) return src.error();
  if (read_in_one(mode, format, seen)) {
    // A file that changed length meanwhile, or a read that fails, takes the
    // full way below.
    const auto buffer = small_file_buffer();
    const ssize_t n = retry_eintr(
        [&] { return ::pread(src->get(), buffer.data(), static_cast<std::size_t>(seen->size) + 1, 0); });
    if (n >= 0 && static_cast<std::uint64_t>(n) == seen->size) {
      return take_one_read(std::move(p), *seen, buffer.first(static_cast<std::size_t>(n)), report);
    }
  }
  struct stat before {};
  if (::fstat(src->get(), &before) != 0) return os_error(source.string());
  if (!S_ISREG(before.st_mode)) return Error(fmt::format("{}: not a regular file", source.string()));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  p.size = size;
  p.mtime = mtime_ns(before);
  report(ImportSize{size});
  if (format == BlobFormat::HashSeq && size % 32 != 0) return Error("invalid hash sequence");

  Result<Hash> root = Hash{};
  const bool one_read = mode == ImportMode::TryReference && group_count(size) <= 1;
  if (one_read) {
    // One group, which is the whole tree: one read into a buffer of this
    // thread and one group hash; no outboard, no pool, no allocation.
    const auto bytes = small_file_buffer().first(static_cast<std::size_t>(size));
    QF_TRY(pread_exact(src->get(), 0, bytes));
    report(ImportOutboardProgress{size});
    root = hash_group(bytes, 0, true);
  } else {
    UniqueFd copy_fd;
    int hash_fd = src->get();
    if (mode == ImportMode::Copy) {
      auto& files = p.own_files();
      files.copy_path = st.temp_path(".data");
      files.temps.paths.push_back(files.copy_path);
      auto dst = open_file(files.copy_path, O_RDWR | O_CREAT | O_TRUNC);
      if (!dst) return dst.error();
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, size)));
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

    UniqueFd ob_fd;
    if (group_count(size) > 1) {
      auto& files = p.own_files();
      files.ob_path = st.temp_path(".obao");
      files.temps.paths.push_back(files.ob_path);
      auto ob = open_file(files.ob_path, O_RDWR | O_CREAT | O_TRUNC);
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
    root = hash_tree(size, read, ob_fd.valid() ? &write : nullptr, st.hash_pool(size));
  }
  if (!root) return std::move(root).error().context(fmt::format("hashing {}", source.string()));
  p.root = *root;

  // A file read in one piece has no "while" to change in that matters: what
  // was read is what was hashed, and every read of it later is checked
  // against that hash.
  if (mode == ImportMode::TryReference && !one_read) {
    struct stat after {};
    if (::fstat(src->get(), &after) != 0) return os_error(source.string());
    if (after.st_size != before.st_size || mtime_ns(after) != mtime_ns(before)) {
      return Error(fmt::format("{}: file changed while it was imported", source.string()));
    }
  }
  return p;
}

// Records a prepared import in the index; the store's lock is held. The
// caller then hands out the blob's tag.
Result<void> record_import(detail::StoreState& st, Prepared& p) {
  QF_TRY(st.check_open());
  const Hash& root = p.root;
  // The common case of a share: content the store has never seen, referenced
  // in place. One insert that leaves any row there alone, instead of a
  // lookup and a write; a row that was there takes the full path below.
  if (p.mode == ImportMode::TryReference && !p.has_outboard() && !st.unsynced.count(root) &&
      !st.moved.count(root) && !st.given_up.count(root) && !st.writing.count(root)) {
    Row row;
    row.size = p.size;
    row.complete = true;
    row.size_proven = true;
    row.external = p.source().native();
    row.external_mtime = p.mtime;
    auto inserted = st.insert_row_if_absent(root, row);
    if (!inserted) return std::move(inserted).error();
    if (*inserted) return {};
  }
  auto existing = st.load_row(root);
  if (!(existing && existing->complete) && st.writing.count(root)) {
    return Error(fmt::format("blob {} is being downloaded", root.to_hex()));
  }
  if (!(existing && existing->complete)) {
    std::error_code ec;
    if (p.has_outboard()) {
      fs::rename(p.files->ob_path, st.outboard_path(root), ec);
      if (ec) return Error(fmt::format("storing outboard: {}", ec.message()));
    }
    Row row;
    row.size = p.size;
    row.complete = true;
    row.size_proven = true;
    if (p.mode == ImportMode::Copy) {
      fs::rename(p.files->copy_path, st.data_path(root), ec);
      if (ec) return Error(fmt::format("storing data: {}", ec.message()));
    } else {
      if (existing) fs::remove(st.data_path(root), ec);  // a partial download of the same content
      row.external = p.source().native();
      row.external_mtime = p.mtime;
    }
    QF_TRY(st.save_row(root, row));
  }
  return {};
}

}  // namespace

Result<ImportOutcome> Store::import_file(const fs::path& path, ImportMode mode, BlobFormat format,
                                         const ProgressFn& progress) {
  auto& st = *state_;
  std::mutex progress_mu;
  Report report = [&](ImportProgress item) {
    if (!progress) return;
    std::lock_guard lock(progress_mu);
    progress(item);
  };
  {
    std::lock_guard lock(st.mu);
    QF_TRY(st.check_open());
  }
  auto prepared = prepare_import(st, path, mode, format, report);
  if (!prepared) return std::move(prepared).error();
  std::lock_guard lock(st.mu);
  QF_TRY(record_import(st, *prepared));
  return ImportOutcome{TempTag(st.tags, HashAndFormat{prepared->root, format}), prepared->size};
}

std::vector<Result<ImportOutcome>> Store::import_files(std::span<const fs::path> paths, ImportMode mode,
                                                       BlobFormat format, const BatchProgressFn& progress) {
  return import_files(
      paths.size(), [paths](std::size_t i) -> const fs::path& { return paths[i]; }, mode, format, progress);
}

std::vector<Result<ImportOutcome>> Store::import_files(std::size_t count, const PathAt& path_at, ImportMode mode,
                                                       BlobFormat format, const BatchProgressFn& progress,
                                                       std::size_t at_once, const SeenAt& seen_at) {
  auto& st = *state_;
  std::vector<Result<ImportOutcome>> out;
  out.reserve(count);
  {
    std::lock_guard lock(st.mu);
    if (auto open = st.check_open(); !open) {
      for (std::size_t i = 0; i < count; ++i) out.emplace_back(open.error());
      return out;
    }
  }
  // Every file's prepared import; a failure to record it replaces it.
  Slots<Result<Prepared>> prepared(count);
  // The next file nobody has taken; the files read but not yet recorded,
  // handed over a few at a time.
  std::atomic<std::size_t> next{0};
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  std::vector<std::size_t> ready;
  bool recorder_waits = false;
  struct Reader {
    std::size_t current = 0;
    // A large file's hashing reports from several threads at once.
    std::mutex progress_mu;
    Report report;
    ParentFolder parent;
    std::vector<std::size_t> read;  // not yet handed over
    // Files of one group are read through this thread's ring, if it has one.
    bool ring = false;
    RingRun run;
  };
  // Only files whose length the caller read can be read in one piece; a
  // batch of one gains nothing from a ring.
  const bool ring_fits = seen_at && mode == ImportMode::TryReference && count > 1;
  const auto make_reader = [&] {
    auto r = std::make_unique<Reader>();
    r->ring = ring_fits && file_ring_ready();
    r->report = [&progress, r = r.get()](ImportProgress item) {
      if (!progress) return;
      std::lock_guard lock(r->progress_mu);
      progress(r->current, item);
    };
    return r;
  };
  const auto hand_over = [&](Reader& r) {
    if (r.read.empty()) return;
    bool wake = false;
    {
      std::lock_guard lock(ready_mu);
      ready.insert(ready.end(), r.read.begin(), r.read.end());
      wake = std::exchange(recorder_waits, false);
    }
    r.read.clear();
    if (wake) ready_cv.notify_one();
  };
  // File `i`'s answer, from `prepare`. Never thrown out of a thread of the
  // store's: a failure of any kind is this file's answer.
  const auto answer = [&](Reader& r, std::size_t i, const auto& prepare) {
    r.current = i;
    auto p = [&]() -> Result<Prepared> {
      try {
        return prepare();
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }();
    prepared.make(i, std::move(p));
    r.read.push_back(i);
  };
  // Reads and hashes file `i` with plain calls.
  const auto read_plain = [&](Reader& r, std::size_t i) {
    answer(r, i, [&] {
      return prepare_import(st, path_at(i), mode, format, r.report, &r.parent, seen_at ? seen_at(i) : std::nullopt);
    });
  };
  // Reads and hashes the next file nobody has taken, or the next run of
  // them for a thread with a ring; answers whether there was one.
  const auto read_next = [&](Reader& r) {
    if (!r.ring) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return false;
      read_plain(r, i);
      return true;
    }
    const std::size_t first = next.fetch_add(kRingRun);
    if (first >= count) return false;
    const std::size_t end = std::min(first + kRingRun, count);
    // What does not fit a single read, or whose path or length cannot be
    // had, is read the plain way (which gives its failure its answer).
    r.run.clear();
    for (std::size_t i = first; i < end; ++i) {
      bool queued = false;
      try {
        const fs::path& path = path_at(i);
        const auto seen = seen_at(i);
        if (path.is_absolute() && read_in_one(mode, format, seen)) {
          r.run.add(i, path, *seen);
          queued = true;
        }
      } catch (const std::exception&) {
      }
      if (!queued) read_plain(r, i);
    }
    const bool read = r.run.read();
    for (std::size_t k = 0; k < r.run.size(); ++k) {
      const auto& file = r.run.file(k);
      const auto bytes = read ? r.run.whole(k) : std::nullopt;
      if (!bytes) {
        read_plain(r, file.index);
        continue;
      }
      answer(r, file.index, [&]() -> Result<Prepared> {
        Prepared p;
        p.mode = mode;
        p.format = format;
        p.given = file.path;
        return take_one_read(std::move(p), file.seen, *bytes, r.report);
      });
    }
    return true;
  };
  const auto read_all = [&] {
    auto r = make_reader();
    while (read_next(*r)) {
      if (r->read.size() >= kImportHandOver) hand_over(*r);
    }
    hand_over(*r);
  };

  // Up to `at_once` files are read at once: by the store's threads while
  // this one records what they read, and by this one whenever nothing waits
  // to be recorded (so the batch ends even when the store's threads are
  // busy elsewhere). A small batch is read whole here first. Progress calls
  // for different files may then come at once from different threads.
  const bool parallel = at_once > 1 && count >= kParallelImportMin && st.pool->size() > 0;
  std::vector<Pending> helpers;
  // The helpers use what is above; whatever ends this call waits for them.
  struct JoinHelpers {
    std::vector<Pending>& helpers;
    ~JoinHelpers() {
      for (const auto& h : helpers) h.wait();
    }
  } join_helpers{helpers};
  if (parallel) {
    const std::size_t n = std::min<std::size_t>(at_once - 1, st.pool->size());
    for (std::size_t i = 0; i < n; ++i) helpers.push_back(st.pool->submit(read_all));
  } else {
    read_all();
  }

  // One transaction for the whole batch: a commit per file would cost a
  // write of the index's log per file. What is ready at once is recorded in
  // the index's order, which keeps its pages from being split at random. The
  // store's lock is held until the commit: other calls wait for the batch.
  {
    auto own = make_reader();
    grow_thread_heap();  // the index's pages of a large batch
    std::lock_guard lock(st.mu);
    const auto open = st.check_open();
    const auto begun = open ? Stmt(st.db, st.stmts, "BEGIN").run() : open;
    std::vector<std::size_t> taken;
    for (std::size_t done = 0; done < count;) {
      {
        std::unique_lock waiting(ready_mu);
        if (ready.empty() && next.load() < count) {
          waiting.unlock();
          if (read_next(*own)) hand_over(*own);
          continue;
        }
        ready_cv.wait(waiting, [&] {
          recorder_waits = ready.empty();
          return !recorder_waits;
        });
        taken.swap(ready);
      }
      std::stable_sort(taken.begin(), taken.end(), [&](std::size_t a, std::size_t b) {
        const auto& pa = prepared[a];
        const auto& pb = prepared[b];
        return pa && pb ? pa->root < pb->root : a < b;
      });
      for (const std::size_t i : taken) {
        if (open && prepared[i]) {
          if (auto r = record_import(st, *prepared[i]); !r) prepared[i] = std::move(r).error();
        }
      }
      done += taken.size();
      taken.clear();
    }
    // One entry of the tag table for the whole batch, made before the lock
    // goes: a sweep never sees the new rows without their protection.
    std::shared_ptr<const detail::TagGroup> group;
    if (open) {
      std::vector<HashAndFormat> values;
      values.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (prepared[i]) values.push_back(HashAndFormat{prepared[i]->root, format});
      }
      if (!values.empty()) group = std::make_shared<const detail::TagGroup>(st.tags, std::move(values));
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto& p = prepared[i];
      if (!open) {
        out.emplace_back(open.error());
      } else if (!p) {
        out.emplace_back(std::move(p).error());
      } else {
        out.emplace_back(ImportOutcome{TempTag(group, HashAndFormat{p->root, format}), p->size});
      }
    }
    if (open && begun) {
      if (auto committed = Stmt(st.db, st.stmts, "COMMIT").run(); !committed) {
        (void)Stmt(st.db, st.stmts, "ROLLBACK").run();
        for (auto& o : out) {
          if (o) o = committed.error();
        }
      }
    }
  }
  return out;
}

Result<TempTag> Store::add_bytes(std::span<const std::uint8_t> bytes, BlobFormat format) {
  auto& st = *state_;
  if (format == BlobFormat::HashSeq && bytes.size() % 32 != 0) return Error("invalid hash sequence");
  std::vector<std::uint8_t> outboard;
  const Hash root = hash_tree(bytes, &outboard);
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

}  // namespace qf::blobs
