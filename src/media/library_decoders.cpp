// WebP, TIFF and OpenEXR through their reference libraries, reading from
// memory. Each library is told the memory limit where it has a setting for
// it; its own messages are kept off the console.

#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <OpenEXR/openexr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "src/media/decoders.hpp"

namespace quillferry_lib::media::thumbnails::decoders {
namespace {

// ---------------------------------------------------------------------------
// TIFF

struct TiffMemory {
  std::span<const std::uint8_t> bytes;
  // May lie past the end of the bytes after a seek; tiff_read then answers 0.
  std::uint64_t pos = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  if (size <= 0 || m->pos >= m->bytes.size()) return 0;
  // Cut to what is left: a request for 100 bytes at position 950 of 1000 copies 50 and says so,
  // and the library sees a short read.
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
// The file is opened for reading, but libtiff wants a write callback all the same; this one
// reports failure.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  // The offset is unsigned, so a sum that would pass 64 bits is refused before it can wrap to a
  // small position. From base 10, the largest offset accepted is UINT64_MAX - 10.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  m->pos = base + off;
  return m->pos;
}
// Nothing to release: the bytes belong to the caller of decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// A non-zero answer tells libtiff the message is dealt with, so it does not go on to the global
// handler, which prints to stderr.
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
  // Without a photometric tag the meaning of the samples is unknown, so the file is left to the
  // RGBA reader's own checks.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  // Palette images and those where zero means white do not match here; their samples cannot be
  // copied as they stand and go through the RGBA reader.
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp >= 1 && spp <= 2;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3 && spp <= 4;
  const bool sample = (format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) ||
                      (format == SAMPLEFORMAT_IEEEFP && bits == 32);
  return !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && (grey || rgb) && sample;
}

qf::Result<RgbImage> tiff_scanlines(TIFF* tif, std::uint32_t w, std::uint32_t h,
                                    std::uint16_t bits, std::uint16_t spp, std::uint64_t input_size) {
  const tmsize_t line = TIFFScanlineSize(tif);
  // The sample reads below trust this bound. A line of 100 RGB pixels at 16 bits needs 100 * 3 * 2
  // = 600 bytes; a shorter one would let them run past the row.
  if (line <= 0 || static_cast<std::uint64_t>(line) < std::uint64_t(w) * spp * (bits / 8)) {
    return qf::Error("TIFF line size is invalid");
  }
  // Only one line is held at a time, so the working cost per pixel is 0 and the line buffer is
  // counted along with the input.
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 0, input_size + static_cast<std::uint64_t>(line)));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(line) + 8);
  // Takes an index in samples, not bytes. libtiff has already put the samples in the machine's
  // byte order, and memcpy reads them without needing the row to be aligned. At 16 bits, 32768
  // becomes 128 and 65535 becomes 255.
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
  // With one or two samples the first is grey and is copied to all three channels. A second or
  // fourth sample is alpha and is stepped over unread.
  const bool colour = spp >= 3;
  // Rows are asked for in rising order because most compression schemes in libtiff cannot jump to
  // any line without decoding those before it.
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return qf::Error("TIFF data is damaged");
    for (std::uint32_t x = 0; x < w; ++x) {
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

struct ExrMemory {
  std::span<const std::uint8_t> bytes;
};

// Unlike the TIFF callback this one keeps no position: the library names the offset on each call.
// A read across the end is cut short, and one that starts past it answers 0.
std::int64_t exr_read(exr_const_context_t, void* user, void* buffer, std::uint64_t size, std::uint64_t offset,
                      exr_stream_error_func_ptr_t) {
  const auto* m = static_cast<const ExrMemory*>(user);
  if (offset >= m->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(size, m->bytes.size() - offset);
  std::memcpy(buffer, m->bytes.data() + offset, n);
  return static_cast<std::int64_t>(n);
}
std::int64_t exr_size(exr_const_context_t, void* user) {
  return static_cast<std::int64_t>(static_cast<const ExrMemory*>(user)->bytes.size());
}
void exr_quiet(exr_const_context_t, exr_result_t, const char*) {}

// What the library may still take in one allocation during this thread's
// decode: the limit less the result and the input already held.
thread_local std::uint64_t exr_allowance = 0;
// The library hands over a size and no user pointer, so the limit has to arrive through the
// thread-local value. The allowance is not reduced per call: it bounds single allocations, not
// their sum. Null is taken by the library as out of memory and ends the decode with an error.
void* exr_alloc(std::size_t size) { return size > exr_allowance ? nullptr : std::malloc(size); }
void exr_free(void* p) { std::free(p); }

// Closes the context on each way out of decode_openexr; a context still null is left alone.
struct ExrContext {
  exr_context_t ctx = nullptr;
  ~ExrContext() {
    if (ctx) exr_finish(&ctx);
  }
};

// Must be destroyed before the ExrContext it points into, which holds because it is declared later
// in decode_openexr. The flag keeps a pipeline that was never initialised from being destroyed.
struct ExrDecoder {
  exr_const_context_t ctx;
  exr_decode_pipeline_t pipe = EXR_DECODE_PIPELINE_INITIALIZER;
  bool started = false;
  ~ExrDecoder() {
    if (started) exr_decoding_destroy(ctx, &pipe);
  }
};

}  // namespace

qf::Result<RgbImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  // Reads the header alone, so the size is known and checked against the limit before pixels are
  // decoded.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return qf::Error("not a WebP image");
  }
  if (!features.has_animation) {
    // Decoded straight into the result; the decoder's own buffers stay
    // within a few bytes per pixel (lossless keeps one 32-bit value each).
    QF_PREVIEW_ASSIGN(img, blank_image(features.width, features.height, 4, bytes.size()));
    // The stride is exactly three bytes per pixel, so rows follow each other without padding, as
    // the result expects. Decoding to RGB drops alpha without blending it.
    if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(),
                           static_cast<int>(img.width * 3))) {
      return qf::Error("WebP data is damaged");
    }
    return std::move(img);
  }
  // Animated: the first frame on its canvas. The animation decoder keeps
  // two RGBA canvases and decodes each frame through a buffer of its own.
  QF_PREVIEW_ASSIGN(img, blank_image(features.width, features.height, 12, bytes.size()));
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return qf::Error("WebP decoder is unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Refers to the input without copying it; the animation decoder reads from these bytes until it
  // is deleted.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &options),
                                                                   WebPAnimDecoderDelete);
  if (!dec) return qf::Error("WebP animation is damaged");
  WebPAnimInfo info;
  // The copy loop runs over the result's width and height, so a canvas of another size than the
  // header gave would make it read outside the decoder's buffer.
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != img.width ||
      info.canvas_height != img.height) {
    return qf::Error("WebP animation is damaged");
  }
  // Will point into a canvas the decoder owns: it must not be freed here and is valid only while
  // the decoder lives.
  std::uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp) || !rgba) {
    return qf::Error("WebP animation is damaged");
  }
  // Four bytes in, three out: pixel 2 is read at byte 8 and written at byte 6, its alpha left
  // behind.
  for (std::size_t i = 0; i < std::size_t(img.width) * img.height; ++i) {
    std::memcpy(img.pixels.data() + i * 3, rgba + i * 4, 3);
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  // Declared before the TIFF handle, so that it is still there when the handle's callbacks run
  // during closing.
  TiffMemory memory{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  if (!options) return qf::Error("TIFF decoder is unavailable");
  // Bounds single allocations by libtiff, not their total.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(DECODE_MEMORY_LIMIT));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_quiet, nullptr);
  // "m": no memory mapping, the callbacks read from the buffer.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                                          tiff_close, tiff_size, nullptr, nullptr,
                                                          options.get()));
  if (!tif) return qf::Error("not a TIFF image");
  std::uint32_t w = 0, h = 0;
  // These match the defaults of the TIFF standard. A file that leaves them out is one bit per
  // sample, fails plain_layout and takes the RGBA path.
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
  // Asks libtiff beforehand whether its RGBA reader knows this layout; on refusal it fills in the
  // reason that goes into the error.
  if (!TIFFRGBAImageOK(tif.get(), reason)) return qf::Error(std::string("TIFF layout is not supported: ") + reason);
  // The RGBA raster, 4 bytes a pixel, besides the result.
  QF_TRY(check_memory(w, h, 4, bytes.size()));
  // Sized by the header, so it has to come after the memory check above.
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  // Top-left orientation puts the first row of the picture first, where libtiff's plain RGBA call
  // would start at the bottom. The last argument makes it stop at the first error instead of
  // leaving gaps.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    return qf::Error("TIFF data is damaged");
  }
  // Closes the library's handle and its buffers before the result is allocated; the raster is all
  // that is needed from here on.
  tif.reset();
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 4, bytes.size()));
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each pixel is one packed 32-bit value. The TIFFGet macros shift the channels out, so the
    // result does not depend on the machine's byte order.
    const std::uint32_t p = raster[i];
    std::uint8_t* o = img.pixels.data() + i * 3;
    o[0] = static_cast<std::uint8_t>(TIFFGetR(p));
    o[1] = static_cast<std::uint8_t>(TIFFGetG(p));
    o[2] = static_cast<std::uint8_t>(TIFFGetB(p));
  }
  return std::move(img);
}

// Through the library's core, which reads the header by the sizes it
// states, checks them against the file and allocates only through us.
qf::Result<RgbImage> decode_openexr(std::span<const std::uint8_t> bytes) {
  const qf::Error damaged("OpenEXR data is damaged");
  ExrMemory memory{bytes};
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.user_data = &memory;
  init.read_fn = exr_read;
  init.size_fn = exr_size;
  init.error_handler_fn = exr_quiet;
  init.alloc_fn = exr_alloc;
  init.free_fn = exr_free;
  // Set before exr_start_read, which already allocates through exr_alloc. An input as large as the
  // limit leaves 0, not a wrapped difference.
  exr_allowance = DECODE_MEMORY_LIMIT > bytes.size() ? DECODE_MEMORY_LIMIT - bytes.size() : 0;
  ExrContext file;
  if (exr_start_read(&file.ctx, "image", &init) != EXR_ERR_SUCCESS) return qf::Error("not an OpenEXR image");
  exr_storage_t storage;
  exr_attr_box2i_t window;
  std::int32_t chunks = 0;
  // Part 0 is the one shown; further parts of a multi-part file are not read.
  if (exr_get_storage(file.ctx, 0, &storage) != EXR_ERR_SUCCESS ||
      exr_get_data_window(file.ctx, 0, &window) != EXR_ERR_SUCCESS ||
      exr_get_chunk_count(file.ctx, 0, &chunks) != EXR_ERR_SUCCESS || chunks < 1) {
    return damaged;
  }
  if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
    return qf::Error("OpenEXR deep data is not supported");
  }
  // The window includes both its ends and may start below zero: -10 to 9 is 20 pixels wide. The
  // sums are in 64 bits because the distance between two 32-bit corners may not fit in 32.
  const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
  const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
  if (w < 1 || h < 1) return qf::Error("image has no pixels");
  QF_PREVIEW_ASSIGN(img, blank_image(std::uint64_t(w), std::uint64_t(h), 0, bytes.size()));
  // The result now takes its share: for 1000 x 1000 pixels the allowance falls by 3,000,000 bytes.
  // The min stops it at 0 instead of wrapping.
  exr_allowance -= std::min<std::uint64_t>(exr_allowance, img.pixels.size());

  // The chunks in turn: scan-line blocks, or the full-resolution tiles;
  // each with its place in the picture.
  struct Chunk {
    exr_chunk_info_t info;
    std::int64_t x0, y0;
  };
  std::vector<Chunk> infos;
  if (storage == EXR_STORAGE_SCANLINE) {
    std::int32_t lines = 0;
    if (exr_get_scanlines_per_chunk(file.ctx, 0, &lines) != EXR_ERR_SUCCESS || lines < 1) return damaged;
    // Steps through the file's own line numbers, while y0 counts from the top of the window. With
    // 16 lines a chunk and a window of -8 to 31, chunks start at -8, 8 and 24 and are placed at 0,
    // 16 and 32.
    for (std::int64_t y = window.min.y; y <= window.max.y; y += lines) {
      exr_chunk_info_t info;
      if (exr_read_scanline_chunk_info(file.ctx, 0, static_cast<int>(y), &info) != EXR_ERR_SUCCESS) return damaged;
      infos.push_back({info, 0, y - window.min.y});
    }
  } else {
    std::uint32_t tw = 0, th = 0;
    exr_tile_level_mode_t level;
    exr_tile_round_mode_t round;
    if (exr_get_tile_descriptor(file.ctx, 0, &tw, &th, &level, &round) != EXR_ERR_SUCCESS || tw < 1 || th < 1) {
      return damaged;
    }
    // Counts tiles until they cover the window, the last ones perhaps partly: 100 pixels with
    // tiles 64 wide give tiles at 0 and 64. The two zeros passed below select level 0, the full
    // resolution.
    for (std::int64_t ty = 0; ty * th < h; ++ty) {
      for (std::int64_t tx = 0; tx * tw < w; ++tx) {
        exr_chunk_info_t info;
        if (exr_read_tile_chunk_info(file.ctx, 0, static_cast<int>(tx), static_cast<int>(ty), 0, 0, &info) !=
            EXR_ERR_SUCCESS) {
          return damaged;
        }
        infos.push_back({info, tx * tw, ty * th});
      }
    }
  }

  ExrDecoder dec{file.ctx};
  // Kept outside the loop so their memory is reused from chunk to chunk.
  std::vector<float> chunk, unshown;
  for (const auto& [info, x0, y0] : infos) {
    if (info.width < 1 || info.height < 1) return damaged;
    // The pipeline is initialised for the first chunk and then moved on to the next with an
    // update, which keeps its buffers.
    const auto rc = dec.started ? exr_decoding_update(file.ctx, 0, &info, &dec.pipe)
                                : exr_decoding_initialize(file.ctx, 0, &info, &dec.pipe);
    if (rc != EXR_ERR_SUCCESS) return damaged;
    dec.started = true;
    // Four floats per pixel: a 64 x 64 tile needs 16384 floats, or 65536 bytes. This buffer is
    // ours and does not pass through exr_alloc, so it is held against the allowance here.
    const std::uint64_t floats = std::uint64_t(info.width) * std::uint64_t(info.height) * 4;
    if (floats * sizeof(float) > exr_allowance) return qf::Error("image too large: decoding would need more than 512 MiB");
    // Cleared for each chunk, so a colour channel the file lacks reads as 0 and nothing of the
    // chunk before shows through.
    chunk.assign(static_cast<std::size_t>(floats), 0.0f);
    unshown.assign(static_cast<std::size_t>(floats / 4), 0.0f);
    // R, G and B (or Y alone) into an RGBA float buffer; other channels,
    // and subsampled ones, are not decoded.
    bool grey = false;
    for (int c = 0; c < dec.pipe.channel_count; ++c) {
      auto& ch = dec.pipe.channels[c];
      const std::string_view name = ch.channel_name ? ch.channel_name : "";
      // Y shares slot 0 with R and is spread to all three channels at the end. Alpha and other
      // names get -1, so the fourth float of a pixel stays 0.
      int slot = name == "R" ? 0 : name == "G" ? 1 : name == "B" ? 2 : name == "Y" ? 0 : -1;
      if (name == "Y") grey = true;
      if (ch.x_samples != 1 || ch.y_samples != 1 || ch.width != info.width || ch.height != info.height) {
        // Cleared explicitly, since the pipeline is reused and null tells the library not to
        // deliver this channel.
        ch.decode_to_ptr = nullptr;
        continue;
      }
      if (slot < 0) {
        // A channel that is not shown still gets a place of its own: some of
        // the library's unpacking routines write to every full-resolution
        // channel, whether it has a place or not.
        ch.decode_to_ptr = reinterpret_cast<std::uint8_t*>(unshown.data());
        ch.user_pixel_stride = sizeof(float);
        ch.user_line_stride = static_cast<std::int32_t>(info.width * sizeof(float));
        ch.user_data_type = EXR_PIXEL_FLOAT;
        ch.user_bytes_per_element = sizeof(float);
        continue;
      }
      // The channels are interleaved by starting at the slot and stepping 16 bytes a pixel: G of
      // pixel 2 lands in float 2 * 4 + 1 = 9.
      ch.decode_to_ptr = reinterpret_cast<std::uint8_t*>(chunk.data() + slot);
      ch.user_pixel_stride = 4 * sizeof(float);
      ch.user_line_stride = static_cast<std::int32_t>(info.width * 4 * sizeof(float));
      // Asks for floats whatever the file stores, so half and integer samples are converted by the
      // library.
      ch.user_data_type = EXR_PIXEL_FLOAT;
      ch.user_bytes_per_element = sizeof(float);
    }
    // Has to follow the channel set-up, because the routines are picked to suit the places,
    // strides and types given there.
    if (exr_decoding_choose_default_routines(file.ctx, 0, &dec.pipe) != EXR_ERR_SUCCESS ||
        exr_decoding_run(file.ctx, 0, &dec.pipe) != EXR_ERR_SUCCESS) {
      return damaged;
    }
    for (std::int64_t y = 0; y < info.height; ++y) {
      // Together with the column test below, this keeps a chunk that reaches past the window from
      // writing outside the result.
      if (y0 + y < 0 || y0 + y >= h) continue;
      for (std::int64_t x = 0; x < info.width; ++x) {
        if (x0 + x < 0 || x0 + x >= w) continue;
        // The source index uses the chunk's width and the target index the picture's. In a tile 64
        // wide at x0 = 64 of a picture 100 wide, its pixel (1, 0) is float 4 here and, with y0 =
        // 0, byte (64 + 1) * 3 = 195 there.
        const float* p = chunk.data() + (y * info.width + x) * 4;
        std::uint8_t* o = img.pixels.data() + static_cast<std::size_t>(((y0 + y) * w + x0 + x) * 3);
        o[0] = from_float(p[0]);
        o[1] = grey ? o[0] : from_float(p[1]);
        o[2] = grey ? o[0] : from_float(p[2]);
      }
    }
  }
  return std::move(img);
}

}  // namespace quillferry_lib::media::thumbnails::decoders
