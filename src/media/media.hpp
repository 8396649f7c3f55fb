#pragma once
// The picture and archive code, which needs the image and archive libraries
// (libjpeg-turbo, WebP, TIFF, OpenEXR, libarchive, zstd), sits in a module of
// its own, libquillferry-media.so, loaded when one of these is first called:
// a program that makes no thumbnail and packs or unpacks nothing never maps
// those libraries. Each call fails with the loader's message when the module
// cannot be loaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/media/thumbnail.hpp"

namespace quillferry_lib::media {

using RgbImage = thumbnails::RgbImage;
using ImageFormat = thumbnails::ImageFormat;

// An entry of an archive left out by the unpacking (its name, made readable).
using SkippedEntry = std::function<void(const std::string& entry)>;

// What the module hands over: one table, checked against the version this
// program was built with (both sides come from the same build).
struct MediaModule {
  std::uint32_t version;
  qf::Result<RgbImage> (*decode_image)(std::span<const std::uint8_t> bytes);
  qf::Result<RgbImage> (*decode_image_as)(ImageFormat format, std::span<const std::uint8_t> bytes);
  qf::Result<std::vector<std::uint8_t>> (*encode_thumbnail_jpeg)(const RgbImage& image);
  qf::Result<void> (*pack_archive)(const qf::shell::ApplicationHandlePtr& handle, const std::filesystem::path& input,
                                   const std::filesystem::path& archive, std::uint64_t total);
  qf::Result<void> (*unpack_archive)(int archive_fd, const std::filesystem::path& dest,
                                     const SkippedEntry& skipped, std::uint64_t max_bytes);
};

inline constexpr std::uint32_t MEDIA_MODULE_VERSION = 2;
inline constexpr const char* MEDIA_MODULE_FILE = "libquillferry-media.so";
inline constexpr const char* MEDIA_MODULE_ENTRY = "quillferry_media_module";

// Where the module is looked for, in order: next to the running program, in
// the module folder of the prefix it is installed to, then where this build
// put it.
std::vector<std::filesystem::path> media_module_places();

// The table of the first of `places` that exists and loads as a module of this
// build; fails with every reason ("Cannot load the media module: …").
qf::Result<const MediaModule*> load_media_module(const std::vector<std::filesystem::path>& places);

// The table, loaded from media_module_places() on the first call.
qf::Result<const MediaModule*> media_module();

// The calls of the table, through the module.
qf::Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes);
qf::Result<RgbImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes);
qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const RgbImage& image);
qf::Result<void> pack_archive(const qf::shell::ApplicationHandlePtr& handle, const std::filesystem::path& input,
                              const std::filesystem::path& archive, std::uint64_t total);
qf::Result<void> unpack_archive(int archive_fd, const std::filesystem::path& dest, const SkippedEntry& skipped,
                                std::uint64_t max_bytes);

}  // namespace quillferry_lib::media
