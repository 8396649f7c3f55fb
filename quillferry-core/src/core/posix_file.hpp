#pragma once
// One sync for a whole folder's file system, shared by the export of received
// files and its callers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/runtime/fd.hpp"

namespace quillferry_core::core {

// Puts everything written below `folder` on disk, with one sync of its file
// system where the system offers that (else of all of them); answers 0 or the errno.
inline int sync_file_system(const std::filesystem::path& folder) {
#ifdef __linux__
  qf::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return ::syncfs(dir.get()) == 0 ? 0 : errno;
#else
  (void)folder;
  ::sync();
  return 0;
#endif
}

}  // namespace quillferry_core::core
