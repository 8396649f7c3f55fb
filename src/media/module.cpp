// The entry of libquillferry-media.so: the only name the module exports.

#include "src/media/archive_pack.hpp"
#include "src/media/archive_unpack.hpp"
#include "src/media/media.hpp"
#include "src/media/thumbnail.hpp"

namespace {

namespace thumbnails = quillferry_lib::media::thumbnails;
namespace archive = quillferry_lib::media::archive;
using quillferry_lib::media::MediaModule;

// The signature has to match the table's pointer type. The qualified call reaches the function in
// thumbnails; an unqualified name could find this wrapper again.
qf::Result<thumbnails::RgbImage> decode_image(std::span<const std::uint8_t> bytes) {
  return thumbnails::decode_image(bytes);
}

qf::Result<thumbnails::RgbImage> decode_image_as(thumbnails::ImageFormat format, std::span<const std::uint8_t> bytes) {
  return thumbnails::decode_image_as(format, bytes);
}

qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const thumbnails::RgbImage& image) {
  return thumbnails::encode_thumbnail_jpeg(image);
}

// Filled by position, so the order must follow the fields of MediaModule.
const MediaModule kModule{
    quillferry_lib::media::MEDIA_MODULE_VERSION,
    &decode_image,
    &decode_image_as,
    &encode_thumbnail_jpeg,
    &archive::pack_archive,
    &archive::unpack_archive,
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it under MEDIA_MODULE_ENTRY; the two
// spellings must stay equal.
extern "C" __attribute__((visibility("default"))) const MediaModule* quillferry_media_module() { return &kModule; }
