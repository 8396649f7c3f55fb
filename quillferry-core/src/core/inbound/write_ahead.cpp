#include "core/inbound/write_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/inbound/export.hpp"
#include "core/inbound/staging.hpp"
#include "platform/blobs/work_pool.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

std::size_t export_lanes() {
  constexpr std::size_t kMostLanes = 4;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, kMostLanes);
}

bool all_written_ahead(const WrittenAhead* ahead, std::size_t begin, std::size_t end) {
  if (ahead == nullptr || end > ahead->files.size()) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (!ahead->files[i]) return false;
  }
  return true;
}

void take_written_ahead(WrittenAhead& ahead, std::size_t i, PendingFiles& into) {
  into.folders.insert(ahead.files[i]->dir.get());
  into.files.push_back(std::move(*ahead.files[i]));
  ahead.files[i].reset();
}

std::vector<std::shared_ptr<qf::UniqueFd>> folders_of(const WrittenAhead& ahead) {
  std::vector<std::shared_ptr<qf::UniqueFd>> out;
  std::set<const qf::UniqueFd*> seen;
  for (const auto& f : ahead.files) {
    if (f && seen.insert(f->dir.get()).second) out.push_back(f->dir);
  }
  return out;
}

WrittenAhead::~WrittenAhead() {
  for (const auto& f : files) {
    if (f) (void)::unlinkat(f->dir->get(), f->part.c_str(), 0);
  }
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

struct WriteAhead::Shared {
  std::shared_ptr<qf::blobs::Store> store;
  ContentHash hash;
  fs::path folder;
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t offset = 0;  // the download's running count
  std::uint64_t told = 0;    // the count the waiting jobs were last woken at
  bool over = false;         // the download ended, or nobody waits for the files any more
  // The download ended well: every entry is complete, and the jobs write
  // what is left of theirs before they end rather than stop at once.
  bool draining = false;
  std::shared_ptr<WrittenAhead> written = std::make_shared<WrittenAhead>();
  // The export's top folders: the files below one go into its staging folder.
  std::shared_ptr<TopFolders> tops = std::make_shared<TopFolders>();
  // The collection, once its names have arrived; set by its first job.
  std::shared_ptr<const Collection> entries;
  bool entries_failed = false;
  std::mutex loading;  // held by the job that loads `entries`
  // The first entry of the next batch a job takes: batches go to whichever
  // job is free, so jobs added for the drain share what is left.
  std::atomic<std::size_t> next_batch{0};
  // Files and bytes written since the sync running ahead last started (see
  // sync_ahead), which is woken once they are enough.
  std::size_t files_unsynced = 0;
  std::uint64_t bytes_unsynced = 0;
  std::condition_variable sync_wanted;
};

namespace {

// How far the download moves on between two looks at the store by a job
// waiting for its next entry: a look takes the store's lock, which the
// download needs for every blob.
constexpr std::uint64_t kLookEvery = 64 << 10;
// A job waiting for content looks again at least this often: while the
// sizes answer brings small files whole, no progress tells it more.
constexpr auto kLookAtLeastEvery = std::chrono::milliseconds(10);
// Files, or bytes, written ahead between two syncs that start their writing
// back while the download runs.
constexpr std::size_t kSyncAheadFiles = 1024;
constexpr std::uint64_t kSyncAheadBytes = 16 << 20;

bool sync_ahead_due(const WriteAhead::Shared& sh) {
  return sh.files_unsynced >= kSyncAheadFiles || sh.bytes_unsynced >= kSyncAheadBytes;
}

// Waits until the store holds `h` complete and answers its size; none once
// the download is over without it (or stopped, complete or not). `lane`, if
// given, waits in the store, for the next blob to arrive, and lets the
// download go on meanwhile.
std::optional<std::uint64_t> wait_complete(WriteAhead::Shared& sh, const ContentHash& h,
                                           qf::blobs::ExportLane* lane = nullptr) {
  for (;;) {
    std::uint64_t seen = 0;
    bool draining = false;
    {
      std::lock_guard lock(sh.mu);
      if (sh.over) return std::nullopt;
      seen = sh.offset;
      draining = sh.draining;
    }
    const std::uint64_t arrived = lane != nullptr ? lane->arrivals() : 0;
    const auto status = sh.store->entry_status(h);
    if (status.state == qf::blobs::EntryState::Complete) return status.size;
    if (draining) return std::nullopt;  // nothing more arrives
    if (lane != nullptr) {
      lane->await_arrival(arrived, kLookAtLeastEvery);
      continue;
    }
    std::unique_lock lock(sh.mu);
    sh.changed.wait_for(lock, kLookAtLeastEvery,
                        [&] { return sh.over || sh.draining || sh.offset >= seen + kLookEvery; });
  }
}

// The collection of the download, once its names blob has arrived; loaded
// by the first job that asks, which the others wait for.
std::shared_ptr<const Collection> ahead_entries(WriteAhead::Shared& sh) {
  std::lock_guard once(sh.loading);
  {
    std::lock_guard lock(sh.mu);
    if (sh.entries || sh.entries_failed) return sh.entries;
  }
  std::shared_ptr<const Collection> entries;
  // The jobs may start before the hash sequence has arrived.
  CoreResult<std::vector<ContentHash>> hashes = CoreError("no hash sequence");
  if (wait_complete(sh, sh.hash)) {
    if (auto seq = sh.store->get_bytes(sh.hash)) hashes = decode_hash_seq(*seq);
  }
  if (hashes && !hashes->empty() && wait_complete(sh, hashes->front())) {
    auto loaded = load_collection(*sh.store, sh.hash);
    bool names_ok = loaded.ok();
    // A name that cannot be written stops the export before any file is:
    // nothing is written ahead of it either.
    for (std::size_t i = 0; names_ok && i < loaded->size(); ++i) names_ok = check_entry_name((*loaded)[i].name).ok();
    if (names_ok) entries = std::make_shared<const Collection>(std::move(*loaded));
  }
  if (entries) {
    // Content named more than once is read again after its first file may
    // have been renamed: the store keeps its bytes.
    std::vector<ContentHash> named;
    named.reserve(entries->size());
    for (const auto& entry : *entries) named.push_back(entry.hash);
    std::sort(named.begin(), named.end());
    std::vector<ContentHash> twice;
    for (std::size_t i = 1; i < named.size(); ++i) {
      if (named[i] == named[i - 1] && (twice.empty() || twice.back() != named[i])) twice.push_back(named[i]);
    }
    if (!twice.empty()) sh.store->keep_held(twice);
  }
  auto staging = entries ? make_staging(*entries, sh.folder, sh.tops) : nullptr;
  std::lock_guard lock(sh.mu);
  sh.written->staging = std::move(staging);
  sh.entries = entries;
  sh.entries_failed = !entries;
  return entries;
}

// One job: batches of kExportBatch consecutive entries, taken in order
// while any are left. A small entry is written under a part name once its
// content is complete; the job ends at the first entry it cannot write (the
// export meets it again and says why) or once the download is over.
void write_ahead_lane(const std::shared_ptr<WriteAhead::Shared>& sh) {
  const auto entries = ahead_entries(*sh);
  if (!entries) return;
  // Files written out here give up the store's copy of their bytes, and the
  // download is held to this pace; ending the lane, however, lets it go.
  qf::blobs::ExportLane lane = sh->store->export_lane();
  // Each written file's names stay in the table until the files are placed:
  // a few MiB of this thread's heap, grown in a few steps, not a page a time.
  qf::blobs::grow_thread_heap();
  {
    // The table of written files is sized once the collection is known,
    // before any file.
    std::lock_guard lock(sh->mu);
    if (sh->written->files.size() != entries->size()) sh->written->files.resize(entries->size());
  }
  std::shared_ptr<StagingFolder> staging;
  {
    std::lock_guard lock(sh->mu);
    staging = sh->written->staging;
  }
  ExportFolders folders(sh->folder, sh->tops);
  if (!folders.root().is_absolute()) return;
  std::optional<StagedFolders> staged;
  if (staging) staged.emplace(staging);
  for (;;) {
    const std::size_t first = sh->next_batch.fetch_add(kExportBatch);
    if (first >= entries->size()) return;
    folders.start_batch();
    for (std::size_t i = first; i < std::min(entries->size(), first + kExportBatch); ++i) {
      const CollectionEntry& entry = (*entries)[i];
      // Most entries are complete by the time they are met: one look at the
      // index then both tells so and opens them.
      auto reader = sh->store->open_reader(entry.hash);
      if (!reader) {
        const auto size = wait_complete(*sh, entry.hash, &lane);
        if (!size) return;
        if (*size >= kSyncAloneMin) continue;
        reader = sh->store->open_reader(entry.hash);
        if (!reader) return;
      }
      if (reader->size() >= kSyncAloneMin) continue;  // moved into place by the export
      const std::vector<std::string_view> parts = split_components(strip_bundle_folder(entry.name));
      const std::string leaf(parts.back());
      fs::path shown = sh->folder;
      for (const auto part : parts) shown /= part;
      CoreResult<std::shared_ptr<qf::UniqueFd>> dir = CoreError("");
      CoreResult<std::string> part = CoreError("");
      if (staged) {
        // Under its own name, which no other entry has in the staging folder.
        dir = staged->parent(parts);
        if (!dir) return;
        bool taken = false;
        if (!sh->store->export_reader_at(*reader, (*dir)->get(), leaf, shown, qf::blobs::ExportSync::Caller, &taken)) {
          return;
        }
        part = leaf;
      } else {
        fs::path shown_dir;
        dir = folders.parent(parts, shown_dir);
        if (!dir) return;
        part = write_part(*sh->store, *reader, (*dir)->get(), shown, qf::blobs::ExportSync::Caller);
        if (!part) return;
      }
      std::lock_guard lock(sh->mu);
      sh->written->files[i] = PendingFile{*dir, std::move(*part), leaf, entry.name, shown, nullptr};
      ++sh->files_unsynced;
      sh->bytes_unsynced += reader->size();
      if (sync_ahead_due(*sh)) sh->sync_wanted.notify_one();
    }
  }
}

// While the download runs, the files written so far start on their way to
// the disk, a sync of their file systems at a time, each once enough more
// were written: the sync that makes them durable, once the download is over,
// then finds little left to write, rather than all of it at the end. Those
// syncs only start the writing early; their outcome does not count.
void sync_ahead(const std::shared_ptr<WriteAhead::Shared>& sh) {
  std::unique_lock lock(sh->mu);
  for (;;) {
    sh->sync_wanted.wait(lock, [&] { return sh->over || sh->draining || sync_ahead_due(*sh); });
    if (sh->over || sh->draining) return;
    sh->files_unsynced = 0;
    sh->bytes_unsynced = 0;
    const auto folders = folders_of(*sh->written);
    lock.unlock();
    (void)sync_file_systems_of(folders);
    lock.lock();
  }
}

}  // namespace

std::unique_ptr<WriteAhead> WriteAhead::start(std::shared_ptr<qf::blobs::Store> store, ContentHash hash,
                                              fs::path folder) {
  std::unique_ptr<WriteAhead> ahead(new WriteAhead());
  auto sh = std::make_shared<Shared>();
  sh->store = std::move(store);
  sh->hash = hash;
  sh->folder = std::move(folder);
  ahead->shared_ = sh;
  // As many jobs as the export's: the download is held to their pace (see
  // qf::blobs::ExportLane), so the files they write out set its speed.
  const std::size_t lanes = export_lanes();
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    ahead->jobs_.push_back(qf::runtime::spawn_blocking([sh] { write_ahead_lane(sh); }));
  }
  ahead->syncing_ = qf::runtime::spawn_blocking([sh] { sync_ahead(sh); });
  return ahead;
}

WriteAhead::~WriteAhead() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->over = true;
  shared_->changed.notify_all();
  shared_->sync_wanted.notify_all();
}

void WriteAhead::progress(std::uint64_t offset) {
  std::lock_guard lock(shared_->mu);
  shared_->offset = offset;
  if (offset >= shared_->told + kLookEvery) {
    shared_->told = offset;
    shared_->changed.notify_all();
  }
}

qf::runtime::Task<std::shared_ptr<WrittenAhead>> WriteAhead::finish(bool ended_well) {
  std::vector<std::shared_ptr<qf::UniqueFd>> written_in;
  std::size_t synced_early = 0;
  std::shared_ptr<const Collection> entries;
  {
    std::lock_guard lock(shared_->mu);
    if (ended_well) {
      shared_->draining = true;
      written_in = folders_of(*shared_->written);
      const auto& files = shared_->written->files;
      while (synced_early < files.size() && files[synced_early]) ++synced_early;
      entries = shared_->entries;
    } else {
      shared_->over = true;
    }
    shared_->changed.notify_all();
    shared_->sync_wanted.notify_all();
  }
  // What is written so far starts on its way to the disk while the rest is written.
  std::optional<qf::runtime::JoinHandle<bool>> early_sync;
  if (!written_in.empty()) {
    early_sync = qf::runtime::spawn_blocking([folders = std::move(written_in)] { return sync_file_systems_of(folders); });
  }
  // So is the names' announcement, which the export makes first.
  std::optional<qf::runtime::JoinHandle<std::string>> payload;
  if (entries && !entries->empty()) {
    payload = qf::runtime::spawn_blocking([entries] { return file_names_payload(*entries); });
  }
  if (ended_well) {
    // Nothing is decoded any more: as many jobs as the export's write what is left.
    for (std::size_t lane = jobs_.size(); lane < export_lanes(); ++lane) {
      jobs_.push_back(qf::runtime::spawn_blocking([sh = shared_] { write_ahead_lane(sh); }));
    }
  }
  // The sync running ahead ends with the writing: it is waited for with the
  // jobs that write (none of them may hold the store once this has answered).
  if (syncing_) {
    jobs_.push_back(std::move(*syncing_));
    syncing_.reset();
  }
  // A receive cancelled meanwhile still waits for every job: none of them
  // may hold the store once the receive has answered.
  std::exception_ptr unwinding;
  std::size_t joined = 0;
  try {
    for (; joined < jobs_.size(); ++joined) {
      auto joining = jobs_[joined].join();
      (void)co_await std::move(joining);
    }
  } catch (...) {
    unwinding = std::current_exception();
  }
  std::optional<std::string> names_payload;
  if (!unwinding && payload) {
    try {
      auto making = payload->join();
      auto made = co_await std::move(making);
      if (made) names_payload = std::move(*made);
    } catch (...) {
      unwinding = std::current_exception();
    }
  }
  if (unwinding) {
    co_await qf::runtime::ignore_cancellation();
    for (; joined < jobs_.size(); ++joined) {
      auto joining = jobs_[joined].join();
      (void)co_await std::move(joining);
    }
    jobs_.clear();
    std::rethrow_exception(unwinding);
  }
  jobs_.clear();
  std::shared_ptr<WrittenAhead> written;
  {
    std::lock_guard lock(shared_->mu);
    written = std::exchange(shared_->written, std::make_shared<WrittenAhead>());
    written->entries = shared_->entries;
    written->tops = shared_->tops;
    written->early_sync = std::move(early_sync);
    written->synced_early = written->early_sync ? synced_early : 0;
    // Made from the collection the export takes as it is.
    if (written->entries == entries) written->names_payload = std::move(names_payload);
  }
  co_return written;
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
