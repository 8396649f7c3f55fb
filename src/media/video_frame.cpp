/*
 * Gets one frame out of a video by running ffmpeg as a child process and turns it into a small
 * JPEG. make_video_thumbnail walks the seek points; for each, frame_at runs the candidate
 * executables in order, takes the picture from the child's standard output and decodes it. The
 * first frame ends the search and goes to the thumbnail encoder. Failures travel as text and are
 * joined into one error when no seek point gives a frame. Nothing is kept between seek points, so
 * the candidates are worked out again for each.
 */
#include "src/media/video_frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "platform/log/log.hpp"
#include "platform/runtime/process.hpp"
#include "core/text.hpp"
#include "src/media/thumbnail.hpp"
#include "src/media/media.hpp"

namespace quillferry_lib::media::video_frame {
namespace {

namespace thumbnails = quillferry_lib::media::thumbnails;

constexpr const char* kLogTarget = "quillferry_lib::os::video_preview::windows";
// One JPEG frame of even a very large video is far below this.
constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;
// ffmpeg's error text ends up in a log line; a file that makes it complain
// at length must not make that line huge.
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// An empty string passes too, so a variable set to nothing adds no candidate.
bool only_white_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// What one seek point came to: a frame, or the text of its failure.
struct SeekOutcome {
  std::optional<thumbnails::RgbImage> frame;
  std::string failure;
};

// A candidate that cannot be started, times out, fails or prints nothing hands over to the next.
// The first one that succeeds with output settles this seek point, even if its picture does not
// decode.
SeekOutcome frame_at(std::string_view seek, const std::filesystem::path& video) {
  const auto args = ffmpeg_arguments(seek, video);
  qf::runtime::ProcessOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.max_stdout_bytes = kMaxFrameBytes;
  options.max_stderr_bytes = kMaxErrorBytes;
  options.timeout = FFMPEG_TIMEOUT;

  std::vector<std::string> not_found;
  std::optional<std::string> last_failure;
  for (const auto& candidate : ffmpeg_candidates()) {
    const std::string name = candidate.string();
    auto run = qf::runtime::run_process(name, args, options);
    if (!run) {
      if (run.error().kind == qf::runtime::ProcessError::Kind::NotFound) {
        not_found.push_back(name);
      } else {
        last_failure = "Failed to execute ffmpeg fallback (" + name + "): " + run.error().message;
      }
      continue;
    }
    const auto& out = *run;
    if (out.timed_out) {
      last_failure = "ffmpeg fallback timed out (" + name + ")";
      continue;
    }
    if (!out.success()) {
      last_failure = "ffmpeg fallback failed (" + name + "): " + quillferry_core::core::lossy_utf8(out.stderr_data);
      continue;
    }
    if (out.stdout_data.empty()) {
      last_failure = "ffmpeg fallback returned empty image output (" + name + ")";
      continue;
    }
    // The cap cut the picture off, so it is turned down before the decoder is handed a partial
    // JPEG.
    if (out.stdout_truncated) {
      return {std::nullopt, "Failed to decode ffmpeg frame image: image output larger than 64 MiB"};
    }
    auto frame = media::decode_image(std::span(
        reinterpret_cast<const std::uint8_t*>(out.stdout_data.data()), out.stdout_data.size()));
    if (!frame) return {std::nullopt, "Failed to decode ffmpeg frame image: " + frame.error().message()};
    return {std::move(*frame), {}};
  }
  if (!not_found.empty()) {
    return {std::nullopt,
            "ffmpeg executable not found (set QUILLFERRY_FFMPEG_PATH or bundle a sidecar). Tried: " +
                join(not_found, ", ")};
  }
  return {std::nullopt, last_failure.value_or("ffmpeg fallback failed")};
}

}  // namespace

std::vector<std::filesystem::path> ffmpeg_candidates(
    const char* variable_value, const std::optional<std::filesystem::path>& program_path) {
  std::vector<std::filesystem::path> out;
  auto add = [&](std::filesystem::path p) {
    // A repeat keeps its earlier place: with the variable set to "ffmpeg", the PATH search comes
    // before the sidecars and is not added again at the end.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  // The null test has to come first, because the two tests after it read the string.
  if (variable_value != nullptr && quillferry_core::core::is_valid_utf8(variable_value) &&
      !only_white_space(variable_value)) {
    add(variable_value);
  }
  if (program_path && program_path->has_parent_path()) {
    const auto dir = program_path->parent_path();
    for (auto name : FFMPEG_SIDECAR_NAMES) add(dir / name);
  }
  add("ffmpeg");
  return out;
}

std::vector<std::filesystem::path> ffmpeg_candidates() {
  return ffmpeg_candidates(std::getenv(FFMPEG_PATH_VARIABLE), own_executable());
}

std::vector<std::string> ffmpeg_arguments(std::string_view seek, const std::filesystem::path& video) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(video, ec);
  if (ec) absolute = video;
  // "-ss" stands before "-i", which makes ffmpeg seek in the input; after it, ffmpeg would decode
  // and discard everything up to that point.
  return {"-hide_banner", "-loglevel", "error", "-ss", std::string(seek),
          "-i", "file:" + absolute.string(),
          "-frames:v", "1", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"};
}

qf::Result<std::vector<std::uint8_t>> make_video_thumbnail(const std::filesystem::path& video) {
  // The probe's outcome only decides whether a warning is logged; ffmpeg is run either way.
  if (auto probe = probe_media_foundation(video); !probe) {
    QF_WARN(kLogTarget, "media foundation thumbnail failed, falling back to ffmpeg",
            qf::log::kv("error", probe.error().message()));
  }

  std::vector<std::string> records;
  std::optional<thumbnails::RgbImage> frame;
  // With six distinct candidates (the variable, four sidecars, PATH) and three seek points, one
  // call can come to 18 ffmpeg runs.
  for (auto seek : SEEK_POINTS) {
    auto outcome = frame_at(seek, video);
    if (outcome.frame) {
      frame = std::move(outcome.frame);
      break;
    }
    records.push_back("ss=" + std::string(seek) + ": " + outcome.failure);
  }
  if (!frame) return qf::Error("ffmpeg fallback failed for all seek points: " + join(records, " | "));

  auto jpeg = media::encode_thumbnail_jpeg(*frame);
  if (!jpeg) return qf::Error("Failed to encode thumbnail jpeg: " + jpeg.error().message());
  return std::move(*jpeg);
}

}  // namespace quillferry_lib::media::video_frame
