/*
 * Finds one archive in a folder, unpacks it in place and removes it. The coroutine hands this
 * synchronous work to a blocking thread and awaits it, and turns either kind of failure into a
 * single warning. The work itself goes in a fixed order: list the folder, open the archive, unpack
 * through the open descriptor, unlink the path last. An error at one step returns before the next.
 */
#include "src/api/decompress.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/api/compress.hpp"
#include "core/text.hpp"
#include "src/api/file_names.hpp"
#include "platform/runtime/fd.hpp"
#include "src/media/media.hpp"

namespace quillferry_lib::api {

namespace fs = std::filesystem;
using quillferry_core::core::lossy_utf8;

namespace {

constexpr const char* kTarget = "quillferry_lib::api";

bool is_archive_name(std::string_view name) {
  // The name must be at least as long as both parts together, so that the same bytes can't count
  // towards the prefix and the suffix at once.
  return name.size() >= COMPRESSED_PREFIX.size() + COMPRESSED_SUFFIX.size() &&
         name.starts_with(COMPRESSED_PREFIX) && name.ends_with(COMPRESSED_SUFFIX) &&
         quillferry_core::core::is_valid_utf8(name);
}

// The first archive in the folder's listing order, if any.
qf::Result<std::optional<fs::path>> find_archive(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return qf::Error("Failed to read output dir: " + errno_text(errno));
  // Closes the listing on both ways out, including the return from inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* ent = ::readdir(d)) {
    if (is_archive_name(ent->d_name)) return std::optional<fs::path>(dir / ent->d_name);
  }
  return std::optional<fs::path>();
}

}  // namespace

qf::Result<void> auto_decompress_received(const fs::path& output_dir) {
  auto found = find_archive(output_dir);
  QF_TRY(found);
  if (!found->has_value()) return {};
  const fs::path archive = **found;

  QF_INFO(kTarget, "decompressing received archive", qf::log::kv("archive", archive.string()),
          qf::log::kv("dest", output_dir.string()));

  qf::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  // Opening a folder read-only succeeds, so one that bears an archive's name has to be turned away
  // here.
  if (S_ISDIR(st.st_mode)) return qf::Error("Failed to open archive: " + errno_text(EISDIR));

  QF_TRY(media::unpack_archive(file.get(), output_dir, [](const std::string& entry) {
    QF_WARN(kTarget, "skipped archive entry", qf::log::kv("entry", entry));
  }));
  file.reset();

  // Reached only after the unpacking succeeded; if the unlink fails, the extracted files stay
  // beside the archive.
  if (::unlink(archive.c_str()) != 0) {
    return qf::Error("Failed to delete archive after decompression: " + errno_text(errno));
  }
  QF_INFO(kTarget, "archive decompressed and removed", qf::log::kv("archive", archive.string()));
  return {};
}

qf::runtime::Task<void> decompress_after_receive(fs::path output_dir) {
  // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = qf::runtime::spawn_blocking([output_dir] { return auto_decompress_received(output_dir); });
  auto joined = co_await job.join();
  std::string failure;
  // Two layers can fail: the outer result when the job could not be joined, the inner one when the
  // unpacking itself returned an error.
  if (!joined) {
    failure = "Decompression task error: " + joined.error().description;
  } else if (!*joined) {
    failure = joined->error().message();
  }
  if (!failure.empty()) QF_WARN(kTarget, "Auto-decompression failed (archive kept): " + failure);
}

}  // namespace quillferry_lib::api
