// Copying complete blobs out of the store into new files, checked against
// their hash on the way; a copy that does not verify is removed.

#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/blobs/file_io.hpp"
#include "platform/blobs/reader.hpp"
#include "platform/blobs/store_state.hpp"

namespace qf::blobs {
namespace fs = std::filesystem;

namespace {

// The span one step of a file copy moves; a multiple of any block size a
// file system asks direct writes to keep to.
constexpr std::size_t kCopyStep = 8 << 20;
constexpr std::uint64_t kDirectAlign = 4096;
// A file left for the caller to sync has its writing back started as it is
// written from this size on.
constexpr std::uint64_t kEarlyWritebackMin = 128 << 10;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Copies the first `size` bytes of `in` to `out`, writing around the page
// cache: the copy has to reach the disk anyway, and going through the cache
// first costs a copy into freshly allocated pages (on a virtual machine,
// whose fresh pages are slow, exporting 1 GiB took 1.3-1.7 s this way against
// 2.3-3.1 s through the cache). While one step is written the next is read
// on `pool`.
// The tail that is not a whole block goes through the cache. Answers false,
// with nothing written, where the file system takes no direct writes.
Result<bool> direct_copy(WorkPool& pool, int in, int out, std::uint64_t size) {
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
    Result<void> read_ahead;
    Pending next;
    if (at + kCopyStep < size) {
      next = pool.submit([&read_ahead, &read_step, at, which] { read_ahead = read_step(at + kCopyStep, 1 - which); });
    }
    const std::span<const std::uint8_t> bytes(bufs[which].get(), step_len(at));
    const std::size_t whole = bytes.size() / kDirectAlign * kDirectAlign;
    std::size_t put = 0;
    while (put < bytes.size()) {
      if (direct && put == whole) buffered();  // the tail
      const std::size_t len = direct ? whole - put : std::min(bytes.size() - put, kWriteSliceMax);
      const ssize_t w = retry_eintr([&] { return ::pwrite(out, bytes.data() + put, len, static_cast<off_t>(at + put)); });
      if (w < 0) {
        if (direct && errno == EINVAL && at == 0 && put == 0) {
          // The file system refuses direct writes after all.
          buffered();
          next.wait();
          return false;
        }
        const Error e = os_error("write");
        buffered();
        next.wait();
        return e;
      }
      put += static_cast<std::size_t>(w);
      if (direct && put % kDirectAlign != 0) buffered();  // a short write: the rest goes through the cache
    }
    next.wait();
    if (!read_ahead) {
      buffered();
      return read_ahead.error();
    }
  }
  buffered();
  return true;
#else
  (void)pool, (void)in, (void)out, (void)size;
  return false;
#endif
}

Result<void> check_export_name(const std::string& name, const fs::path& shown) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error(fmt::format("{}: not a name inside the folder", shown.string()));
  }
  return {};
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
    // The store's own copy of a large blob: a thread of the pool copies it
    // while this one and the others check it against its hash, each reading
    // the store's file. (A file imported by reference can change under the
    // copy, so there what is checked and what is written are the same bytes;
    // see below.)
    const int in = m.data.fd.get();
    WorkPool& pool = *state_->pool;
    Result<void> copied;
    const Pending copying = pool.submit([&pool, &copied, in, out, size = m.size] {
      auto direct = direct_copy(pool, in, out, size);
      if (!direct) {
        copied = direct.error();
      } else if (!*direct) {
        copied = cached_copy(in, out, size);
      }
    });
    ReadAt read = [in](std::uint64_t offset, std::span<std::uint8_t> buf) { return pread_exact(in, offset, buf); };
    auto root = hash_tree(m.size, read, nullptr, state_->pool.get());
    copying.wait();
    if (!root) return root.error();
    if (*root != reader.hash()) return Error("stored data does not match its hash");
    if (!copied) return copied.error();
    if (sync == ExportSync::File && ::fsync(out) != 0) return os_error(shown);
    return {};
  }
  if (reader.size() >= kParallelHashMin) {
    // A large blob is read in aligned spans by the pool's threads, each span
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
    auto root = hash_tree(m.size, read, nullptr, state_->pool.get());
    if (!root) return root.error();
    if (*root != reader.hash()) {
      if (m.external) return source_changed(*m.external);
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
  // The caller syncs many such files at once later: the writing back of one
  // that is not small starts now, so that the sync finds little left to wait
  // for. A small one is left to that sync, which writes many of them in
  // few requests to the disk, where starting each on its own costs a request
  // (and on a virtual machine an exit to the host) per file: with 10,000
  // files of 4 KiB that was a third of the time spent writing them.
  if (sync == ExportSync::Caller && reader.size() >= kEarlyWritebackMin) {
    (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return {};
}


namespace {

// Copies `size` bytes of `in` to `out` in the kernel, without passing them
// through this process: the bytes were verified as they arrived.
Result<void> kernel_copy(int in, int out, std::uint64_t size, const std::string& shown) {
  std::uint64_t done = 0;
#ifdef __linux__
  while (done < size) {
    loff_t from = static_cast<loff_t>(done), to = static_cast<loff_t>(done);
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1ULL << 30));
    const ssize_t n = retry_eintr([&] { return ::copy_file_range(in, &from, out, &to, step, 0); });
    if (n < 0) {
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
      return os_error(shown);
    }
    if (n == 0) return Error("file is shorter than its recorded size");
    done += static_cast<std::uint64_t>(n);
  }
#endif
  if (done < size) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kCopyStep)));
    for (; done < size;) {
      const auto part = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done)));
      QF_TRY(pread_exact(in, done, part));
      QF_TRY(pwrite_all(out, done, part));
      done += part.size();
    }
  }
  return {};
}

// Renames without ever replacing what has the new name. Answers 0 or errno.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, 1 /* RENAME_NOREPLACE */) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without that flag: a second name, then the first one goes.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  (void)::unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace

Result<bool> Store::move_out(const Hash& hash, int folder, const std::string& name, const fs::path& shown,
                             ExportSync sync, bool* name_taken) {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  QF_TRY(st.check_open());
  auto row = st.load_row(hash);
  // A blob this store has not checked since it opened is copied, which checks it.
  if (!row || !row->complete || row->in_index || row->external || row->moved || st.writing.count(hash) ||
      !st.verified_here.count(hash) || st.moved.size() >= kMovedMax) {
    return false;
  }
  // A finished blob may not be on disk yet; whichever way it leaves, the
  // export syncs what it wrote, so the store need not first.
  const fs::path from = st.data_path(hash);
  auto in = open_file(from, O_RDONLY);
  if (!in) return in.error();
  // The row goes before the file: a process ended between the two leaves a
  // file no row names, fetched again by the next receive, never a row (of a
  // finish not yet recorded, or a recorded one) naming a file that is gone.
  const std::uint64_t size = row->size;
  QF_TRY(st.delete_row(hash));
  const int moved = rename_no_replace(AT_FDCWD, from.c_str(), folder, name.c_str());
  if (moved != 0) st.add_unsynced(hash, std::move(*row));  // still the store's: recorded again with the next sync
  if (moved == EEXIST) {
    if (name_taken != nullptr) *name_taken = true;
    errno = EEXIST;
    return os_error(shown.string());
  }
  auto fd = std::make_shared<UniqueFd>(std::move(*in));
  if (moved == 0) {
    // From here the file is the caller's, whatever else fails: the store
    // answers for the blob from it until it closes.
    st.moved[hash] = {fd, size, shown.string()};
    lock.unlock();
    // The store made it the user's alone; it gets what an exported file gets.
    (void)::fchmod(fd->get(), exported_file_mode());
    if (sync == ExportSync::File && ::fdatasync(fd->get()) != 0) return os_error(shown.string());
    return true;
  }
  if (moved != EXDEV) {
    errno = moved;
    return os_error(shown.string());
  }
  lock.unlock();
  // Another file system: one copy, with nothing read into this process.
  const int out_fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    if (errno == EEXIST && name_taken != nullptr) *name_taken = true;
    return os_error(shown.string());
  }
  UniqueFd out(out_fd);
  auto copied = kernel_copy(fd->get(), out.get(), size, shown.string());
  if (copied && sync == ExportSync::File && ::fdatasync(out.get()) != 0) copied = os_error(shown.string());
  if (!copied) {
    out.reset();
    (void)::unlinkat(folder, name.c_str(), 0);
    return copied.error();
  }
  return true;
}

ExportLane::ExportLane(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->lanes;
}
ExportLane::~ExportLane() { end(); }
ExportLane::ExportLane(ExportLane&& other) noexcept : state_(std::move(other.state_)) {}
ExportLane& ExportLane::operator=(ExportLane&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::uint64_t ExportLane::arrivals() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->unsynced_next_seq;
}

void ExportLane::await_arrival(std::uint64_t seen, std::chrono::milliseconds most) {
  if (!state_) return;
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  ++st.lanes_waiting;
  st.lanes_changed.notify_all();
  st.lanes_changed.wait_for(lock, most, [&st, seen] { return st.unsynced_next_seq != seen || st.closed; });
  --st.lanes_waiting;
}

void ExportLane::end() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->lanes;
    state_->lanes_changed.notify_all();
  }
  state_.reset();
}

ExportLane Store::export_lane() { return ExportLane(state_); }

void Store::keep_held(std::span<const Hash> hashes) {
  std::lock_guard lock(state_->mu);
  state_->keep_held.insert(hashes.begin(), hashes.end());
}

void Store::give_up_held(const BlobReader& reader, int folder, const std::string& name, const fs::path& shown) {
  auto& st = *state_;
  if (!reader.impl_->data.held || st.options.reader_exports != ExportMode::TryMove) return;
  struct stat dir {};
  if (::fstat(folder, &dir) != 0) return;
  const std::pair<std::uint64_t, std::uint64_t> key{dir.st_dev, dir.st_ino};
  std::lock_guard lock(st.mu);
  if (st.closed || st.lanes == 0 || st.keep_held.count(reader.hash())) return;
  // Only bytes waiting in memory to be recorded: a blob read from the index
  // holds none between its reads.
  auto it = st.unsynced.find(reader.hash());
  if (it == st.unsynced.end() || !it->second.bytes) return;
  auto known = st.given_up_folders.find(key);
  if (known == st.given_up_folders.end()) {
    if (st.given_up_folders.size() >= kGivenUpFoldersMax) return;
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    known = st.given_up_folders.emplace(key, std::make_shared<UniqueFd>(fd)).first;
  }
  const std::uint64_t size = it->second.size;
  st.unsynced_inline -= it->second.bytes.size();
  st.unsynced.erase(it);  // the last use of a chunk of memory frees it
  st.given_up[reader.hash()] = {known->second, name, size, shown.string()};
  if (st.unsynced_inline < kHeldAheadMax - kHeldAheadSlack) st.lanes_changed.notify_all();
}

Result<void> Store::export_blob(const Hash& hash, const fs::path& target, ExportMode mode, ExportSync sync) {
  if (!target.is_absolute()) return Error("path is not absolute");
  const EntryStatus status = entry_status(hash);
  if (status.state == EntryState::Partial) return Error("cannot export partial entry");
  auto reader = open_reader(hash);
  if (!reader) return reader.error();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
  if (mode == ExportMode::TryMove) {
    auto parent = open_file(target.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent) return parent.error();
    auto moved = move_out(hash, parent->get(), target.filename().string(), target, sync, nullptr);
    if (!moved) return moved.error();
    if (*moved) return {};
  }
  auto out = open_file(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) return out.error();
  auto r = copy_out(*reader, out->get(), sync, target.string());
  if (!r) {
    out->reset();
    fs::remove(target, ec);  // never leave unverified bytes behind
  }
  return r;
}

Result<void> Store::export_blob_at(const Hash& hash, int folder, const std::string& name, const fs::path& shown,
                                   ExportMode mode, ExportSync sync, bool* name_taken) {
  if (mode == ExportMode::TryMove) {
    QF_TRY(check_export_name(name, shown));
    auto moved = move_out(hash, folder, name, shown, sync, name_taken);
    if (!moved) return moved.error();
    if (*moved) return {};
  }
  auto reader = open_reader(hash);
  if (!reader) {
    if (entry_status(hash).state == EntryState::Partial) return Error("cannot export partial entry");
    return reader.error();
  }
  return export_reader_at(*reader, folder, name, shown, sync, name_taken);
}

Result<void> Store::export_reader_at(BlobReader& reader, int folder, const std::string& name, const fs::path& shown,
                                     ExportSync sync, bool* name_taken) {
  QF_TRY(check_export_name(name, shown));
  // A blob the reader holds in memory has no file of its own to move.
  if (state_->options.reader_exports == ExportMode::TryMove && !reader.impl_->data.held) {
    auto moved = move_out(reader.hash(), folder, name, shown, sync, name_taken);
    if (!moved) return moved.error();
    if (*moved) return {};
  }
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST && name_taken != nullptr) *name_taken = true;
    return os_error(shown.string());
  }
  UniqueFd out(fd);
  auto r = copy_out(reader, out.get(), sync, shown.string());
  if (!r) {
    out.reset();
    (void)::unlinkat(folder, name.c_str(), 0);  // never leave unverified bytes behind
    return r;
  }
  give_up_held(reader, folder, name, shown);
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
  if (state_->options.reader_exports == ExportMode::TryMove) {
    UniqueFd parent(open_beneath(folder, path.substr(0, slash), O_PATH | O_DIRECTORY, 0));
    if (parent.valid()) {
      auto moved = move_out(reader.hash(), parent.get(), path.substr(slash + 1), shown, sync, name_taken);
      if (!moved) return moved.error();
      if (*moved) return true;
    }
    // A path that cannot be walked so is met again just below.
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
  UniqueFd out(fd);
  auto r = copy_out(reader, out.get(), sync, shown.string());
  if (r) {
    give_up_held(reader, folder, path, shown);
    return true;
  }
  // Never leave unverified bytes behind: they go at once, and the name too
  // where it still holds this very file.
  (void)::ftruncate(out.get(), 0);
  struct stat mine {}, there {};
  if (::fstat(out.get(), &mine) == 0) {
    UniqueFd parent(open_beneath(folder, path.substr(0, slash), O_PATH | O_DIRECTORY, 0));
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

}  // namespace qf::blobs
