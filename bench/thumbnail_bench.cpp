// Thumbnail time of a 24-megapixel JPEG, PNG and WebP against decoding alone,
// in the same run. The thumbnail adds to the decode the file read, the box
// resample, the JPEG encode and base64; the ratio shows what those cost.
// Prints per format
//   <format> decode_ms=… thumbnail_ms=… ratio=…
// (ratio = thumbnail / decode; close to 1: the decode dominates).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include "src/media/image_thumbnail.hpp"
#include "src/media/thumbnail.hpp"
#include "tests/support/stb_image_write.hpp"

namespace fs = std::filesystem;
namespace preview = quillferry_lib::media::thumbnails;

namespace {

// The generator and all three encoders share this size and treat the pixels as packed RGB rows of
// kWidth * 3 = 18,000 bytes, 72,000,000 bytes in all.
constexpr int kWidth = 6000, kHeight = 4000;  // 24 megapixels

// A photo-like picture: smooth gradients with fine texture, so neither
// encoder gets it for free.
std::vector<std::uint8_t> photo() {
  std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 3);
  // The fixed seed gives the same picture on every run, so timings of different runs compare like
  // with like.
  std::uint32_t rng = 1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rng = rng * 1664525u + 1013904223u;
      // The top three bits give a grain of 0 to 7; the low bits of such a generator repeat after
      // short periods and would show as a pattern.
      const int grain = int(rng >> 29);
      std::uint8_t* p = px.data() + (std::size_t(y) * kWidth + x) * 3;
      // The mask lets a sum past 255 wrap: at x = 5999 the gradient is 254, and with grain 7 the
      // 261 becomes 5, a hard edge near the bright end.
      p[0] = std::uint8_t((x * 255 / kWidth + grain) & 0xFF);
      p[1] = std::uint8_t((y * 255 / kHeight + grain) & 0xFF);
      p[2] = std::uint8_t(((x + y) / 40 + grain * 3) & 0xFF);
    }
  }
  return px;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened yields an empty
  // vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& px) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 the library allocates the buffer itself, hence tjFree below. Pitch 0
  // means rows without padding.
  tjCompress2(tj, px.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& px) {
  std::vector<std::uint8_t> bytes;
  // This is a global of the stb writer, read during the write call, so it has to be set first.
  stbi_write_png_compression_level = 6;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* b = static_cast<std::vector<std::uint8_t>*>(ctx);
        // Append rather than assign, so the result is whole however many pieces the writer hands
        // over.
        b->insert(b->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &bytes, kWidth, kHeight, 3, px.data(), kWidth * 3);
  return bytes;
}

std::vector<std::uint8_t> encode_webp(const std::vector<std::uint8_t>& px) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(px.data(), kWidth, kHeight, kWidth * 3, 80, &out);
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Keeps the fastest run, since other load on the machine can only add time: 210, 200 and 205 ms
// give 200. The huge start value is replaced by the first run.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("qf-thumbnail-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto px = photo();
  struct Case {
    const char* name;
    preview::ImageFormat format;
    std::vector<std::uint8_t> (*encode)(const std::vector<std::uint8_t>&);
  };
  const Case cases[] = {{"jpg", preview::ImageFormat::Jpeg, encode_jpeg},
                        {"png", preview::ImageFormat::Png, encode_png},
                        {"webp", preview::ImageFormat::WebP, encode_webp}};
  int status = 0;
  for (const auto& c : cases) {
    const fs::path path = dir / (std::string("photo.") + c.name);
    // Encoding happens here, outside both timed parts.
    write_file(path, c.encode(px));
    const int runs = 3;
    // Decoding alone: the file already in memory, one decoder call.
    const auto bytes = read_file(path);
    bool decoded = true;
    const double decode_ms = best_ms(runs, [&] {
      // After one failure the && skips the remaining decodes, so the times mean something only
      // when the exit status is 0.
      decoded = decoded && preview::decode_image_as(c.format, std::span(bytes)).ok();
    });
    bool made = true;
    // read_file has just gone through this file, so the read timed here normally comes from the
    // page cache, not the disk.
    const double thumb_ms = best_ms(runs, [&] { made = made && preview::make_image_thumbnail(path).has_value(); });
    if (!decoded || !made) {
      std::fprintf(stderr, "%s: decoding failed\n", c.name);
      // The loop goes on, so the other formats still get their line.
      status = 1;
    }
    fmt::print("{} {}x{} file_MB={:.1f} decode_ms={:.1f} thumbnail_ms={:.1f} ratio={:.3f}\n", c.name, kWidth,
               kHeight, double(bytes.size()) / 1e6, decode_ms, thumb_ms, thumb_ms / decode_ms);
  }
  fs::remove_all(dir);
  return status;
}
