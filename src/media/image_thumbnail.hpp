#pragma once
// Thumbnails of image files.

#include <filesystem>
#include <optional>
#include <string>

#include "src/media/thumbnail.hpp"

namespace quillferry_lib::media::thumbnails {

// The format named by the file's extension (ASCII case ignored); none for an
// unknown or missing extension. The content is not looked at.
std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path);

// Reads an image file, fits it into 128 x 128 and answers the JPEG (quality
// 70) as standard base64. Any failure (not a regular file, unknown extension,
// content of another format than the extension names, a format we cannot
// decode, a corrupt file, more than 512 MiB to decode) gives none and logs
// nothing: the file is then shared without a thumbnail.
//
// Blocking: run it on the pool for blocking work.
std::optional<std::string> make_image_thumbnail(const std::filesystem::path& path);

}  // namespace quillferry_lib::media::thumbnails
