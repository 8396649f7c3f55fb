#include "platform/blobs/folder_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qf::blobs {
namespace fs = std::filesystem;

Result<FolderClaim> claim_store_folder(const fs::path& dir) {
  // A sweep that holds the exclusive lock removes the folder before it lets
  // go; a few rounds cover sweeps of several starting processes.
  for (int round = 0; round < 8; ++round) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error(dir.string() + ": " + ec.message());
    // A store's folder is its user's alone.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(dir.string() + ": " + std::strerror(errno));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Error(dir.string() + ": " + std::strerror(errno));
    }
    FolderClaim claim(fd);
    if (retry_eintr([fd] { return ::flock(fd, LOCK_SH); }) != 0) {
      return Error(dir.string() + ": " + std::strerror(errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(dir.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return claim;
    }
  }
  return Error(dir.string() + ": the folder keeps being removed");
}

std::optional<FolderClaim> claim_for_removal(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FolderClaim claim(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return claim;
}

}  // namespace qf::blobs
