#include "core/outbound/import.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/sync.hpp"

namespace quillferry_core::core::outbound {
namespace {

constexpr const char* kLogTarget = "quillferry_core::core::outbound";

using qf::blobs::ImportProgress;
using qf::runtime::Task;

// Imports a batch of entries one after another on the calling (blocking)
// thread and follows each file's progress to an outcome. Never throws: a
// failure of any kind is an outcome.
using BatchProgress = qf::blobs::Store::BatchProgressFn;
using BatchImporter = std::function<std::vector<qf::Result<qf::blobs::ImportOutcome>>(
    std::span<const ShareEntry>, const BatchProgress&)>;

// The entries' names go to their trackers: the batch is read for the paths
// only from here on.
std::vector<CoreResult<ImportedFile>> import_batch(const BatchImporter& importer, std::span<ShareEntry> batch) {
  std::vector<ImportTracker> trackers;
  trackers.reserve(batch.size());
  for (auto& entry : batch) trackers.emplace_back(std::move(entry.name));
  // Whether a file's items have ended, a byte per file, since different
  // files report from different threads at once. A stream rarely ends
  // before the store answers (its final item comes as the answer), so the
  // outcomes of those few are kept apart.
  std::vector<std::uint8_t> ended(batch.size(), 0);
  std::mutex early_mu;
  std::vector<std::pair<std::size_t, CoreResult<ImportedFile>>> early;
  auto progress = [&](std::size_t i, const ImportProgress& item) {
    if (ended[i]) return;
    auto outcome = trackers[i].take(item);
    if (!outcome) return;
    ended[i] = 1;
    std::lock_guard lock(early_mu);
    early.emplace_back(i, std::move(*outcome));
  };
  // The outcomes stay where the store put them: every file's tag is shared
  // out of them, and they go once the last of those is dropped.
  auto outcomes = std::make_shared<std::vector<qf::Result<qf::blobs::ImportOutcome>>>();
  try {
    *outcomes = importer(batch, progress);
  } catch (const std::exception& e) {
    outcomes->clear();
    for (std::size_t i = 0; i < batch.size(); ++i) outcomes->emplace_back(CoreError(e.what()));
  }
  std::sort(early.begin(), early.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto next_early = early.begin();
  std::vector<CoreResult<ImportedFile>> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (ended[i]) {
      // The file's outcome came with its stream; a tag the answer holds for
      // it as well protects nothing anyone will ask for.
      if (i < outcomes->size() && (*outcomes)[i]) (*outcomes)[i]->tag.release();
      out.push_back(std::move(next_early->second));
      ++next_early;
      continue;
    }
    // The store answers its final item as the call's result; it ends the stream.
    std::optional<CoreResult<ImportedFile>> last;
    if (i < outcomes->size()) {
      auto& outcome = (*outcomes)[i];
      if (outcome) {
        last = trackers[i].take(qf::blobs::ImportDone{std::shared_ptr<qf::blobs::TempTag>(outcomes, &outcome->tag)});
      } else {
        last = trackers[i].take(qf::blobs::ImportError{std::move(outcome).error()});
      }
    }
    out.push_back(last ? std::move(*last) : trackers[i].end_of_stream());
  }
  return out;
}

// Files per blocking job of imports one file at a time: enough to share one
// job among many small files, few enough that every thread gets several jobs.
std::size_t batch_size(std::size_t entries, std::size_t parallelism) {
  constexpr std::size_t kJobsPerThread = 2;
  constexpr std::size_t kMostPerBatch = 1024;
  const std::size_t jobs = parallelism * kJobsPerThread;
  return std::clamp<std::size_t>((entries + jobs - 1) / jobs, 1, kMostPerBatch);
}

// Files per batch of the store's own import, which spreads a batch over the
// store's threads and records it in one transaction: as few batches as the
// bound allows, of even size. The bound keeps what a batch holds until its
// end small for a share of very many files.
std::size_t store_batch_size(std::size_t entries) {
  constexpr std::size_t kMostPerBatch = 16384;
  const std::size_t batches = std::max<std::size_t>((entries + kMostPerBatch - 1) / kMostPerBatch, 1);
  return std::max<std::size_t>((entries + batches - 1) / batches, 1);
}

Task<CoreResult<ShareImport>> import_in_batches(std::shared_ptr<qf::blobs::Store> store,
                                                std::vector<ShareEntry> entries, std::size_t parallelism,
                                                std::size_t per_batch, BatchImporter importer);

// Stores the names blob and the hash sequence; answers the root tag. The names
// blob's tag is released on return: the root tag protects it from then on.
CoreResult<qf::blobs::TempTag> store_collection(qf::blobs::Store& store, const Collection& collection) {
  const auto names = encode_collection_names(collection);
  auto names_tag = store.add_bytes(names, qf::blobs::BlobFormat::Raw);
  if (!names_tag) return std::move(names_tag).error();
  const auto seq = encode_hash_seq(names_tag->hash(), collection);
  return store.add_bytes(seq, qf::blobs::BlobFormat::HashSeq);
}

}  // namespace

std::size_t IMPORT_PARALLELISM() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Zero would never start an import at all.
  return std::max(1U, std::thread::hardware_concurrency());
}

std::optional<CoreResult<ImportedFile>> ImportTracker::take(const ImportProgress& item) {
  QF_TRACE(kLogTarget, fmt::format("importing {} {}", name_, qf::blobs::describe(item)));
  if (const auto* size = std::get_if<qf::blobs::ImportSize>(&item)) {
    size_ = size->size;
  } else if (const auto* done = std::get_if<qf::blobs::ImportDone>(&item)) {
    // The stream ends here; the name goes with its outcome.
    if (done->tag) return CoreResult<ImportedFile>(ImportedFile{std::move(name_), done->tag, size_});
  } else if (const auto* error = std::get_if<qf::blobs::ImportError>(&item)) {
    return CoreResult<ImportedFile>(CoreError(fmt::format("error importing {}: {}", name_, error->error.message())));
  }
  return std::nullopt;
}

CoreResult<ImportedFile> ImportTracker::end_of_stream() const {
  return CoreError("import stream ended without a tag");
}

Task<CoreResult<ShareImport>> import_share_entries(std::shared_ptr<qf::blobs::Store> store,
                                                   std::vector<ShareEntry> entries) {
  // One batch at a time, whose files the store imports IMPORT_PARALLELISM at
  // once: the bound holds for the share as a whole.
  const std::size_t parallelism = IMPORT_PARALLELISM();
  BatchImporter importer = [store, parallelism](std::span<const ShareEntry> batch, const BatchProgress& progress) {
    auto path_at = [batch](std::size_t i) -> const std::filesystem::path& { return batch[i].path; };
    auto seen_at = [batch](std::size_t i) -> std::optional<qf::blobs::SeenFile> {
      const auto& seen = batch[i].seen;
      if (!seen) return std::nullopt;
      return qf::blobs::SeenFile{seen->size, seen->mtime_ns};
    };
    return store->import_files(batch.size(), path_at, qf::blobs::ImportMode::TryReference,
                               qf::blobs::BlobFormat::Raw, progress, parallelism, seen_at);
  };
  const std::size_t per_batch = store_batch_size(entries.size());
  auto task = import_in_batches(store, std::move(entries), 1, per_batch, std::move(importer));
  co_return co_await std::move(task);
}

Task<CoreResult<ShareImport>> import_share_entries(std::shared_ptr<qf::blobs::Store> store,
                                                   std::vector<ShareEntry> entries, std::size_t parallelism,
                                                   FileImporter importer) {
  BatchImporter batched = [importer = std::move(importer)](std::span<const ShareEntry> batch,
                                                           const BatchProgress& progress) {
    std::vector<qf::Result<qf::blobs::ImportOutcome>> out;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      out.push_back(importer(batch[i].path, [&](const ImportProgress& item) { progress(i, item); }));
    }
    return out;
  };
  parallelism = std::max<std::size_t>(parallelism, 1);
  const std::size_t per_batch = batch_size(entries.size(), parallelism);
  auto task = import_in_batches(store, std::move(entries), parallelism, per_batch, std::move(batched));
  co_return co_await std::move(task);
}

namespace {

Task<CoreResult<ShareImport>> import_in_batches(std::shared_ptr<qf::blobs::Store> store,
                                                std::vector<ShareEntry> entries, std::size_t parallelism,
                                                std::size_t per_batch, BatchImporter importer) {
  // Each batch hands its outcomes back through the channel as it ends; with
  // at most `parallelism` batches in flight there is always room for them.
  // If this task is dropped, the channel closes and late outcomes (with their
  // tags) are simply discarded.
  auto [done_tx, done_rx] = qf::runtime::channel<std::vector<CoreResult<ImportedFile>>>(parallelism);
  // Each job takes the names of its own entries, which nothing else reads.
  auto shared_entries = std::make_shared<std::vector<ShareEntry>>(std::move(entries));
  const std::size_t count = shared_entries->size();
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&, tx = done_tx] {
    const std::size_t first = next;
    const std::size_t n = std::min(per_batch, count - first);
    auto job = [tx, importer, shared_entries, first, n] {
      auto outcomes = import_batch(importer, std::span(*shared_entries).subspan(first, n));
      (void)tx.try_send(std::move(outcomes));
    };
    auto handle = qf::runtime::spawn_blocking(std::move(job));  // detached: it reports through the channel
    next += n;
    ++running;
  };
  while (next < count && running < parallelism) start_next();

  // The results stay in the batches' own lists; the files are ordered
  // through pointers into them.
  std::vector<std::vector<CoreResult<ImportedFile>>> batches;
  std::vector<ImportedFile*> files;
  files.reserve(count);
  std::optional<CoreError> first_failure;
  while (running > 0) {
    auto recv = done_rx.recv();
    std::optional<std::vector<CoreResult<ImportedFile>>> ended = co_await std::move(recv);
    if (!ended) co_return CoreError("background task failed");
    --running;
    batches.push_back(std::move(*ended));
    for (auto& one : batches.back()) {
      if (one) {
        files.push_back(&*one);
      } else if (!first_failure) {
        first_failure = std::move(one).error();
      }
    }
    if (next < count) start_next();
  }
  if (first_failure) co_return std::move(*first_failure);

  // Entries given in name order (as create_share gives them) are gathered in
  // that order; a check of it costs far less than a sort.
  const auto by_name = [](const ImportedFile* a, const ImportedFile* b) { return a->name < b->name; };
  if (!std::is_sorted(files.begin(), files.end(), by_name)) std::stable_sort(files.begin(), files.end(), by_name);
  ShareImport out;
  auto collection = std::make_shared<Collection>();
  collection->reserve(files.size());
  for (auto* f : files) {
    out.total_size += f->size;
    collection->push_back({std::move(f->name), f->tag->hash()});
  }

  // Shared with the job rather than copied: the job may outlive this task.
  auto stored = qf::runtime::spawn_blocking([store, collection] { return store_collection(*store, *collection); });
  auto root = co_await stored.join();
  if (!root) co_return CoreError("background task failed");
  if (!*root) co_return std::move(*root).error();
  out.root_tag = std::move(**root);
  out.collection = std::move(*collection);
  // The root tag protects the files now, so their own tags are let go before
  // the import answers: a sweep of the store right after it must find
  // nothing of the import still held. Letting go costs a counter per file;
  // the memory of the tags and paths, one of each per file, is freed on the
  // pool for blocking work, and the share is ready without waiting for that.
  for (auto* f : files) f->tag->release();
  files.clear();
  auto freed = qf::runtime::spawn_blocking(
      [batches = std::move(batches), shared_entries = std::move(shared_entries)]() mutable {
        batches.clear();
        shared_entries.reset();
      });
  co_return out;
}

}  // namespace

}  // namespace quillferry_core::core::outbound
