#include "core/outbound/import.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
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

// Runs one file's import on the calling (blocking) thread and follows its
// progress to an outcome. Never throws: a failure of any kind is an outcome.
CoreResult<ImportedFile> import_one(const FileImporter& importer, const ShareEntry& entry) {
  ImportTracker tracker(entry.name);
  std::optional<CoreResult<ImportedFile>> ended;
  auto progress = [&](const ImportProgress& item) {
    if (!ended) ended = tracker.take(item);
  };
  qf::Result<qf::blobs::ImportOutcome> outcome = CoreError("import did not start");
  try {
    outcome = importer(entry.path, progress);
  } catch (const std::exception& e) {
    outcome = CoreError(e.what());
  }
  // The store answers its final item as the call's result; it ends the stream.
  if (!ended) {
    if (outcome) {
      ended = tracker.take(qf::blobs::ImportDone{std::make_shared<qf::blobs::TempTag>(std::move(outcome->tag))});
    } else {
      ended = tracker.take(qf::blobs::ImportError{std::move(outcome).error()});
    }
  }
  return ended ? std::move(*ended) : tracker.end_of_stream();
}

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
    if (done->tag) return CoreResult<ImportedFile>(ImportedFile{name_, done->tag, size_});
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
  FileImporter importer = [store](const std::filesystem::path& path, const qf::blobs::Store::ProgressFn& progress) {
    return store->import_file(path, qf::blobs::ImportMode::TryReference, qf::blobs::BlobFormat::Raw, progress);
  };
  auto task = import_share_entries(store, std::move(entries), IMPORT_PARALLELISM(), std::move(importer));
  co_return co_await std::move(task);
}

Task<CoreResult<ShareImport>> import_share_entries(std::shared_ptr<qf::blobs::Store> store,
                                                   std::vector<ShareEntry> entries, std::size_t parallelism,
                                                   FileImporter importer) {
  parallelism = std::max<std::size_t>(parallelism, 1);
  // Each import hands its outcome back through the channel as it ends; with
  // at most `parallelism` in flight there is always room for it. If this task
  // is dropped, the channel closes and late outcomes (with their tags) are
  // simply discarded.
  auto [done_tx, done_rx] = qf::runtime::channel<CoreResult<ImportedFile>>(parallelism);
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&, tx = done_tx] {
    auto job = [tx, importer, entry = entries[next]] {
      auto outcome = import_one(importer, entry);
      (void)tx.try_send(std::move(outcome));
    };
    auto handle = qf::runtime::spawn_blocking(std::move(job));  // detached: it reports through the channel
    ++next;
    ++running;
  };
  while (next < entries.size() && running < parallelism) start_next();

  std::vector<ImportedFile> files;
  files.reserve(entries.size());
  std::optional<CoreError> first_failure;
  while (running > 0) {
    auto recv = done_rx.recv();
    std::optional<CoreResult<ImportedFile>> ended = co_await std::move(recv);
    if (!ended) co_return CoreError("background task failed");
    --running;
    if (*ended) {
      files.push_back(std::move(**ended));
    } else if (!first_failure) {
      first_failure = std::move(*ended).error();
    }
    if (next < entries.size()) start_next();
  }
  if (first_failure) co_return std::move(*first_failure);

  std::stable_sort(files.begin(), files.end(),
                   [](const ImportedFile& a, const ImportedFile& b) { return a.name < b.name; });
  ShareImport out;
  out.collection.reserve(files.size());
  for (const auto& f : files) {
    out.total_size += f.size;
    out.collection.push_back({f.name, f.tag->hash()});
  }

  auto stored = qf::runtime::spawn_blocking([store, collection = out.collection] {
    return store_collection(*store, collection);
  });
  auto root = co_await stored.join();
  if (!root) co_return CoreError("background task failed");
  if (!*root) co_return std::move(*root).error();
  out.root_tag = std::move(**root);
  co_return out;  // the per-file tags go here; the root tag protects the files now
}

}  // namespace quillferry_core::core::outbound
