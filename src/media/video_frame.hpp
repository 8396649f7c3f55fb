#pragma once
// One frame of a video as a small JPEG, taken with an ffmpeg executable.
//
// ffmpeg is optional and not shipped with the program: it is looked for
// through QUILLFERRY_FFMPEG_PATH, then beside the program, then on PATH.
// Without it a video simply has no thumbnail.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::media::video_frame {

inline constexpr const char* FFMPEG_PATH_VARIABLE = "QUILLFERRY_FFMPEG_PATH";
// Seconds from the start, tried in this order: short clips have no frame at 1 s.
inline constexpr std::array<std::string_view, 3> SEEK_POINTS = {"1", "0.2", "0"};
inline constexpr std::chrono::seconds FFMPEG_TIMEOUT{10};
inline constexpr std::array<std::string_view, 4> FFMPEG_SIDECAR_NAMES = {
    "ffmpeg.exe", "ffmpeg", "ffmpeg-x86_64-pc-windows-msvc.exe", "ffmpeg-x86_64-pc-windows-gnu.exe"};

// The executables to try, in order, without repeats: the variable's value
// (when set, valid UTF-8 and not only white space; used as it is, spaces
// included), the sidecar names in the program's folder, then the bare name
// "ffmpeg" for the PATH search.
std::vector<std::filesystem::path> ffmpeg_candidates(
    const char* variable_value, const std::optional<std::filesystem::path>& program_path);
// The same from the process's environment and its own executable.
std::vector<std::filesystem::path> ffmpeg_candidates();

// ffmpeg's arguments for one frame at `seek` seconds, written to standard
// output as a JPEG. The video is passed as an absolute "file:" name, so no
// file name can be read as an option or as another protocol. (ffmpeg itself
// keeps whatever a local file refers to, such as a playlist, to local files.)
std::vector<std::string> ffmpeg_arguments(std::string_view seek, const std::filesystem::path& video);

// The platform media framework's check. It never extracts a frame: it only
// tells why ffmpeg is used instead.
qf::Result<void> probe_media_foundation(const std::filesystem::path& video);

// The frame fitted into 128 x 128 as baseline JPEG bytes (quality 70), or why
// there is none. Blocking (up to 10 s per ffmpeg run): run it on the pool for
// blocking work.
qf::Result<std::vector<std::uint8_t>> make_video_thumbnail(const std::filesystem::path& video);

}  // namespace quillferry_lib::media::video_frame
