#pragma once
// The thumbnail of a shared video, as it goes into the preview record.

#include <filesystem>
#include <optional>
#include <string>

namespace quillferry_lib::media::thumbnails {

// A frame of the video as base64 JPEG. On failure it logs the warning
// "video thumbnail generation failed" (with the file's name and the reason)
// and answers none: the video is then shared without a thumbnail.
//
// Blocking (ffmpeg runs up to 10 s per attempt): run it on the pool for
// blocking work.
std::optional<std::string> make_video_thumbnail_base64(const std::filesystem::path& path);

}  // namespace quillferry_lib::media::thumbnails
