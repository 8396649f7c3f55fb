#pragma once
// Packing a folder (or a single file) into one ".tar.zst" archive before it is
// shared: a GNU tar stream inside one zstd frame at level 3.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::media {

inline constexpr std::string_view COMPRESSED_PREFIX = ".quillferry-compressed-";
inline constexpr std::string_view COMPRESSED_SUFFIX = ".tar.zst";

// The events of a compression: the total in decimal, "processed:total", null.
inline constexpr std::string_view COMPRESS_STARTED_EVENT = "quill:compress-started";
inline constexpr std::string_view COMPRESS_PROGRESS_EVENT = "quill:compress-progress";
inline constexpr std::string_view COMPRESS_DONE_EVENT = "quill:compress-done";
inline constexpr int COMPRESSION_LEVEL = 3;
// A progress event goes out once more than this many bytes were packed since
// the last one, and once when everything is packed.
inline constexpr std::uint64_t COMPRESS_PROGRESS_STEP = 2'097'151;

// ".quillferry-compressed-" + sanitised name + "_" + millis + ".tar.zst": the
// last component of `path` with blanks, slashes and backslashes turned into
// "_" (empty when the path has none).
std::string compressed_archive_name(const std::filesystem::path& path, std::uint64_t millis);

// The bytes a compression of `path` packs: the regular files below a folder
// (links not followed, unreadable items skipped), or the size of a file.
std::uint64_t compression_total(const std::filesystem::path& path);

// The blocking job: writes the archive of `input` to `archive`, emitting
// "quill:compress-progress" through `handle` (may be null). Fails with the
// message text the command answers.
qf::Result<void> write_compressed_archive(const qf::shell::ApplicationHandlePtr& handle,
                                          const std::filesystem::path& input,
                                          const std::filesystem::path& archive,
                                          std::uint64_t total);

// The bytes of content an archive that compress_for_transfer made in this
// process packs (its compression_total), or none for any other path. A share
// of the archive tells receivers this size, not the archive's: a folder has
// one size wherever it is shown. The latest archives only are remembered.
std::optional<std::uint64_t> packed_content_size(const std::filesystem::path& archive);

// What the command does before and after the blocking job, split so that the
// job can run wherever the caller likes (the runtime's blocking pool).
struct CompressionPlan {
  std::filesystem::path input;
  std::filesystem::path archive;
  std::uint64_t total = 0;
};

// Steps before the job: checks `path`, picks a free archive name in the
// temporary directory, counts the total and emits "quill:compress-started".
qf::Result<CompressionPlan> plan_compression(const qf::shell::ApplicationHandlePtr& handle,
                                             const std::string& path);

// The command: packs `path` into a new archive in the temporary directory on
// the blocking pool, with "quill:compress-started", "-progress" and "-done",
// and answers the archive's path as text.
qf::runtime::Task<qf::Result<std::string>> compress_for_transfer(
    qf::shell::ApplicationHandlePtr handle, std::string path);

}  // namespace quillferry_lib::media
