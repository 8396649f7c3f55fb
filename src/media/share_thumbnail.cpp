/*
 * Picks by guessed MIME type which thumbnail maker a shared path goes to, and reports that type
 * itself; both answers first check that the path names a regular file.
 */
#include "src/media/share_thumbnail.hpp"

#include "src/media/image_thumbnail.hpp"
#include "src/media/mime.hpp"
#include "src/media/video_thumbnail.hpp"

namespace quillferry_lib::media::thumbnails {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw for a path that is missing or cannot be examined: it
  // counts as not a regular file.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> share_thumbnail(const std::filesystem::path& path) {
  if (!names_regular_file(path)) return std::nullopt;
  const std::string mime = guess_mime_type(path);
  if (mime.starts_with("image/")) return make_image_thumbnail(path);
  if (mime.starts_with("video/")) {
    // The file may have been replaced since it was looked at.
    if (!names_regular_file(path)) return std::nullopt;
    return make_video_thumbnail_base64(path);
  }
  return std::nullopt;
}

std::string share_mime_type(const std::filesystem::path& path) {
  if (!names_regular_file(path)) return "inode/directory";
  return guess_mime_type(path);
}

}  // namespace quillferry_lib::media::thumbnails
