#include "src/media/decompress.hpp"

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
#include "src/media/compress.hpp"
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
  return name.size() >= COMPRESSED_PREFIX.size() + COMPRESSED_SUFFIX.size() &&
         name.starts_with(COMPRESSED_PREFIX) && name.ends_with(COMPRESSED_SUFFIX) &&
         quillferry_core::core::is_valid_utf8(name);
}

qf::Result<void> unpack_received_archive(const fs::path& archive, const fs::path& output_dir) {
  QF_INFO(kTarget, "decompressing received archive", qf::log::kv("archive", archive.string()),
          qf::log::kv("dest", output_dir.string()));

  qf::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return qf::Error("Failed to open archive: " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return qf::Error("Failed to open archive: " + errno_text(EISDIR));

  QF_TRY(media::unpack_archive(file.get(), output_dir, [](const std::string& entry) {
    QF_WARN(kTarget, "skipped archive entry", qf::log::kv("entry", quillferry_core::core::escape_peer_text(entry)));
  }));
  file.reset();

  if (::unlink(archive.c_str()) != 0) {
    return qf::Error("Failed to delete archive after decompression: " + errno_text(errno));
  }
  QF_INFO(kTarget, "archive decompressed and removed", qf::log::kv("archive", archive.string()));
  return {};
}

}  // namespace quillferry_lib::media
