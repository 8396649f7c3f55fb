/*
 * Turns an image file into a base64 JPEG preview. The extension alone picks the decoder; the file
 * is read whole into memory under the decode limit, decoded, encoded as a thumbnail and turned
 * into text. A step that fails ends the chain with an empty result, and the caller is not told
 * which one it was.
 */
#include "src/media/image_thumbnail.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "src/media/base64.hpp"
#include "src/media/mime.hpp"
#include "src/media/thumbnail.hpp"
#include "src/media/media.hpp"

namespace quillferry_lib::media::thumbnails {
namespace {

// Keys are lower case and without a dot, because the lookup compares them exactly with the lowered
// extension.
constexpr std::pair<std::string_view, ImageFormat> kExtensions[] = {
    {"png", ImageFormat::Png},      {"jpg", ImageFormat::Jpeg},      {"jpeg", ImageFormat::Jpeg},
    {"gif", ImageFormat::Gif},      {"webp", ImageFormat::WebP},     {"tif", ImageFormat::Tiff},
    {"tiff", ImageFormat::Tiff},    {"tga", ImageFormat::Tga},       {"dds", ImageFormat::Dds},
    {"bmp", ImageFormat::Bmp},      {"ico", ImageFormat::Ico},       {"hdr", ImageFormat::Hdr},
    {"exr", ImageFormat::OpenExr},  {"pbm", ImageFormat::Pnm},       {"pam", ImageFormat::Pnm},
    {"ppm", ImageFormat::Pnm},      {"pgm", ImageFormat::Pnm},       {"ff", ImageFormat::Farbfeld},
    {"farbfeld", ImageFormat::Farbfeld}, {"qoi", ImageFormat::Qoi},  {"avif", ImageFormat::Avif},
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path) {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  // Folds A to Z by hand, so the locale has no say: "JPG" becomes "jpg" and other bytes stay as
  // they are.
  std::transform(ext->begin(), ext->end(), ext->begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [name, format] : kExtensions) {
    if (name == *ext) return format;
  }
  return std::nullopt;
}

std::optional<std::string> make_image_thumbnail(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked before opening, because fopen on a named pipe can block until a writer appears.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  const auto format = image_format_for_path(path);
  if (!format || *format == ImageFormat::Avif) return std::nullopt;

  // The encoded file counts towards the decode's memory limit.
  std::vector<std::uint8_t> bytes;
  // The size allows an early refusal and a single reservation; if it cannot be read, the loop
  // below still enforces the limit.
  if (const auto size = std::filesystem::file_size(path, ec); !ec) {
    if (size > DECODE_MEMORY_LIMIT) return std::nullopt;
    bytes.reserve(static_cast<std::size_t>(size));
  }
  std::array<std::uint8_t, 8192> chunk;
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get())) {
    // Counted again while reading, since the file may have grown after its size was taken.
    if (bytes.size() + got > DECODE_MEMORY_LIMIT) return std::nullopt;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // fread answers 0 both at the end and on an error; this keeps a partly read file from being
  // decoded.
  if (std::ferror(file.get())) return std::nullopt;
  file.reset();

  auto image = media::decode_image_as(*format, bytes);
  bytes = {};
  if (!image) return std::nullopt;
  auto jpeg = media::encode_thumbnail_jpeg(*image);
  if (!jpeg) return std::nullopt;
  return encode_base64(*jpeg);
}

}  // namespace quillferry_lib::media::thumbnails
