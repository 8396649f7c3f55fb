#include "core/inbound/durability.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/inbound/export_naming.hpp"
#include "core/inbound/part_files.hpp"
#include "core/text.hpp"

namespace quillferry_core::core::inbound {

void append_pending(PendingFiles& into, PendingFiles&& from) {
  if (into.files.empty()) {
    into = std::move(from);
    return;
  }
  into.files.insert(into.files.end(), std::make_move_iterator(from.files.begin()),
                    std::make_move_iterator(from.files.end()));
  into.folders.insert(from.folders.begin(), from.folders.end());
  from = {};
}

CoreResult<std::vector<int>> one_folder_per_file_system(const PendingFiles& pending) {
  std::vector<int> out;
  std::set<dev_t> seen;
  for (const qf::UniqueFd* dir : pending.folders) {
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return CoreError(qf::errno_kind(errno), errno_text(errno));
    if (seen.insert(st.st_dev).second) out.push_back(dir->get());
  }
  return out;
}

void drop_parts(const std::vector<PendingFile>& files, std::size_t from) {
  for (std::size_t i = from; i < files.size(); ++i) (void)::unlinkat(files[i].dir->get(), files[i].part.c_str(), 0);
}

CoreResult<void> sync_data(const std::vector<int>& file_systems, const std::string& name) {
  for (const int dir : file_systems) {
    if (::syncfs(dir) != 0) {
      const int err = errno;
      const qf::ErrorKind kind = qf::errno_kind(err);
      return CoreError(kind, fmt::format("error exporting {}: {}", name, disk_text(errno_text(err), kind)));
    }
  }
  return {};
}

bool sync_file_systems_of(const std::vector<std::shared_ptr<qf::UniqueFd>>& folders) {
  std::set<dev_t> seen;
  bool synced = true;
  for (const auto& dir : folders) {
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) {
      synced = false;
    } else if (seen.insert(st.st_dev).second && ::syncfs(dir->get()) != 0) {
      synced = false;
    }
  }
  return synced;
}

namespace {

// The first step of naming: the pending files' bytes on disk, by one sync of
// each file system they lie on. On a failure every part is removed.
CoreResult<std::vector<int>> sync_pending(PendingFiles& pending) {
  auto file_systems = one_folder_per_file_system(pending);
  if (!file_systems) {
    const std::string name = pending.files.front().entry_name;
    drop_parts(pending.files, 0);
    pending = {};
    return CoreError(file_systems.error().kind(),
                     fmt::format("error exporting {}: {}", name, file_systems.error().message()));
  }
  if (auto synced = sync_data(*file_systems, pending.files.front().entry_name); !synced) {
    drop_parts(pending.files, 0);
    pending = {};
    return std::move(synced).error();
  }
  return file_systems;
}

// Names `files` in their order; from the first that fails on, the parts are
// removed. Answers the index of that one with its error.
std::optional<std::pair<std::size_t, CoreError>> name_parts(const std::vector<PendingFile>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PendingFile& f = files[i];
    auto placed = place_part(f.dir->get(), f.part, f.leaf);
    if (!placed) {
      CoreError e(placed.error().kind(), fmt::format("error exporting {}: {}: {}", f.entry_name,
                                                     lossy_utf8(f.shown.string()), placed.error().message()));
      drop_parts(files, i);
      return std::pair{i, std::move(e)};
    }
    if (f.placed) *f.placed = f.shown.parent_path() / *placed;
  }
  return std::nullopt;
}

// The last step: the names too are on disk before the files count as
// exported. A second sync of each file system, rather than a sync of each
// folder: every folder sync flushes the disk's cache on its own (100 folders
// took 0.23-0.52 s here, against 0.01-0.02 s for one sync of the file
// system), while the data synced just before leaves that sync little to write.
CoreResult<void> sync_names(const std::vector<int>& file_systems, const std::string& last_name) {
  for (const int dir : file_systems) {
    if (::syncfs(dir) != 0) {
      const int err = errno;
      return CoreError(qf::errno_kind(err), fmt::format("error exporting {}: {}", last_name, errno_text(err)));
    }
  }
  return {};
}

}  // namespace
CoreResult<void> place_pending(PendingFiles& pending) {
  if (pending.files.empty()) return {};
  auto file_systems = sync_pending(pending);
  if (!file_systems) return std::move(file_systems).error();
  if (auto failed = name_parts(pending.files)) {
    pending = {};
    return std::move(failed->second);
  }
  // The folders stay open until their names are synced.
  auto named = sync_names(*file_systems, pending.files.back().entry_name);
  pending = {};
  return named;
}

namespace {

// The pending files split by folder into groups as lanes_by_folder puts
// them, each group also keeping the files' places in `files`.
struct NamingGroup {
  std::vector<PendingFile> files;
  std::vector<std::size_t> places;
};
std::vector<NamingGroup> split_by_folder(std::vector<PendingFile>&& files, std::size_t lanes) {
  std::vector<const qf::UniqueFd*> folder_of;
  folder_of.reserve(files.size());
  for (const auto& f : files) folder_of.push_back(f.dir.get());
  std::vector<NamingGroup> out;
  for (auto& places : lanes_by_folder(folder_of, lanes)) {
    NamingGroup group;
    group.files.reserve(places.size());
    for (const std::size_t i : places) group.files.push_back(std::move(files[i]));
    group.places = std::move(places);
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

// g++ 12 at -O2 inlines asio's coroutine frame allocation and then flags its
// matching sized delete as mismatched (a known false positive of that
// compiler); the frames are allocated and freed by asio's own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Files being named in several folders at once, each group keeping its
// files' places in the pending order (from `offset` on).
struct Naming {
  std::shared_ptr<std::vector<NamingGroup>> groups;
  std::size_t offset = 0;
  std::vector<qf::runtime::JoinHandle<std::optional<std::pair<std::size_t, CoreError>>>> jobs;
};

Naming start_naming(std::vector<PendingFile>&& files, std::size_t offset, std::size_t lanes) {
  Naming n;
  n.groups = std::make_shared<std::vector<NamingGroup>>(split_by_folder(std::move(files), lanes));
  n.offset = offset;
  for (std::size_t g = 0; g < n.groups->size(); ++g) {
    n.jobs.push_back(qf::runtime::spawn_blocking([groups = n.groups, g] { return name_parts((*groups)[g].files); }));
  }
  return n;
}

// The first failure of a naming in the pending order, and whether a job was lost.
struct NamingOutcome {
  std::optional<CoreError> failure;
  std::size_t failed_at = 0;
  bool lost = false;
};

qf::runtime::Task<void> join_names(Naming& n, NamingOutcome& outcome) {
  for (std::size_t g = 0; g < n.jobs.size(); ++g) {
    auto joining = n.jobs[g].join();
    auto done = co_await std::move(joining);
    if (!done) {
      outcome.lost = true;
      continue;
    }
    if (!*done) continue;
    const std::size_t place = n.offset + (*n.groups)[g].places[(*done)->first];
    if (!outcome.failure || place < outcome.failed_at) {
      outcome.failure = std::move((*done)->second);
      outcome.failed_at = place;
    }
  }
}

}  // namespace

qf::runtime::Task<CoreResult<void>> place_pending_in_lanes(std::shared_ptr<PendingFiles> pending, std::size_t lanes,
                                                           std::optional<qf::runtime::JoinHandle<bool>> early_sync,
                                                           std::size_t synced_head) {
  constexpr std::size_t kNameInLanesMin = 512;  // fewer are named faster by one job
  const bool in_lanes = pending->files.size() >= kNameInLanesMin && lanes >= 2;
  std::optional<CoreResult<std::vector<int>>> file_systems;
  if (in_lanes) {
    file_systems.emplace(one_folder_per_file_system(*pending));
    if (!*file_systems) file_systems.reset();  // met again by place_pending, which says so
  }
  if (!file_systems) {
    if (early_sync) {
      auto joining = early_sync->join();
      (void)co_await std::move(joining);
    }
    auto placing = qf::runtime::spawn_blocking([pending] { return place_pending(*pending); });
    auto placed = co_await placing.join();
    if (!placed) co_return CoreError("background task failed");
    co_return std::move(*placed);
  }
  // Every file is written: one sync now brings all of them to the disk,
  // the files synced early with it, which it finds already written or on
  // their way.
  // The job holds the folders open itself: a dropped export frees the files.
  std::vector<std::shared_ptr<qf::UniqueFd>> held;
  for (const auto& f : pending->files) {
    if (held.empty() || held.back() != f.dir) held.push_back(f.dir);
  }
  auto syncing = qf::runtime::spawn_blocking(
      [systems = **file_systems, held = std::move(held), first = pending->files.front().entry_name] {
        return sync_data(systems, first);
      });
  bool early_synced = false;
  if (early_sync) {
    auto joining = early_sync->join();
    auto synced = co_await std::move(joining);
    early_synced = synced && *synced;
  }
  NamingOutcome outcome;
  const std::string last = pending->files.back().entry_name;
  // The folders stay open until the names are synced.
  std::vector<std::shared_ptr<std::vector<NamingGroup>>> named_groups;
  synced_head = early_synced ? std::min(synced_head, pending->files.size()) : 0;
  std::optional<Naming> head;
  if (synced_head > 0) {
    auto files = pending->files.begin();
    std::vector<PendingFile> first(std::make_move_iterator(files),
                                   std::make_move_iterator(files + static_cast<std::ptrdiff_t>(synced_head)));
    pending->files.erase(files, files + static_cast<std::ptrdiff_t>(synced_head));
    head.emplace(start_naming(std::move(first), 0, lanes));
  }
  auto joining_sync = syncing.join();
  auto synced = co_await std::move(joining_sync);
  if (head) {
    auto joining = join_names(*head, outcome);
    co_await std::move(joining);
    named_groups.push_back(head->groups);
  }
  if (!synced) {
    outcome.lost = true;
  } else if (!*synced && !outcome.failure) {
    outcome.failure = std::move(*synced).error();
  }
  if (!pending->files.empty()) {
    if (outcome.failure || outcome.lost) {
      // They were not synced, or a file before them failed: never named.
      drop_parts(pending->files, 0);
    } else {
      Naming rest = start_naming(std::move(pending->files), synced_head, lanes);
      auto joining = join_names(rest, outcome);
      co_await std::move(joining);
      named_groups.push_back(rest.groups);
    }
  }
  auto naming = qf::runtime::spawn_blocking(
      [systems = **file_systems, last, named_groups, pending] { return sync_names(systems, last); });
  auto named = co_await naming.join();
  pending->files.clear();
  pending->folders.clear();
  if (outcome.failure) co_return std::move(*outcome.failure);
  if (outcome.lost) co_return CoreError("background task failed");
  if (!named) co_return CoreError("background task failed");
  co_return std::move(*named);
}
#pragma GCC diagnostic pop

}  // namespace quillferry_core::core::inbound
