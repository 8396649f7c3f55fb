/*
 * Wraps the video frame extraction for callers that want text or nothing: the JPEG bytes come back
 * as base64, while a failure is logged as a warning and becomes nullopt.
 */
#include "src/media/video_thumbnail.hpp"

#include "platform/log/log.hpp"
#include "src/media/base64.hpp"
#include "core/text.hpp"
#include "src/media/video_frame.hpp"

namespace quillferry_lib::media::thumbnails {

std::optional<std::string> make_video_thumbnail_base64(const std::filesystem::path& path) {
  auto jpeg = video_frame::make_video_thumbnail(path);
  if (jpeg) return encode_base64(*jpeg);
  // A path that ends in a slash has an empty filename, hence the placeholder below.
  const std::string name = path.filename().string();
  QF_WARN("quillferry_lib::capabilities::preview::video", "video thumbnail generation failed",
          qf::log::kv("file_name", !name.empty() && quillferry_core::core::is_valid_utf8(name) ? name : "<unknown>"),
          qf::log::kv("error", jpeg.error().message()));
  return std::nullopt;
}

}  // namespace quillferry_lib::media::thumbnails
