/*
 * Maps a file name to a MIME type by looking its extension up in a fixed table compiled into the
 * program. The extension is cut from the last path component, lower-cased in ASCII and searched
 * for by bisection, which works only while the table stays sorted; a compile-time check enforces
 * that. A name without an extension, or with one the table lacks, gets the default type.
 */
#include "src/media/mime.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quillferry_lib::media::thumbnails {
namespace {

// Sorted by extension (lower case) for a binary search.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"dds", "image/vnd-ms.dds"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"exr", "image/x-exr"},
    {"farbfeld", "image/x-farbfeld"},
    {"ff", "image/x-farbfeld"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"hdr", "image/vnd.radiance"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msi"},
    {"mts", "video/mp2t"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pam", "image/x-portable-arbitrarymap"},
    {"pbm", "image/x-portable-bitmap"},
    {"pdf", "application/pdf"},
    {"pgm", "image/x-portable-graymap"},
    {"png", "image/png"},
    {"ppm", "image/x-portable-pixmap"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"qoi", "image/qoi"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tga", "image/x-tga"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

constexpr bool table_is_sorted() {
  for (std::size_t i = 1; i < std::size(kMimeTypes); ++i) {
    // The strict comparison rejects duplicates as well as misplaced entries. Order is by byte, so
    // digits come before letters and a prefix before its longer form: "7z", "aac", then "doc"
    // before "docx".
    if (!(kMimeTypes[i - 1].first < kMimeTypes[i].first)) return false;
  }
  return true;
}
static_assert(table_is_sorted(), "keep the MIME table sorted for the binary search");

// Works on bytes and ignores the locale: "JPG" becomes "jpg", while the bytes of non-ASCII UTF-8
// characters fall outside A to Z and stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty last component. ".." needs its own test because its last
  // dot is at index 1, which the check for a leading dot below would let through.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // For "a." the start equals the length, which substr allows, and the result is empty text rather
  // than no extension.
  return name.substr(dot + 1);
}

// For "photo.JPG" the extension "JPG" becomes the key "jpg", which finds "image/jpeg". For "a."
// the key is empty, matches no entry and gives the default.
std::string guess_mime_type(const std::filesystem::path& path) {
  const auto ext = file_extension(path);
  if (!ext) return std::string(DEFAULT_MIME_TYPE);
  const std::string key = ascii_lower(*ext);
  const auto* end = std::end(kMimeTypes);
  // Finds the first entry not less than the key, which need not be equal to it: "tgz" lands on
  // "tif".
  const auto* it = std::lower_bound(std::begin(kMimeTypes), end, key,
                                    [](const auto& entry, const std::string& k) { return entry.first < k; });
  // The end test has to come first, since a key after "zst", such as "zzz", leaves no entry to
  // read.
  if (it == end || it->first != key) return std::string(DEFAULT_MIME_TYPE);
  return std::string(it->second);
}

}  // namespace quillferry_lib::media::thumbnails
