/*
 * Packs a file or folder into an archive in the temporary directory. plan_compression runs first:
 * it checks the path, claims an archive name by creating the file, adds up the content size and
 * announces it. The packing job then runs on the blocking pool with that plan. Only after it
 * succeeds is the content size stored in a process-wide list guarded by a mutex, where
 * packed_content_size looks it up by archive path.
 */
#include "src/media/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"
#include "core/outbound/walk.hpp"
#include "core/text.hpp"
#include "src/media/path_names.hpp"
#include "platform/runtime/fd.hpp"
#include "src/media/pack_walk.hpp"
#include "src/media/media.hpp"

namespace quillferry_lib::media {

namespace fs = std::filesystem;
using quillferry_core::core::lossy_utf8;
using namespace packing;

std::string compressed_archive_name(const fs::path& path, std::uint64_t millis) {
  std::string name = lossy_utf8(last_component(path).value_or(""));
  // "my photos" with millis 5 gives ".quillferry-compressed-my_photos_5.tar.zst".
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == ' ' || c == '/' || c == '\\'; }, '_');
  return fmt::format("{}{}_{}{}", COMPRESSED_PREFIX, name, millis, COMPRESSED_SUFFIX);
}

std::uint64_t compression_total(const fs::path& path) {
  std::error_code ec;
  if (!is_folder(path)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  }
  std::uint64_t total = 0;
  walk_folder(path, [&](const PackItem& item) {
    total = saturating_add(total, item.size);
    return true;
  });
  return total;
}

qf::Result<void> write_compressed_archive(const qf::shell::ApplicationHandlePtr& handle,
                                          const fs::path& input, const fs::path& archive,
                                          std::uint64_t total) {
  return media::pack_archive(handle, input, archive, total);
}

qf::Result<CompressionPlan> plan_compression(const qf::shell::ApplicationHandlePtr& handle,
                                             const std::string& path) {
  const fs::path input(path);
  std::error_code ec;
  (void)fs::status(input, ec);
  if (ec) return qf::Error("Path does not exist: " + path);

  // Two compressions of equally named items in the same millisecond would
  // share a name; the later one takes the next free millisecond instead of
  // truncating the other's archive.
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return qf::Error("Failed to create archive: " + error_text(ec));
  CompressionPlan plan{input, {}, 0};
  for (std::uint64_t millis = unix_millis_now();; ++millis) {
    plan.archive = dir / compressed_archive_name(input, millis);
    // O_EXCL makes the test for a free name and its claim one step. The empty file stays behind as
    // the claim until the job writes the archive to the same path.
    const int fd = ::open(plan.archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Any other failure is reported by the job when it creates the archive.
    if (errno != EEXIST) break;
  }

  plan.total = compression_total(input);
  emit_quietly(handle, COMPRESS_STARTED_EVENT, std::to_string(plan.total));
  return plan;
}

namespace {

constexpr std::size_t kRememberedArchives = 64;

struct PackedSizes {
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::uint64_t>> latest;  // oldest first
};

PackedSizes& packed_sizes() {
  // Built on first use, which the language makes thread-safe; the mutex guards the list after
  // that.
  static PackedSizes sizes;
  return sizes;
}

void remember_packed_size(const fs::path& archive, std::uint64_t total) {
  PackedSizes& sizes = packed_sizes();
  std::lock_guard lock(sizes.mutex);
  // Drops the oldest entry once 64 are held, so the list stays bounded in a long-running process;
  // the size of a dropped archive is no longer known.
  if (sizes.latest.size() == kRememberedArchives) sizes.latest.erase(sizes.latest.begin());
  sizes.latest.emplace_back(archive.lexically_normal(), total);
}

}  // namespace

std::optional<std::uint64_t> packed_content_size(const fs::path& archive) {
  // Both sides are normalised as text, so "/tmp/./a" matches "/tmp/a"; links are not resolved.
  const fs::path wanted = archive.lexically_normal();
  PackedSizes& sizes = packed_sizes();
  std::lock_guard lock(sizes.mutex);
  // Searches newest first: if an archive path was stored twice, the later size counts.
  for (auto it = sizes.latest.rbegin(); it != sizes.latest.rend(); ++it) {
    if (it->first == wanted) return it->second;
  }
  return std::nullopt;
}

qf::runtime::Task<qf::Result<std::string>> compress_for_transfer(
    qf::shell::ApplicationHandlePtr handle, std::string path) {
  auto planned = plan_compression(handle, path);
  if (!planned) co_return planned.error();
  const CompressionPlan plan = *planned;
  // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = qf::runtime::spawn_blocking([handle, plan] {
    return write_compressed_archive(handle, plan.input, plan.archive, plan.total);
  });
  auto joined = co_await job.join();
  // Failure has two layers: join reports on the task itself, the inner result on the packing.
  if (!joined) co_return qf::Error("Compression task error: " + joined.error().description);
  if (!joined->ok()) co_return joined->error();
  // Stored before the done event goes out, so a listener that reacts to it already finds the size.
  remember_packed_size(plan.archive, plan.total);
  emit_quietly(handle, COMPRESS_DONE_EVENT, nullptr);
  co_return quillferry_core::core::outbound::path_text(plan.archive);
}

}  // namespace quillferry_lib::media
