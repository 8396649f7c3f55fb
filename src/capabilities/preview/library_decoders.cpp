// WebP, TIFF and OpenEXR through their reference libraries, reading from
// memory. Each library is told the memory limit where it has a setting for
// it; its own messages are kept off the console.

#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/Iex.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "src/capabilities/preview/decoders.hpp"

namespace quillferry_lib::capabilities::preview::decoders {
namespace {

// ---------------------------------------------------------------------------
// TIFF

struct TiffMemory {
  // A view only: decode_tiff passes this struct's address to libtiff as the handle, so both the
  // struct and the bytes must outlive the open TIFF.
  std::span<const std::uint8_t> bytes;
  // May lie past the end after a seek; tiff_read then returns 0.
  std::uint64_t pos = 0;
};

// Copies what is left when less than size remains: with 10 bytes, pos 8 and size 4 it returns 2
// and leaves pos at 10.
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // Has to come before the subtraction below, which is unsigned and would wrap to a huge count if
  // pos were past the end.
  if (size <= 0 || m->pos >= m->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
// Any whence other than SEEK_CUR and SEEK_END counts from the start. A sum that would wrap past 64
// bits is refused and leaves pos as it was.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 1 tells libtiff that the message has been dealt with, so it does not go on to its
// global handler, which prints.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Grey or RGB, with or without alpha, in 8 or 16 bits or 32-bit floating
// point, stored line by line: read here line by line. libtiff's RGBA reader
// takes no floating point and blends colour with alpha, where the alpha
// must be dropped and the stored colour kept.
bool plain_layout(TIFF* tif, std::uint16_t format, std::uint16_t bits, std::uint16_t spp) {
  std::uint16_t planar = PLANARCONFIG_CONTIG, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // This tag has no default: without it the file is left to libtiff's RGBA reader, as are palette
  // and min-is-white images.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp >= 1 && spp <= 2;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3 && spp <= 4;
  // These pairs must match the branches of the sample lambda in tiff_scanlines, which treats
  // whatever is not 8 or 16 bits as a 4-byte float.
  const bool sample = (format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) ||
                      (format == SAMPLEFORMAT_IEEEFP && bits == 32);
  // Tiled files cannot be read by scanline, and with separate planes one line would hold a single
  // channel instead of whole pixels.
  return !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && (grey || rgb) && sample;
}

// Expects a layout that plain_layout has accepted. Holds one line at a time and converts it to
// 8-bit RGB before reading the next.
qf::Result<RgbImage> tiff_scanlines(TIFF* tif, std::uint32_t w, std::uint32_t h,
                                    std::uint16_t bits, std::uint16_t spp, std::uint64_t input_size) {
  const tmsize_t line = TIFFScanlineSize(tif);
  // The loop below reads w * spp samples from each line, so a shorter line would be overrun. At
  // 100 pixels of 3 samples in 16 bits, a line needs at least 600 bytes.
  if (line <= 0 || static_cast<std::uint64_t>(line) < std::uint64_t(w) * spp * (bits / 8)) {
    return qf::Error("TIFF line size is invalid");
  }
  ASSIGN_OR_FAIL(img, blank_image(w, h, 0, input_size + static_cast<std::uint64_t>(line)));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(line) + 8);
  // The index counts samples, not bytes. memcpy is used because the row is a plain byte buffer;
  // libtiff has already put the samples in the machine's byte order.
  auto sample = [&](std::size_t i) -> std::uint8_t {
    if (bits == 8) return row[i];
    if (bits == 16) {
      std::uint16_t v;
      std::memcpy(&v, row.data() + i * 2, 2);
      return from16(v);
    }
    float f;
    std::memcpy(&f, row.data() + i * 4, 4);
    return from_float(f);
  };
  const bool colour = spp >= 3;
  // Lines are read in rising order, since libtiff cannot jump freely between the lines of a
  // compressed strip.
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return qf::Error("TIFF data is damaged");
    for (std::uint32_t x = 0; x < w; ++x) {
      // First sample of pixel x. With spp 4, pixel 2 starts at sample 8: 8, 9 and 10 are taken and
      // the alpha at 11 is skipped. Grey copies its one value into the three channels.
      const std::size_t s = std::size_t(x) * spp;
      std::uint8_t* o = img.pixels.data() + (std::size_t(y) * w + x) * 3;
      o[0] = sample(s);
      o[1] = colour ? sample(s + 1) : o[0];
      o[2] = colour ? sample(s + 2) : o[0];
    }
  }
  return std::move(img);
}

// ---------------------------------------------------------------------------
// OpenEXR

class ExrMemory final : public Imf::IStream {
 public:
  explicit ExrMemory(std::span<const std::uint8_t> bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  // OpenEXR expects an exception when fewer than n bytes are left, and false when the read ended
  // exactly at the end: with 10 bytes and position 6, reading 4 succeeds and returns false.
  bool read(char c[], int n) override {
    // The position is compared first, as seekg accepts any value and the subtraction would wrap if
    // it were past the end.
    if (n < 0 || pos_ > bytes_.size() || std::uint64_t(n) > bytes_.size() - pos_) {
      throw IEX_NAMESPACE::InputExc("Unexpected end of file");
    }
    std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Rows read at once: enough to keep the library's calls few, little memory.
constexpr std::uint64_t kExrBandBytes = 4u << 20;

}  // namespace

qf::Result<RgbImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return qf::Error("not a WebP image");
  }
  if (!features.has_animation) {
    // Decoded straight into the result; the decoder's own buffers stay
    // within a few bytes per pixel (lossless keeps one 32-bit value each).
    ASSIGN_OR_FAIL(img, blank_image(features.width, features.height, 4, bytes.size()));
    // The row stride is width * 3 with no padding, the layout of RgbImage.
    if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(),
                           static_cast<int>(img.width * 3))) {
      return qf::Error("WebP data is damaged");
    }
    return std::move(img);
  }
  // Animated: the first frame on its canvas. The animation decoder keeps
  // two RGBA canvases and decodes each frame through a buffer of its own.
  ASSIGN_OR_FAIL(img, blank_image(features.width, features.height, 12, bytes.size()));
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return qf::Error("WebP decoder is unavailable");
  // Not premultiplied by alpha, so dropping the fourth byte below does not darken the colour.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only points at the caller's bytes, which must stay in place while the decoder exists.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &options),
                                                                   WebPAnimDecoderDelete);
  if (!dec) return qf::Error("WebP animation is damaged");
  WebPAnimInfo info;
  // The copy below takes its pixel count from img, so a canvas of another size would be read out
  // of bounds or misaligned.
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != img.width ||
      info.canvas_height != img.height) {
    return qf::Error("WebP animation is damaged");
  }
  // Set to a canvas that the decoder owns, so its pixels are copied out before dec is destroyed.
  std::uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp) || !rgba) {
    return qf::Error("WebP animation is damaged");
  }
  // Drops alpha: pixel 5 is copied from bytes 20 to 22 of the canvas to bytes 15 to 17 of the
  // result.
  for (std::size_t i = 0; i < std::size_t(img.width) * img.height; ++i) {
    std::memcpy(img.pixels.data() + i * 3, rgba + i * 4, 3);
  }
  return std::move(img);
}

// Plain layouts go to tiff_scanlines, which keeps the stored colour. The rest are rendered by
// libtiff into a full RGBA raster and then packed to RGB.
qf::Result<RgbImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  // Declared before tif so that it is destroyed after it: the callbacks use it until the file is
  // closed.
  TiffMemory memory{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  if (!options) return qf::Error("TIFF decoder is unavailable");
  // Caps each single allocation, not their sum, so the estimates for the whole image are still
  // needed below.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(DECODE_MEMORY_LIMIT));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_quiet, nullptr);
  // "m": no memory mapping, the callbacks read from the buffer.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                                          tiff_close, tiff_size, nullptr, nullptr,
                                                          options.get()));
  if (!tif) return qf::Error("not a TIFF image");
  std::uint32_t w = 0, h = 0;
  // TIFF's own defaults, for tags that are absent. One bit a sample is not a plain layout, so
  // bilevel images take the RGBA path.
  std::uint16_t format = SAMPLEFORMAT_UINT, spp = 1, bits = 1;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return qf::Error("TIFF has no size");
  }
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  if (plain_layout(tif.get(), format, bits, spp)) {
    return tiff_scanlines(tif.get(), w, h, bits, spp, bytes.size());
  }

  char reason[1024] = "";
  if (!TIFFRGBAImageOK(tif.get(), reason)) return qf::Error(std::string("TIFF layout is not supported: ") + reason);
  // The RGBA raster, 4 bytes a pixel, besides the result.
  QF_TRY(check_memory(w, h, 4, bytes.size()));
  // Must follow the check above, since w and h come straight from the file: 4000 by 3000 takes
  // 48,000,000 bytes here.
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  // Top-left orientation puts the first row first, as RgbImage has it. The final 1 stops at the
  // first error, so damaged data fails instead of giving a partly filled raster.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    return qf::Error("TIFF data is damaged");
  }
  // Closes the file before the result is allocated, so libtiff's buffers are not held beside the
  // raster and the result.
  tif.reset();
  ASSIGN_OR_FAIL(img, blank_image(w, h, 4, bytes.size()));
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Red sits in the lowest byte: 0xFF332211 gives 0x11, 0x22, 0x33, and the alpha 0xFF is
    // dropped.
    const std::uint32_t p = raster[i];
    std::uint8_t* o = img.pixels.data() + i * 3;
    o[0] = static_cast<std::uint8_t>(TIFFGetR(p));
    o[1] = static_cast<std::uint8_t>(TIFFGetG(p));
    o[2] = static_cast<std::uint8_t>(TIFFGetB(p));
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_openexr(std::span<const std::uint8_t> bytes) {
  // The library sizes its tables from the header before we see it: bound the
  // dimensions it accepts so that those tables (8 bytes a row of chunks)
  // stay within the limit too.
  static std::once_flag limits;
  // These limits are global to the library, so they are set once, before the first file is opened.
  // With a 512 MiB limit a side may have 33,554,432 pixels, and 8 bytes a row then come to 256
  // MiB.
  std::call_once(limits, [] {
    constexpr int kMaxSide = static_cast<int>(DECODE_MEMORY_LIMIT / 16);
    Imf::Header::setMaxImageSize(kMaxSide, kMaxSide);
    Imf::Header::setMaxTileSize(kMaxSide, kMaxSide);
  });
  // OpenEXR reports errors by throwing, and so does ExrMemory::read; the handler below turns both
  // into a Result.
  try {
    // Declared before file, which reads through it until destroyed.
    ExrMemory stream(bytes);
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i window = file.dataWindow();
    // Both ends of the window are inclusive and may be negative: -10 to 9 is 20 pixels. 64-bit
    // arithmetic keeps extreme corners from overflowing.
    const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
    if (w < 1 || h < 1) return qf::Error("image has no pixels");
    // A pixel is four 16-bit halves, 8 bytes, so a width of 1000 gives 4194304 / 8000 = 524 rows.
    // Very wide images would come to 0, hence the minimum of 1, without which the loop would not
    // advance.
    const std::uint64_t band_rows = std::max<std::uint64_t>(1, kExrBandBytes / (std::uint64_t(w) * sizeof(Imf::Rgba)));
    // One band of half-float RGBA rows besides the result.
    ASSIGN_OR_FAIL(img, blank_image(std::uint64_t(w), std::uint64_t(h), 8, bytes.size()));
    std::vector<Imf::Rgba> band(static_cast<std::size_t>(std::min<std::uint64_t>(band_rows, h) * w));
    for (std::int64_t y0 = 0; y0 < h; y0 += static_cast<std::int64_t>(band_rows)) {
      const std::int64_t rows = std::min<std::int64_t>(static_cast<std::int64_t>(band_rows), h - y0);
      // OpenEXR numbers rows in window coordinates, which need not start at 0.
      const int first = static_cast<int>(window.min.y + y0);
      // The library addresses the buffer by absolute coordinates, so the base is shifted until
      // pixel (min.x, first) falls on band[0]. That shift depends on first and must be redone for
      // each band.
      file.setFrameBuffer(Imf::ComputeBasePointer(band.data(), Imath::V2i(window.min.x, first), w), 1,
                          static_cast<std::size_t>(w));
      // The last row is inclusive, hence the -1: with 524 rows from 0 the bands are 0 to 523, then
      // 524 to 1047.
      file.readPixels(first, static_cast<int>(first + rows - 1));
      std::uint8_t* o = img.pixels.data() + static_cast<std::size_t>(y0 * w) * 3;
      for (std::size_t i = 0; i < static_cast<std::size_t>(rows * w); ++i, o += 3) {
        o[0] = from_float(band[i].r);
        o[1] = from_float(band[i].g);
        o[2] = from_float(band[i].b);
      }
    }
    return std::move(img);
  } catch (const std::exception& e) {
    return qf::Error(std::string("OpenEXR data is damaged: ") + e.what());
  }
}

}  // namespace quillferry_lib::capabilities::preview::decoders
