#include "src/media/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <turbojpeg.h>

#include "src/media/decoders.hpp"

// The decoder is compiled here, privately: its functions stay local to this
// file. Formats we never hand it are left out to keep the parser surface
// small; JPEG is decoded by libjpeg-turbo instead.
// Its allocations go through the decode's memory allowance: the PNG reader,
// for one, sizes a buffer by a chunk's stated length before reading it.
namespace {
thread_local std::uint64_t stb_allowance = quillferry_lib::media::thumbnails::DECODE_MEMORY_LIMIT;
void* stb_malloc(std::size_t n) { return n > stb_allowance ? nullptr : std::malloc(n); }
void* stb_realloc(void* p, std::size_t n) { return n > stb_allowance ? nullptr : std::realloc(p, n); }
// The PNG reader copies an empty first data chunk into a buffer it has not
// allocated yet: no bytes, but a null target, which memcpy does not allow.
void* stb_memcpy(void* to, const void* from, std::size_t n) { return n == 0 ? to : std::memcpy(to, from, n); }
}  // namespace
#define STBI_MALLOC(n) stb_malloc(n)
#define STBI_REALLOC(p, n) stb_realloc(p, n)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_JPEG
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
// <cstring> is already in, so the header's own include of it leaves this be.
#define memcpy(to, from, n) stb_memcpy(to, from, n)
#include <stb_image.h>
#undef memcpy
#pragma GCC diagnostic pop

namespace quillferry_lib::media::thumbnails {
namespace {

// A rewindable byte source for the decoder: a file or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  virtual int read(char* data, int size) = 0;
  virtual void skip(int n) = 0;
  virtual bool eof() = 0;
  virtual void rewind() = 0;
  virtual std::uint64_t size() = 0;

  // The HDR decoder in stb_image spins forever on run-length data cut short:
  // past the end it reads zero bytes, which never advance its position. Fed
  // line breaks instead, every loop of that decoder moves on or fails.
  void pad_after_end(bool on) { pad_ = on; }

  static const stbi_io_callbacks* callbacks() {
    static const stbi_io_callbacks c = {
        [](void* u, char* d, int n) {
          auto* src = static_cast<Source*>(u);
          const int got = src->read(d, n);
          if (got > 0 || !src->pad_ || n <= 0) return got;
          std::memset(d, '\n', static_cast<std::size_t>(n));
          return n;
        },
        [](void* u, int n) { static_cast<Source*>(u)->skip(n); },
        [](void* u) { return static_cast<Source*>(u)->eof() ? 1 : 0; },
    };
    return &c;
  }

 private:
  bool pad_ = false;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  int read(char* data, int size) override {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)), bytes_.size() - pos_);
    std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  void skip(int n) override {
    if (n < 0) {
      pos_ -= std::min<std::size_t>(pos_, static_cast<std::size_t>(-static_cast<long long>(n)));
    } else {
      pos_ = std::min(bytes_.size(), pos_ + static_cast<std::size_t>(n));
    }
  }
  bool eof() override { return pos_ >= bytes_.size(); }
  void rewind() override { pos_ = 0; }
  std::uint64_t size() override { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

std::string decoder_error() {
  const char* reason = stbi_failure_reason();
  return reason && *reason ? reason : "unknown decoding error";
}

// A decode holds at its peak at most two images of the file's own layout as
// working buffers, besides the 8-bit result and the encoded input.
qf::Result<void> check_memory(std::uint64_t w, std::uint64_t h, std::uint64_t comp,
                              std::uint64_t bytes_per_channel, std::uint64_t input_size) {
  return decoders::check_memory(w, h, 2 * comp * bytes_per_channel + 1, input_size);
}

// JPEG goes to libjpeg-turbo: it is hardened against hostile files, which
// stb_image's JPEG reader is not (malformed Huffman tables overrun it).
qf::Result<RgbImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return qf::Error(tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                          &subsampling, &colorspace) != 0) {
    return qf::Error(tjGetErrorStr2(tj.get()));
  }
  if (w < 1 || h < 1) return qf::Error("image has no pixels");
  const std::uint64_t comp = colorspace == TJCS_GRAY ? 1 : colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? 4 : 3;
  QF_TRY(check_memory(std::uint64_t(w), std::uint64_t(h), comp, 1, bytes.size()));

  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t(out.width) * out.height * 3);
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), w, 0,
                    h, TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    return qf::Error(tjGetErrorStr2(tj.get()));
  }
  return out;
}

// The format stb_image would take these bytes for. TGA has no signature: it
// is what matches none of the others.
std::optional<ImageFormat> stb_format(std::span<const std::uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 16));
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8")) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts("BM")) return ImageFormat::Bmp;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  if (starts("P5") || starts("P6")) return ImageFormat::Pnm;
  if (starts("#?RADIANCE\n") || starts("#?RGBE\n")) return ImageFormat::Hdr;
  return ImageFormat::Tga;
}

// stb_image fills the missing end of an uncompressed BMP or TGA with zeros;
// such a file is damaged, and its size tells so from the header.
bool uncompressed_cut_short(ImageFormat format, std::span<const std::uint8_t> b) {
  auto u16 = [&](std::size_t at) { return std::uint64_t(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  std::uint64_t need = 0;
  if (format == ImageFormat::Bmp && b.size() >= 30) {
    const std::uint64_t header = u32(14);
    std::uint64_t w = 0, h = 0, bpp = 0, compression = 0;
    if (header == 12) {
      w = u16(18), h = u16(20), bpp = u16(24);
    } else if (header >= 40 && b.size() >= 34) {
      w = u32(18), h = u32(22), bpp = u16(28), compression = u32(30);
      if (h & 0x80000000u) h = 0x100000000ull - h;  // top-down rows
    }
    // Run-length, JPEG and PNG data have no fixed size; stb_image reads any
    // other kind as plain rows.
    if (compression == 1 || compression == 2 || compression == 4 || compression == 5) return false;
    need = u32(10) + (w * bpp + 31) / 32 * 4 * h;
  } else if (format == ImageFormat::Tga && b.size() >= 18) {
    const std::uint64_t type = b[2];
    if (type != 1 && type != 2 && type != 3) return false;
    const std::uint64_t palette = b[1] == 1 ? u16(5) * ((b[7] + 7) / 8) : 0;
    need = 18 + b[0] + palette + u16(12) * u16(14) * ((b[16] + 7) / 8);
  }
  return need > b.size();
}

// stb_image takes a GIF whose data ends early as complete, the missing
// pixels blank: the first frame's data blocks must all be there.
bool gif_cut_short(std::span<const std::uint8_t> b) {
  std::size_t pos = 13;
  if (b.size() < pos) return true;
  auto skip_palette = [&](std::uint8_t flags) {
    if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
  };
  auto skip_blocks = [&] {
    while (pos < b.size() && b[pos] != 0) pos += 1 + std::size_t(b[pos]);
    if (pos >= b.size()) return false;
    ++pos;
    return true;
  };
  skip_palette(b[10]);
  while (pos < b.size()) {
    const std::uint8_t tag = b[pos++];
    if (tag == 0x21) {  // extension: its label, then data blocks
      ++pos;
      if (!skip_blocks()) return true;
    } else if (tag == 0x2C) {  // the first image: descriptor, palette, code size, data
      if (pos + 9 > b.size()) return true;
      skip_palette(b[pos + 8]);
      pos += 9 + 1;
      return !skip_blocks();
    } else {
      return false;  // the decoder judges anything else
    }
  }
  return true;
}

// `named`: the format the file's name gives, when it is known.
qf::Result<RgbImage> decode_with_stb(MemorySource& src, std::optional<ImageFormat> named = std::nullopt) {
  stb_allowance = src.size() < DECODE_MEMORY_LIMIT ? DECODE_MEMORY_LIMIT - src.size() : 0;
  unsigned char head[2] = {0, 0};
  src.rewind();
  if (src.read(reinterpret_cast<char*>(head), 2) == 2 && head[0] == 0xFF && head[1] == 0xD8) {
    return qf::Error("JPEG goes to its own decoder");
  }

  int w = 0, h = 0, comp = 0;
  src.rewind();
  if (!stbi_info_from_callbacks(Source::callbacks(), &src, &w, &h, &comp)) {
    return qf::Error(decoder_error());
  }
  if (w < 1 || h < 1 || comp < 1) return qf::Error("image has no pixels");
  src.rewind();
  const bool hdr = stbi_is_hdr_from_callbacks(Source::callbacks(), &src) != 0;
  src.rewind();
  const bool wide = stbi_is_16_bit_from_callbacks(Source::callbacks(), &src) != 0;
  const std::uint64_t bytes_per_channel = hdr ? 4 : wide ? 2 : 1;
  QF_TRY(check_memory(std::uint64_t(w), std::uint64_t(h), std::uint64_t(comp), bytes_per_channel, src.size()));
  if (named && (uncompressed_cut_short(*named, src.bytes()) || (*named == ImageFormat::Gif && gif_cut_short(src.bytes())))) {
    return qf::Error("image data is cut short");
  }
  const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);

  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(pixels * 3);
  src.rewind();
  int dw = 0, dh = 0, dc = 0;
  if (hdr) {
    src.pad_after_end(true);
    std::unique_ptr<float, StbFree> data(stbi_loadf_from_callbacks(Source::callbacks(), &src, &dw, &dh, &dc, 3));
    if (!data) return qf::Error(decoder_error());
    if (dw != w || dh != h) return qf::Error("image size changed while decoding");
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      const float v = std::clamp(data.get()[i], 0.0f, 1.0f);
      out.pixels[i] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
    }
  } else {
    // In the file's own channel layout: stb_image's channel conversion of
    // 16-bit PNM data overruns its buffer, so the layout is changed here.
    std::unique_ptr<stbi_uc, StbFree> data(stbi_load_from_callbacks(Source::callbacks(), &src, &dw, &dh, &dc, 0));
    if (!data) return qf::Error(decoder_error());
    if (dw != w || dh != h || dc < 1 || dc > 4) return qf::Error("image layout changed while decoding");
    const stbi_uc* in = data.get();
    const auto channels = static_cast<std::size_t>(dc);
    for (std::size_t i = 0; i < pixels; ++i, in += channels) {
      std::uint8_t* o = out.pixels.data() + i * 3;
      if (channels < 3) {
        o[0] = o[1] = o[2] = in[0];  // grey, alpha dropped
      } else {
        o[0] = in[0], o[1] = in[1], o[2] = in[2];  // colour, alpha dropped
      }
    }
  }
  return out;
}

// The source span of one target coordinate: a run of source pixels averaged
// with equal weights, or (when enlarging) two neighbours blended.
struct Taps {
  std::uint32_t first = 0;
  std::uint32_t count = 0;  // > 0: average [first, first + count)
  std::uint32_t next = 0;   // blend: first * (1 - frac) + next * frac
  double frac = 0;
};

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
  std::vector<Taps> taps(target);
  const double step = double(source) / double(target);
  for (std::uint32_t t = 0; t < target; ++t) {
    const auto lo = std::min<double>(std::ceil(t * step), source);
    const auto hi = std::min<double>(std::ceil((t + 1) * step), source);
    Taps& tp = taps[t];
    if (hi > lo) {
      tp.first = static_cast<std::uint32_t>(lo);
      tp.count = static_cast<std::uint32_t>(hi - lo);
    } else {
      const double pos = std::min<double>(t * step, source - 1);
      tp.first = static_cast<std::uint32_t>(std::floor(pos));
      tp.next = std::min(tp.first + 1, source - 1);
      tp.frac = pos - std::floor(pos);
    }
  }
  return taps;
}

// Calls f(index, weight) for every source index a tap covers.
template <class F>
void each_tap(const Taps& t, F&& f) {
  if (t.count > 0) {
    for (std::uint32_t i = 0; i < t.count; ++i) f(t.first + i, 1.0);
  } else {
    f(t.first, 1.0 - t.frac);
    if (t.frac > 0) f(t.next, t.frac);
  }
}

}  // namespace

ThumbnailSize fit_thumbnail_size(std::uint32_t w, std::uint32_t h) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  const double ratio = std::min(double(THUMBNAIL_BOX) / w, double(THUMBNAIL_BOX) / h);
  // std::round rounds halves away from zero.
  const auto tw = static_cast<std::uint32_t>(std::round(w * ratio));
  const auto th = static_cast<std::uint32_t>(std::round(h * ratio));
  return {std::max<std::uint32_t>(tw, 1), std::max<std::uint32_t>(th, 1)};
}

RgbImage resample_area(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  if (source.width == 0 || source.height == 0) return out;
  const auto xs = taps_for(source.width, width);
  const auto ys = taps_for(source.height, height);
  const std::size_t stride = std::size_t(source.width) * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double sum[3] = {0, 0, 0};
      double total = 0;
      each_tap(ys[y], [&](std::uint32_t sy, double wy) {
        const std::uint8_t* row = source.pixels.data() + sy * stride;
        each_tap(xs[x], [&](std::uint32_t sx, double wx) {
          const double wgt = wx * wy;
          const std::uint8_t* p = row + std::size_t(sx) * 3;
          sum[0] += wgt * p[0];
          sum[1] += wgt * p[1];
          sum[2] += wgt * p[2];
          total += wgt;
        });
      });
      std::uint8_t* o = out.pixels.data() + (std::size_t(y) * width + x) * 3;
      for (int c = 0; c < 3; ++c) {
        o[c] = static_cast<std::uint8_t>(std::clamp(std::round(sum[c] / total), 0.0, 255.0));
      }
    }
  }
  return out;
}

qf::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 3) {
    return qf::Error("invalid image for encoding");
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return qf::Error(tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_444,
                             THUMBNAIL_JPEG_QUALITY, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0) return qf::Error(tjGetErrorStr2(tj.get()));
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const RgbImage& image) {
  const auto size = fit_thumbnail_size(image.width, image.height);
  return encode_jpeg(resample_area(image, size.width, size.height));
}

qf::Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return decode_jpeg(bytes);
  MemorySource src(bytes);
  return decode_with_stb(src);
}

qf::Result<RgbImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Png:
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::Tga:
    case ImageFormat::Hdr: {
      // stb_image picks its decoder from the content: hand it only what the
      // extension names.
      if (stb_format(bytes) != format) return qf::Error("content is not of the format the name gives");
      MemorySource src(bytes);
      return decode_with_stb(src, format);
    }
    case ImageFormat::WebP: return decoders::decode_webp(bytes);
    case ImageFormat::Tiff: return decoders::decode_tiff(bytes);
    case ImageFormat::OpenExr: return decoders::decode_openexr(bytes);
    case ImageFormat::Dds: return decoders::decode_dds(bytes);
    case ImageFormat::Ico: return decoders::decode_ico(bytes);
    case ImageFormat::Pnm: return decoders::decode_pnm(bytes);
    case ImageFormat::Farbfeld: return decoders::decode_farbfeld(bytes);
    case ImageFormat::Qoi: return decoders::decode_qoi(bytes);
    case ImageFormat::Avif: break;
  }
  return qf::Error("no decoder for this format");
}

}  // namespace quillferry_lib::media::thumbnails
