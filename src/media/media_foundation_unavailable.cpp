// Platforms without Media Foundation: the probe reports at once that frames
// come from ffmpeg.
#ifndef _WIN32

#include "src/media/video_frame.hpp"

namespace quillferry_lib::media::video_frame {

qf::Result<void> probe_media_foundation(const std::filesystem::path&) {
  return qf::Error("Media Foundation frame extraction is unavailable, using ffmpeg fallback");
}

}  // namespace quillferry_lib::media::video_frame

#endif
