#pragma once
// The decoders behind decode_image_as, one per format. Each reads the
// picture's size from its header and refuses, before any large allocation,
// a picture that would take more than DECODE_MEMORY_LIMIT to decode.

#include <cstdint>
#include <span>

#include "platform/runtime/result.hpp"
#include "src/media/thumbnail.hpp"

// Binds `name` to the value of a Result expression, or returns its error.
#define QF_PREVIEW_ASSIGN(name, expr)                              \
  auto name##_result = (expr);                                  \
  if (!name##_result.ok()) return std::move(name##_result).error(); \
  auto& name = *name##_result

namespace quillferry_lib::media::thumbnails::decoders {

// Fails unless a w x h picture fits the limit when a decoder holds
// `working_bytes_per_pixel` of its own per pixel besides the 8-bit RGB result
// and the encoded input.
qf::Result<void> check_memory(std::uint64_t w, std::uint64_t h, std::uint64_t working_bytes_per_pixel,
                              std::uint64_t input_size);

// An RGB result of w x h pixels, after the memory check.
qf::Result<RgbImage> blank_image(std::uint64_t w, std::uint64_t h, std::uint64_t working_bytes_per_pixel,
                                 std::uint64_t input_size);

// Our own decoders of the simple formats.
qf::Result<RgbImage> decode_farbfeld(std::span<const std::uint8_t> bytes);
qf::Result<RgbImage> decode_qoi(std::span<const std::uint8_t> bytes);
qf::Result<RgbImage> decode_dds(std::span<const std::uint8_t> bytes);
// Plain and binary PBM, PGM, PPM, and PAM.
qf::Result<RgbImage> decode_pnm(std::span<const std::uint8_t> bytes);
// The largest entry of an icon or cursor file, stored as PNG or as BMP.
qf::Result<RgbImage> decode_ico(std::span<const std::uint8_t> bytes);

// Through the packaged libraries.
qf::Result<RgbImage> decode_webp(std::span<const std::uint8_t> bytes);
qf::Result<RgbImage> decode_tiff(std::span<const std::uint8_t> bytes);
qf::Result<RgbImage> decode_openexr(std::span<const std::uint8_t> bytes);

// 16-bit and floating-point samples brought to 8 bits.
inline std::uint8_t from16(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255 + 32767) / 65535); }
std::uint8_t from_float(float v);

}  // namespace quillferry_lib::media::thumbnails::decoders
