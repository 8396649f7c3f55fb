#pragma once
// Who uses a store folder. Every open store holds a shared lock (flock) on its
// folder for as long as it lives, so a program that clears away leftover
// store folders can tell a folder in use by a running process, its own or
// another, from one that an ended process left behind: it takes the exclusive
// lock without waiting and leaves the folder alone when that fails. The lock
// goes with the process, however the process ends.

#include <filesystem>
#include <optional>

#include "platform/runtime/fd.hpp"
#include "platform/runtime/result.hpp"

namespace qf::blobs {

class FolderClaim {
 public:
  FolderClaim() = default;
  explicit FolderClaim(int fd) : fd_(fd) {}

  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // the lock goes when it is closed
};

// Creates `dir` when missing and holds the shared lock on it. Should the
// folder be removed by a sweep while the lock is awaited, it is made again.
Result<FolderClaim> claim_store_folder(const std::filesystem::path& dir);

// The exclusive lock on the folder `dir` (never following a link), taken
// without waiting: none when a live store holds it or the folder cannot be
// opened. Hold it while removing the folder.
std::optional<FolderClaim> claim_for_removal(const std::filesystem::path& dir);

}  // namespace qf::blobs
