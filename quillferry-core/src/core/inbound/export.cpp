#include "core/inbound/export.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_names.hpp"
#include "core/inbound/staging.hpp"
#include "core/text.hpp"

namespace quillferry_core::core::inbound {

namespace fs = std::filesystem;

CoreResult<Collection> load_collection(qf::blobs::Store& store, const ContentHash& hash) {
  auto seq_bytes = store.get_bytes(hash);
  if (!seq_bytes) return std::move(seq_bytes).error();
  auto hashes = decode_hash_seq(*seq_bytes);
  if (!hashes) return std::move(hashes).error();
  auto names_bytes = store.get_bytes(hashes->front());
  if (!names_bytes) return std::move(names_bytes).error();
  auto names = decode_collection_names(*names_bytes);
  if (!names) return std::move(names).error();
  return pair_collection(std::move(*names), *hashes);
}

std::string file_names_payload(const Collection& collection) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& entry : collection) names.push_back(entry.name);
  try {
    return names.dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

CoreResult<fs::path> export_entry(qf::blobs::Store& store, ExportFolders& folders, const CollectionEntry& entry,
                                  PendingFiles* pending) {
  const fs::path& folder = folders.root();
  QF_TRY(check_entry_name(entry.name));
  const std::vector<std::string_view> parts = split_components(strip_bundle_folder(entry.name));
  auto fail = [&](const std::string& cause) {
    return CoreError(fmt::format("error exporting {}: {}", entry.name, cause));
  };

  auto reader = store.open_reader(entry.hash);
  if (!folder.is_absolute() || !reader) {
    // The store refuses a relative target (nothing is then created relative
    // to wherever the process runs) and content it does not hold completely,
    // before it touches the disk; its error says why.
    fs::path target = folder;
    for (const auto part : parts) target /= part;
    if (auto r = store.export_blob(entry.hash, target, qf::blobs::ExportMode::Copy); !r) {
      return fail(r.error().message());
    }
    return target;
  }

  fs::path shown_dir;
  auto dir = folders.parent(parts, shown_dir);
  if (!dir) return fail(dir.error().message());
  const std::string leaf(parts.back());
  const fs::path shown = shown_dir / leaf;

  const bool later = pending != nullptr && reader->size() < kSyncAloneMin;
  auto part = write_part(store, *reader, (*dir)->get(), shown,
                         later ? qf::blobs::ExportSync::Caller : qf::blobs::ExportSync::File);
  if (!part) return fail(part.error().message());
  if (later) {
    pending->folders.insert(dir->get());
    pending->files.push_back(PendingFile{*dir, std::move(*part), leaf, entry.name, shown, nullptr});
    return shown;
  }
  auto placed = place_part((*dir)->get(), *part, leaf);
  if (!placed) {
    (void)::unlinkat((*dir)->get(), part->c_str(), 0);
    return fail(fmt::format("{}: {}", lossy_utf8(shown.string()), placed.error().message()));
  }
  // The name too is on disk before the file counts as exported.
  if (::fsync((*dir)->get()) != 0) return fail(fmt::format("{}: {}", lossy_utf8(shown_dir.string()), errno_text(errno)));
  return shown_dir / *placed;
}

CoreResult<fs::path> export_entry(qf::blobs::Store& store, const fs::path& folder, const CollectionEntry& entry,
                                  PendingFiles* pending) {
  ExportFolders folders(folder);
  return export_entry(store, folders, entry, pending);
}

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Set when the task that owns it goes (dropped or done): the running export
// job then starts no further file.
struct StopOnDrop {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  StopOnDrop() = default;
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { stopped->store(true); }
};

// The files of an export written and waiting for their sync and names; a job
// that finds the export dropped names them too, as nothing else will.
struct WaitingFiles {
  std::mutex mu;
  PendingFiles files;
};

// The outcome of the batch of names being made, if one is.
qf::runtime::Task<CoreResult<void>> join_naming(std::optional<qf::runtime::JoinHandle<CoreResult<void>>>& naming) {
  if (!naming) co_return CoreResult<void>{};
  auto joining = naming->join();
  auto named = co_await std::move(joining);
  naming.reset();
  if (!named) co_return CoreError("background task failed");
  co_return std::move(*named);
}

// After a failure: the files written so far keep what they are owed.
qf::runtime::Task<void> name_after_failure(std::optional<qf::runtime::JoinHandle<CoreResult<void>>>& naming,
                                           std::shared_ptr<WaitingFiles> waiting) {
  auto joining = join_naming(naming);
  (void)co_await std::move(joining);
  auto placing = qf::runtime::spawn_blocking([waiting] {
    std::lock_guard lock(waiting->mu);
    (void)place_pending(waiting->files);
  });
  (void)co_await placing.join();
}

// Where the final paths of the collection's top-level files go, by entry index.
using PlacedSlots = std::map<std::size_t, std::shared_ptr<fs::path>>;

PlacedSlots top_level_slots(const Collection& entries) {
  PlacedSlots out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = strip_bundle_folder(entries[i].name);
    if (name.find('/') == std::string_view::npos) out.emplace(i, std::make_shared<fs::path>());
  }
  return out;
}

// The names the export gave the collection's top-level files and folders, in
// the collection's order, each once; a file that the last step replaced
// gives way to what replaced it.
std::vector<std::string> saved_names(const Collection& entries, const PlacedSlots& slots, const TopFolders& tops,
                                     const std::vector<Replaced>& replaced) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string name) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto it = slots.find(i); it != slots.end()) {
      if (it->second->empty()) continue;
      auto r = std::find_if(replaced.begin(), replaced.end(), [&](const Replaced& x) { return x.file == *it->second; });
      if (r == replaced.end()) {
        add(it->second->filename().string());
      } else {
        for (const auto& name : r->names) add(name);
      }
    } else {
      const std::string_view full = strip_bundle_folder(entries[i].name);
      if (auto name = tops.placed_name(full.substr(0, full.find('/')))) add(std::move(*name));
    }
  }
  return out;
}

// The file of entry `i`, the last of `files`, reports its final path when it is wanted.
void attach_slot(const PlacedSlots& slots, std::size_t i, PendingFiles& files) {
  if (auto it = slots.find(i); it != slots.end() && !files.files.empty()) files.files.back().placed = it->second;
}

qf::runtime::Task<CoreResult<std::vector<Replaced>>> run_after_export(AfterExport after, fs::path folder,
                                                                      std::shared_ptr<const Collection> entries,
                                                                      std::shared_ptr<const PlacedSlots> slots) {
  if (!after.run) co_return std::vector<Replaced>{};
  std::vector<fs::path> wanted;
  for (const auto& [index, path] : *slots) {
    if (!path->empty() && (!after.wants || after.wants(strip_bundle_folder((*entries)[index].name)))) {
      wanted.push_back(*path);
    }
  }
  auto job = qf::runtime::spawn_blocking(
      [run = std::move(after.run), folder = std::move(folder), wanted = std::move(wanted)] { return run(folder, wanted); });
  auto joined = co_await job.join();
  if (!joined) co_return CoreError("background task failed");
  co_return std::move(*joined);
}

// The sync of the files written ahead, started when the download ended well
// or else now, and how many entries from the first on it covers.
struct EarlySync {
  std::optional<qf::runtime::JoinHandle<bool>> sync;
  std::size_t synced_early = 0;
};

EarlySync start_early_sync(WrittenAhead& ahead) {
  EarlySync out;
  out.sync = std::exchange(ahead.early_sync, std::nullopt);
  out.synced_early = out.sync ? ahead.synced_early : 0;
  if (!out.sync) {
    std::vector<std::shared_ptr<qf::UniqueFd>> folders = folders_of(ahead);
    if (!folders.empty()) {
      out.sync = qf::runtime::spawn_blocking([folders] { return sync_file_systems_of(folders); });
    }
  }
  return out;
}

// The outcome of one job of a round: the files it wrote (or took from those
// written ahead) and waiting for their names, and its first failure.
struct Batch {
  CoreResult<void> outcome;
  PendingFiles pending;
  std::size_t written_here = 0;  // files of `pending` not written ahead
};

// What the jobs of an export share; the blocking jobs own copies of it, so
// that a job still running when the export is dropped finishes on its own.
struct ExportJob {
  std::shared_ptr<qf::blobs::Store> store;
  std::shared_ptr<const Collection> entries;
  std::shared_ptr<WrittenAhead> ahead;
  std::shared_ptr<const PlacedSlots> slots;
  std::shared_ptr<WaitingFiles> waiting;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// Exports the entries from `begin` to `end` (blocking), each into its folder
// under a part name; those written ahead are only taken. Stops at the first
// failure, or before the next file once the export is dropped.
Batch export_batch(const ExportJob& job, ExportFolders& folders, std::size_t begin, std::size_t end) {
  Batch batch;
  folders.start_batch();
  for (std::size_t i = begin; i < end && !job.stopped->load(); ++i) {
    if (all_written_ahead(job.ahead.get(), i, i + 1)) {
      take_written_ahead(*job.ahead, i, batch.pending);
      attach_slot(*job.slots, i, batch.pending);
      continue;
    }
    const std::size_t waiting_before = batch.pending.files.size();
    auto exported = export_entry(*job.store, folders, (*job.entries)[i], &batch.pending);
    if (!exported) {
      batch.outcome = std::move(exported).error();
      break;
    }
    if (batch.pending.files.size() > waiting_before) {
      attach_slot(*job.slots, i, batch.pending);
    } else if (auto it = job.slots->find(i); it != job.slots->end()) {
      *it->second = *exported;
    }
    ++batch.written_here;
  }
  // Nobody waits for this batch any more: its files and those before it get
  // their names here.
  if (job.stopped->load()) {
    std::lock_guard lock(job.waiting->mu);
    append_pending(job.waiting->files, std::move(batch.pending));
    (void)place_pending(job.waiting->files);
  }
  return batch;
}

// How many of the first pending files the early sync covered and that may
// get their names first: those of the first entries, in the entries' order.
std::size_t synced_head(const PendingFiles& pending, const Collection& entries, std::size_t synced_early) {
  const std::size_t most = std::min(synced_early, pending.files.size());
  std::size_t head = 0;
  while (head < most && pending.files[head].entry_name == entries[head].name) ++head;
  return head;
}

// Names every file of `ahead` at once by one rename of its staging folder,
// else moves them to their folders to be named as the others are (see
// place_staged). Answers whether the rename named them all.
qf::runtime::Task<CoreResult<bool>> place_staged_ahead(
    std::shared_ptr<WrittenAhead> ahead, std::size_t entries,
    std::optional<qf::runtime::JoinHandle<CoreResult<void>>> staged_sync,
    std::optional<qf::runtime::JoinHandle<bool>>& early_sync) {
  const bool whole = all_written_ahead(ahead.get(), 0, entries);
  // A sync that failed is made again by the placing, which fails as a
  // sync there would have.
  bool synced = false;
  if (staged_sync) {
    auto joining = staged_sync->join();
    auto outcome = co_await std::move(joining);
    synced = outcome && *outcome;
  }
  auto placing = qf::runtime::spawn_blocking([ahead, whole, synced] { return place_staged(*ahead, whole, synced); });
  auto placed = co_await placing.join();
  if (early_sync) {
    auto joining = early_sync->join();
    (void)co_await std::move(joining);
    early_sync.reset();
  }
  if (!placed) co_return CoreError("background task failed");
  co_return std::move(*placed);
}

// Writes every entry of `job` into `folder` and names the files, in rounds:
// a few jobs at once, each a batch of consecutive entries with folders of
// its own (creating files is most of the cost of many small ones, and the
// file system creates them in several folders at once). The files wait for
// their sync and names in entry order; the first failure (in entry order)
// ends the export, after the files already written have their names.
qf::runtime::Task<CoreResult<void>> write_and_name(ExportJob job, fs::path folder, EarlySync early,
                                                   std::shared_ptr<TopFolders> tops) {
  const Collection& entries = *job.entries;
  WrittenAhead* const ahead = job.ahead.get();
  const std::size_t lanes = export_lanes();
  std::vector<std::shared_ptr<ExportFolders>> lane_folders;
  for (std::size_t i = 0; i < lanes; ++i) lane_folders.push_back(std::make_shared<ExportFolders>(folder, tops));
  PendingFiles& pending = job.waiting->files;
  std::optional<qf::runtime::JoinHandle<CoreResult<void>>> naming;
  // Files written ahead are all synced and named at the end, together: cutting
  // them into batches would only add syncs, as none of them is still to write.
  std::size_t written_since_cut = 0;
  bool cut = false;
  for (std::size_t first = 0; first < entries.size(); first += kExportBatch * lanes) {
    const std::size_t round_end = std::min(entries.size(), first + kExportBatch * lanes);
    if (all_written_ahead(ahead, first, round_end)) {
      // Nothing left to write in these: they join the files waiting for
      // their names here, with no job to wait for.
      std::lock_guard lock(job.waiting->mu);
      if (first == 0) pending.files.reserve(entries.size());
      for (std::size_t i = first; i < round_end; ++i) {
        take_written_ahead(*ahead, i, pending);
        attach_slot(*job.slots, i, pending);
      }
      continue;
    }
    std::vector<qf::runtime::JoinHandle<Batch>> jobs;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      const std::size_t begin = first + lane * kExportBatch;
      if (begin >= entries.size()) break;
      const std::size_t end = std::min(entries.size(), begin + kExportBatch);
      jobs.push_back(qf::runtime::spawn_blocking(
          [job, folders = lane_folders[lane], begin, end] { return export_batch(job, *folders, begin, end); }));
    }
    std::optional<CoreError> failure;
    bool lost = false;
    for (auto& running : jobs) {
      auto joining = running.join();
      auto done = co_await std::move(joining);
      if (!done) {
        lost = true;
        continue;
      }
      std::lock_guard lock(job.waiting->mu);
      written_since_cut += done->written_here;
      append_pending(pending, std::move(done->pending));
      if (!done->outcome && !failure) failure = std::move(done->outcome).error();
    }
    if (lost && !failure) failure = CoreError("background task failed");
    if (failure) {
      auto naming_rest = name_after_failure(naming, job.waiting);
      co_await std::move(naming_rest);
      co_return std::move(*failure);
    }
    if (cut_pending(written_since_cut, pending.folders.size())) {
      written_since_cut = 0;
      // The files waiting so far are synced and named while the next ones are
      // written; one such batch at a time.
      auto joining = join_naming(naming);
      auto named = co_await std::move(joining);
      if (!named) {
        auto naming_rest = name_after_failure(naming, job.waiting);
        co_await std::move(naming_rest);
        co_return std::move(named).error();
      }
      auto batch = std::make_shared<PendingFiles>(std::exchange(pending, {}));
      naming = qf::runtime::spawn_blocking([batch] { return place_pending(*batch); });
      cut = true;
    }
  }
  auto joining = join_naming(naming);
  if (auto named = co_await std::move(joining); !named) {
    auto naming_rest = name_after_failure(naming, job.waiting);
    co_await std::move(naming_rest);
    co_return std::move(named).error();
  }
  // The files of the first entries, when the early sync covered them, may
  // get their names first, in the entries' order.
  const std::size_t head = cut ? 0 : synced_head(pending, entries, early.synced_early);
  // Completion is reported only once every exported file is on disk under its name.
  auto last = std::make_shared<PendingFiles>(std::move(pending));
  auto finishing = place_pending_in_lanes(last, lanes, std::move(early.sync), head);
  auto finished = co_await std::move(finishing);
  co_return std::move(finished);
}

}  // namespace

qf::runtime::Task<CoreResult<ExportedCollection>> export_collection(std::shared_ptr<qf::blobs::Store> store,
                                                         ContentHash hash, std::optional<fs::path> output_folder,
                                                         EventSinkPtr sink, std::shared_ptr<WrittenAhead> ahead,
                                                         AfterExport after) {
  // The files written ahead are on their way to the disk, or start now,
  // while the names are announced and the rest is written: the sync before
  // the naming then finds little left to wait for. (That sync alone makes
  // them durable; this one only starts early, and its outcome does not count.)
  EarlySync early = ahead ? start_early_sync(*ahead) : EarlySync{};
  // The blocking jobs own copies of what they use: when this task is dropped
  // a running job finishes on its own. The writing ahead may have loaded
  // the collection already, and checked its names.
  std::shared_ptr<const Collection> entries = ahead ? ahead->entries : nullptr;
  const bool names_checked = entries != nullptr;
  if (!entries) {
    auto load = qf::runtime::spawn_blocking([store, hash] { return load_collection(*store, hash); });
    auto loaded = co_await load.join();
    if (!loaded) co_return CoreError("background task failed");
    if (!*loaded) co_return std::move(*loaded).error();
    entries = std::make_shared<const Collection>(std::move(**loaded));
  }
  const auto slots = std::make_shared<const PlacedSlots>(top_level_slots(*entries));
  // Folders at the top arrive whole, each through a staging folder of its own.
  const std::shared_ptr<TopFolders> tops = ahead && ahead->tops ? ahead->tops : std::make_shared<TopFolders>();

  // Files all written into a staging folder start their last sync before
  // the names are announced: nothing is named by it, and it is most of
  // what is left.
  std::optional<qf::runtime::JoinHandle<CoreResult<void>>> staged_sync;
  if (ahead && ahead->entries == entries && staged_whole(*ahead, entries->size())) {
    staged_sync = qf::runtime::spawn_blocking([ahead] { return sync_staged(*ahead); });
  }

  if (!entries->empty()) {
    const bool made = ahead && ahead->names_payload;
    emit_receive_file_names(sink, made ? std::move(*ahead->names_payload) : file_names_payload(*entries));
  }

  // A name that cannot be written stops the receive before any file is.
  if (!names_checked) {
    for (const auto& entry : *entries) QF_CO_TRY(check_entry_name(entry.name));
  }

  const fs::path folder = choose_export_folder(output_folder);
  // Files written into a staging folder get their names by one rename of
  // it, or else move to their folders to be named as the others are.
  bool named = false;
  if (ahead && ahead->staging && ahead->entries == entries) {
    auto placing = place_staged_ahead(ahead, entries->size(), std::move(staged_sync), early.sync);
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::move(placed).error();
    named = *placed;
  }
  if (!named) {
    const StopOnDrop stop;
    auto writing = write_and_name(
        ExportJob{store, entries, ahead, slots, std::make_shared<WaitingFiles>(), stop.stopped}, folder,
        std::move(early), tops);
    if (auto written = co_await std::move(writing); !written) co_return std::move(written).error();
  }
  if (!entries->empty()) {
    auto placing = qf::runtime::spawn_blocking(
        [tops, last = entries->back().name] { return tops->place(last); });
    auto placed = co_await placing.join();
    if (!placed) co_return CoreError("background task failed");
    if (!*placed) co_return std::move(*placed).error();
  }
  auto running = run_after_export(std::move(after), folder, entries, slots);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::move(ran).error();
  emit_receive_event(sink, kReceiveCompleted);
  co_return ExportedCollection{folder, saved_names(*entries, *slots, *tops, *ran)};
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
