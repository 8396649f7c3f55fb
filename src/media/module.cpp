// The entry of libquillferry-media.so: the only name the module exports.

#include "src/api/archive_pack.hpp"
#include "src/api/archive_unpack.hpp"
#include "src/capabilities/preview/thumbnail.hpp"
#include "src/media/media.hpp"

namespace {

namespace preview = quillferry_lib::capabilities::preview;
namespace api = quillferry_lib::api;
using quillferry_lib::media::MediaModule;

qf::Result<preview::RgbImage> decode_image(std::span<const std::uint8_t> bytes) {
  return preview::decode_image(bytes);
}

qf::Result<preview::RgbImage> decode_image_as(preview::ImageFormat format, std::span<const std::uint8_t> bytes) {
  return preview::decode_image_as(format, bytes);
}

qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const preview::RgbImage& image) {
  return preview::encode_thumbnail_jpeg(image);
}

const MediaModule kModule{
    quillferry_lib::media::MEDIA_MODULE_VERSION,
    &decode_image,
    &decode_image_as,
    &encode_thumbnail_jpeg,
    &api::pack_archive,
    &api::unpack_archive,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const MediaModule* quillferry_media_module() { return &kModule; }
