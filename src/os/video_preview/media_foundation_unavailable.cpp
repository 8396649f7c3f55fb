// Platforms without Media Foundation: the probe reports at once that frames
// come from ffmpeg.
#ifndef _WIN32

#include "src/os/video_preview/video_preview.hpp"

namespace quillferry_lib::os::video_preview {

qf::Result<void> probe_media_foundation(const std::filesystem::path&) {
  return qf::Error("Media Foundation frame extraction is unavailable, using ffmpeg fallback");
}

}  // namespace quillferry_lib::os::video_preview

#endif
