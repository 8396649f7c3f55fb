#include "core/work_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "platform/runtime/fd.hpp"

namespace quillferry_core::core {

namespace fs = std::filesystem;

namespace {

bool private_stat(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes `path` 0700 when it is a private folder of ours that others may
// still read or enter; answers whether it is private (and now 0700).
bool claim_private(const fs::path& path) {
  qf::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !private_stat(st)) return false;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return false;
  return true;
}

std::mutex fresh_mu;
// The fresh folder made in a temporary directory whose own work folder
// could not be used, by that directory.
std::map<fs::path, fs::path>& fresh_folders() {
  static std::map<fs::path, fs::path> all;
  return all;
}

}  // namespace

bool is_private_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && private_stat(st);
}

std::string work_folder_name() { return fmt::format("{}{}", WORK_FOLDER_PREFIX, ::geteuid()); }

CoreResult<fs::path> work_folder_in(const fs::path& temp) {
  const fs::path own = temp / work_folder_name();
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return CoreError(fmt::format("{}: {}", own.string(), errno_text(errno)));
  }
  if (claim_private(own)) return own;

  std::lock_guard lock(fresh_mu);
  auto& fresh = fresh_folders();
  if (auto it = fresh.find(temp); it != fresh.end() && claim_private(it->second)) return it->second;
  std::string pattern = (temp / (work_folder_name() + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return CoreError(fmt::format("{}: {}", pattern, errno_text(errno)));
  }
  fresh[temp] = pattern;
  return fs::path(pattern);
}

CoreResult<fs::path> work_folder() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return CoreError(ec.message());
  return work_folder_in(temp);
}

}  // namespace quillferry_core::core
