/*
 * Turns a received archive into ordinary files and folders in the output folder. The archive and
 * the folder are opened first and the byte limit is settled; the contents then go into a freshly
 * named staging folder, and its top-level entries are moved out one at a time. Creating the
 * staging folder, the moves and the clean-up work relative to one directory descriptor, so they
 * refer to the same directory. The archive is deleted last, once the moves have succeeded.
 */
#include "src/media/decompress.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "src/media/compress.hpp"
#include "core/inbound/export_folders.hpp"
#include "core/inbound/part_files.hpp"
#include "core/text.hpp"
#include "src/media/path_names.hpp"
#include "platform/runtime/fd.hpp"
#include "src/media/media.hpp"

namespace quillferry_lib::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quillferry_lib::api";

}  // namespace

bool is_received_archive_name(std::string_view name) {
  // Room for both parts is demanded, so the two matches below cannot count the same characters
  // twice.
  return name.size() >= COMPRESSED_PREFIX.size() + COMPRESSED_SUFFIX.size() &&
         name.starts_with(COMPRESSED_PREFIX) && name.ends_with(COMPRESSED_SUFFIX) &&
         quillferry_core::core::is_valid_utf8(name);
}

qf::Result<std::vector<std::string>> unpack_received_archive(const fs::path& archive, const fs::path& output_dir,
                                                             std::optional<std::uint64_t> max_bytes) {
  namespace inbound = quillferry_core::core::inbound;
  QF_INFO(kTarget, "decompressing received archive", qf::log::kv("archive", archive.string()),
          qf::log::kv("dest", output_dir.string()));

  // O_NOFOLLOW refuses a symbolic link as the last path component, and the checks below ask this
  // descriptor instead of looking the path up again.
  qf::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  // A directory can be opened read-only without an error, so it is turned away here.
  if (S_ISDIR(st.st_mode)) return qf::Error("Failed to open archive: " + errno_text(EISDIR));

  qf::UniqueFd out(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.valid()) return qf::Error("Failed to unpack archive: " + errno_text(errno));
  if (!max_bytes) {
    struct statvfs disk {};
    if (::fstatvfs(out.get(), &disk) != 0) return qf::Error("Failed to unpack archive: " + errno_text(errno));
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    // With 1 GiB free the limit becomes 768 MiB; with 256 MiB or less it is 0, where the unsigned
    // subtraction could wrap round to a huge limit.
    max_bytes = free > UNPACK_FREE_MARGIN ? free - UNPACK_FREE_MARGIN : 0;
  }
  // Into a staging folder of its own: a failure leaves nothing behind, and
  // nothing is mixed into what the folder holds.
  const std::string staging = inbound::part_name();
  if (::mkdirat(out.get(), staging.c_str(), 0700) != 0) {
    return qf::Error("Failed to unpack archive: " + errno_text(errno));
  }
  // A skipped entry is logged and does not fail the unpacking. Its name comes from the sender, so
  // it is escaped before it reaches the log.
  auto unpacked = media::unpack_archive(file.get(), output_dir / staging, [](const std::string& entry) {
    QF_WARN(kTarget, "skipped archive entry", qf::log::kv("entry", quillferry_core::core::escape_peer_text(entry)));
  }, *max_bytes);
  file.reset();
  if (!unpacked) {
    inbound::remove_tree(out.get(), staging);
    return std::move(unpacked).error();
  }
  // Its top level, in name order, each moved out whole.
  std::vector<std::string> names;
  {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(output_dir / staging, ec)) names.push_back(e.path().filename().string());
    if (ec) {
      inbound::remove_tree(out.get(), staging);
      return qf::Error("Failed to unpack archive: " + errno_text(ec.value()));
    }
  }
  // Directory iteration has no defined order; sorting fixes the order of the moves and of the
  // returned names.
  std::sort(names.begin(), names.end());
  qf::UniqueFd from(::openat(out.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> placed;
  for (const auto& name : names) {
    auto moved = from.valid() ? inbound::move_no_replace(from.get(), name, out.get(), name)
                              : qf::Result<std::string, int>(errno);
    if (!moved) {
      inbound::remove_tree(out.get(), staging);
      return qf::Error(fmt::format("Failed to unpack archive: {}: {}", quillferry_core::core::lossy_utf8(name),
                                   errno_text(moved.error())));
    }
    placed.push_back(std::move(*moved));
  }
  from.reset();
  (void)::unlinkat(out.get(), staging.c_str(), AT_REMOVEDIR);
  (void)::fsync(out.get());

  // Deleted after the moves and the sync of the folder, so a failure before this point leaves the
  // archive in place.
  if (::unlink(archive.c_str()) != 0) {
    return qf::Error("Failed to delete archive after decompression: " + errno_text(errno));
  }
  QF_INFO(kTarget, "archive decompressed and removed", qf::log::kv("archive", archive.string()));
  return placed;
}

}  // namespace quillferry_lib::media
