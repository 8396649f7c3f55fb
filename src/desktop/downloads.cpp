/*
 * Reserves a place for a download by creating an empty file and answering its path. The suggestion
 * is first cut down to a plain file name, then numbered candidates are tried until one can be
 * created.
 */
#include "src/desktop/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_names.hpp"

namespace quillferry_lib::desktop {

namespace {

// Enough for any folder a person keeps; beyond it the folder is not usable.
constexpr std::uint64_t kMaxCollisions = 10'000;

std::string download_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of('/');
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  // "a/b.png" gives "b.png", while "a/" leaves nothing and becomes "download". A NUL would cut the
  // name short in the C call below.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return "download";
  return name;
}

}  // namespace

qf::Result<std::string> reserve_download(const std::filesystem::path& folder, std::string_view suggested_name) {
  namespace core = quillferry_core::core;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return qf::Error("cannot create the folder " + folder.string() + ": " + core::error_text(ec));
  const std::string name = download_name(suggested_name);
  for (std::uint64_t n = 0; n <= kMaxCollisions; ++n) {
    const std::filesystem::path candidate = folder / (n == 0 ? name : core::collision_name(name, n));
    // O_EXCL makes the check and the creation one step, so two callers cannot both get one name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate.string();
    }
    // Another number helps only against a taken name; other errors end the search.
    if (errno != EEXIST) return qf::Error("cannot save " + candidate.string() + ": " + core::errno_text(errno));
  }
  return qf::Error("no free name for " + name + " in " + folder.string());
}

}  // namespace quillferry_lib::desktop
