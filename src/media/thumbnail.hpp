#pragma once
// The shared thumbnail rule: decode a picture within a memory limit, fit it
// into a 128 x 128 box and encode it as a baseline JPEG at quality 70. Image
// thumbnails and video frames both go through here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::media::thumbnails {

inline constexpr std::uint32_t THUMBNAIL_BOX = 128;
inline constexpr int THUMBNAIL_JPEG_QUALITY = 70;
// What one decode may take, the encoded input included. A larger picture
// yields no thumbnail rather than exhausting memory.
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = 512ull * 1024 * 1024;

// 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct ThumbnailSize {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};

// The size that fits w x h (both at least 1) into the box: the longer side
// becomes 128, smaller pictures are enlarged, each side is at least 1.
ThumbnailSize fit_thumbnail_size(std::uint32_t w, std::uint32_t h);

// Area-averaging resample to exactly width x height; where a target pixel
// covers less than one source pixel (enlarging) the two neighbours are blended.
RgbImage resample_area(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// Baseline JPEG, quality 70, no chroma subsampling.
qf::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image);

// fit_thumbnail_size + resample_area + encode_jpeg.
qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const RgbImage& image);

enum class ImageFormat {
  Png, Jpeg, Gif, WebP, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Pnm, Farbfeld, Qoi, Avif,
};

// Decodes a picture with the decoder of `format` (the first frame of an
// animation), whatever its content: bytes of another format fail. Pixel
// layouts are brought to 8-bit RGB as decode_image describes. AVIF has no
// decoder and always fails.
qf::Result<RgbImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes);

// Decodes a picture whose format is recognised from its leading bytes. The
// alpha channel is dropped (transparent pixels keep their stored colour), grey
// becomes equal RGB, 16-bit and floating-point channels are brought to 8 bits.
qf::Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace quillferry_lib::media::thumbnails
