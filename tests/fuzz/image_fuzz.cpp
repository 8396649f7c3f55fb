// The first byte picks the decoder (as a file's extension would), the rest
// is the file. Decoding must answer a picture or an error, never crash, read
// outside the input or allocate past the decode memory limit (the runner
// sets the fuzzer's allocation limit just above it); a picture must be
// whole and go through the thumbnail rule.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/media/thumbnail.hpp"

namespace preview = quillferry_lib::media::thumbnails;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr int kFormats = static_cast<int>(preview::ImageFormat::Avif) + 1;
  const auto format = static_cast<preview::ImageFormat>(data[0] % kFormats);
  auto image = preview::decode_image_as(format, std::span(data + 1, size - 1));
  if (image.ok()) {
    if (image->width == 0 || image->height == 0 ||
        image->pixels.size() != std::size_t(image->width) * image->height * 3) {
      __builtin_trap();
    }
    if (!preview::encode_thumbnail_jpeg(*image).ok()) __builtin_trap();
  } else if (image.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
