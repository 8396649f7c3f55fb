#pragma once
// File extensions and the MIME type guessed from them.
//
// The guess uses a compact table of our own (common document, archive,
// image, audio and video types) rather than the system's media-types
// database, so every platform describes a file the same way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillferry_lib::media::thumbnails {

inline constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";

// The text after the last "." of the last path component, when that "." is
// not the component's first character ("a.tar.gz" gives "gz", ".bashrc" and
// ".." give none, "a." gives the empty text). Not lower-cased.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The MIME type of a file name by its extension, compared without regard to
// ASCII case; "application/octet-stream" when the extension is missing or unknown.
std::string guess_mime_type(const std::filesystem::path& path);

}  // namespace quillferry_lib::media::thumbnails
