#pragma once
// What a shared path contributes to its preview record: the thumbnail and
// the MIME type. The path's metadata is read afresh on every call, so each
// answer reflects the path as it is at that moment.

#include <filesystem>
#include <optional>
#include <string>

namespace quillferry_lib::media::thumbnails {

// Only a regular file (links followed) gets a thumbnail: an "image/" type by
// make_image_thumbnail, a "video/" type by make_video_thumbnail_base64;
// anything else gets none. Blocking: run it on the pool for blocking work.
std::optional<std::string> share_thumbnail(const std::filesystem::path& path);

// A regular file's guessed type ("application/octet-stream" when unknown);
// "inode/directory" for anything else, including a path that is gone.
std::string share_mime_type(const std::filesystem::path& path);

}  // namespace quillferry_lib::media::thumbnails
