/*
 * Decodes an image from memory or a file into packed 8-bit RGB, scales it to fit the thumbnail box
 * and encodes it as JPEG. Source hides where the bytes come from; decode_from looks at the first
 * two and picks libjpeg-turbo or stb_image. Dimensions are read from the header and checked
 * against the memory limit before pixels are decoded, so a source is read in several passes and
 * must be rewound before each. On the way out, encode_thumbnail_jpeg chains fit_thumbnail_size,
 * resample_area and encode_jpeg.
 */
#include "src/capabilities/preview/thumbnail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <turbojpeg.h>

// The decoder is compiled here, privately: its functions stay local to this
// file. Formats we never hand it are left out to keep the parser surface
// small; JPEG is decoded by libjpeg-turbo instead.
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
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace quillferry_lib::capabilities::preview {
namespace {

// A rewindable byte source for the decoder: a file or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  virtual int read(char* data, int size) = 0;
  // A negative n steps back, as stb_image's callback contract allows.
  virtual void skip(int n) = 0;
  virtual bool eof() = 0;
  virtual void rewind() = 0;
  virtual std::uint64_t size() = 0;

  // The HDR decoder in stb_image spins forever on run-length data cut short:
  // past the end it reads zero bytes, which never advance its position. Fed
  // line breaks instead, every loop of that decoder moves on or fails.
  void pad_after_end(bool on) { pad_ = on; }

  // The user pointer handed over with these callbacks must be a Source*, because each lambda casts
  // it straight back from void*. The table is static, so the returned pointer stays valid.
  static const stbi_io_callbacks* callbacks() {
    static const stbi_io_callbacks c = {
        [](void* u, char* d, int n) {
          auto* src = static_cast<Source*>(u);
          const int got = src->read(d, n);
          // Padding starts only once a read yields nothing; a short read is passed on as it is.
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

// Reads from a view of bytes it does not own. read, skip and rewind keep pos_ between 0 and the
// size, so the subtraction in read cannot wrap.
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
      // Widened before negation because -INT_MIN does not fit an int. Stops at the start: position
      // 3 with n = -5 becomes 0.
      pos_ -= std::min<std::size_t>(pos_, static_cast<std::size_t>(-static_cast<long long>(n)));
    } else {
      pos_ = std::min(bytes_.size(), pos_ + static_cast<std::size_t>(n));
    }
  }
  bool eof() override { return pos_ >= bytes_.size(); }
  void rewind() override { pos_ = 0; }
  std::uint64_t size() override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Borrows the FILE: it is neither opened nor closed here, and its position moves with each call.
class FileSource final : public Source {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  int read(char* data, int size) override {
    return static_cast<int>(std::fread(data, 1, static_cast<std::size_t>(std::max(size, 0)), f_));
  }
  void skip(int n) override { std::fseek(f_, n, SEEK_CUR); }
  bool eof() override {
    if (std::feof(f_) || std::ferror(f_)) return true;
    // feof turns true only after a read has failed, so one byte is fetched and put back to notice
    // the end in advance.
    const int ch = std::fgetc(f_);
    if (ch == EOF) return true;
    std::ungetc(ch, f_);
    return false;
  }
  void rewind() override { std::rewind(f_); }
  std::uint64_t size() override {
    struct stat st {};
    // On failure the size is 0; decode_jpeg then reads nothing, and the empty buffer is rejected
    // when its header is parsed.
    if (::fstat(::fileno(f_), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  std::FILE* f_;
};

// Pixels from stb_image must go back through its own free function.
struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

std::string decoder_error() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown decoding error";
}

// The estimate of what a decode holds at its peak must stay within the limit:
// its working buffers (at most two images of the file's own layout), the
// 8-bit result, and whatever part of the encoded input it keeps in memory.
qf::Result<void> check_memory(std::uint64_t w, std::uint64_t h, std::uint64_t comp,
                              std::uint64_t bytes_per_channel, std::uint64_t input_size) {
  // 4000 by 3000 in 8-bit RGB gives 12,000,000 * (2 * 3 * 1 + 4) = 120,000,000 bytes plus the
  // input; the same size in 16-bit RGBA doubles that to 240,000,000.
  const std::uint64_t estimate = w * h * (2 * comp * bytes_per_channel + 4) + input_size;
  if (estimate > DECODE_MEMORY_LIMIT) {
    return qf::Error("image too large: decoding would need more than 512 MiB");
  }
  return {};
}

// JPEG goes to libjpeg-turbo: it is hardened against hostile files, which
// stb_image's JPEG reader is not (malformed Huffman tables overrun it).
qf::Result<RgbImage> decode_jpeg(Source& src) {
  const std::uint64_t size = src.size();
  // Checked before the buffer is allocated, since the whole encoded file is held in memory here.
  if (size > DECODE_MEMORY_LIMIT) return qf::Error("image too large: decoding would need more than 512 MiB");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  src.rewind();
  std::size_t got = 0;
  while (got < bytes.size()) {
    // Source::read takes an int, so the file is fetched in pieces of at most 1 MiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - got, 1 << 20));
    const int n = src.read(reinterpret_cast<char*>(bytes.data() + got), chunk);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The source may end before its reported size; trimming keeps the unread zero bytes from the
  // decoder.
  bytes.resize(got);

  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return qf::Error(tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                          &subsampling, &colorspace) != 0) {
    return qf::Error(tjGetErrorStr2(tj.get()));
  }
  if (w < 1 || h < 1) return qf::Error("image has no pixels");
  // Channels in the file's own layout, for the estimate only; the output has 3 in any case.
  const std::uint64_t comp = colorspace == TJCS_GRAY ? 1 : colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? 4 : 3;
  QF_TRY(check_memory(std::uint64_t(w), std::uint64_t(h), comp, 1, bytes.size()));

  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t(out.width) * out.height * 3);
  // The 0 is the pitch and means rows of w * 3 bytes without padding. TJFLAG_LIMITSCANS makes a
  // progressive file with an excessive number of scans fail instead of occupying the decoder for
  // long.
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), w, 0,
                    h, TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    return qf::Error(tjGetErrorStr2(tj.get()));
  }
  return out;
}

qf::Result<RgbImage> decode_from(Source& src) {
  unsigned char head[2] = {0, 0};
  src.rewind();
  // FF D8 is the JPEG start marker. Input shorter than two bytes falls through to stb_image, which
  // reports the error.
  if (src.read(reinterpret_cast<char*>(head), 2) == 2 && head[0] == 0xFF && head[1] == 0xD8) {
    return decode_jpeg(src);
  }

  int w = 0, h = 0, comp = 0;
  src.rewind();
  if (!stbi_info_from_callbacks(Source::callbacks(), &src, &w, &h, &comp)) {
    return qf::Error(decoder_error());
  }
  if (w < 1 || h < 1 || comp < 1) return qf::Error("image has no pixels");
  // Each probe consumes bytes, so the next one would start in the middle of the header without
  // this.
  src.rewind();
  const bool hdr = stbi_is_hdr_from_callbacks(Source::callbacks(), &src) != 0;
  src.rewind();
  const bool wide = stbi_is_16_bit_from_callbacks(Source::callbacks(), &src) != 0;
  // Depth of the decoder's working buffers: floats for HDR, two bytes for 16-bit files. The result
  // is 8-bit in each case.
  const std::uint64_t bytes_per_channel = hdr ? 4 : wide ? 2 : 1;
  QF_TRY(check_memory(std::uint64_t(w), std::uint64_t(h), std::uint64_t(comp), bytes_per_channel, src.size()));
  const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);

  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(pixels * 3);
  src.rewind();
  int dw = 0, dh = 0, dc = 0;
  if (hdr) {
    // Switched on only now, so the probes above still saw the real end of the data.
    src.pad_after_end(true);
    std::unique_ptr<float, StbFree> data(stbi_loadf_from_callbacks(Source::callbacks(), &src, &dw, &dh, &dc, 3));
    if (!data) return qf::Error(decoder_error());
    // The loops below rely on the size from the first pass. The source is read anew here, and a
    // file may have changed in between.
    if (dw != w || dh != h) return qf::Error("image size changed while decoding");
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      // No tone mapping: values above 1.0 become 255. 0.5 gives 127.5, which rounds to 128.
      const float v = std::clamp(data.get()[i], 0.0f, 1.0f);
      out.pixels[i] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
    }
  } else {
    // In the file's own channel layout: stb_image's channel conversion of
    // 16-bit PNM data overruns its buffer, so the layout is changed here.
    std::unique_ptr<stbi_uc, StbFree> data(stbi_load_from_callbacks(Source::callbacks(), &src, &dw, &dh, &dc, 0));
    if (!data) return qf::Error(decoder_error());
    // dc is the step through the decoded pixels below, so it is checked along with the size.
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
  // 0 selects the blend, and only then do next and frac matter.
  std::uint32_t count = 0;  // > 0: average [first, first + count)
  std::uint32_t next = 0;   // blend: first * (1 - frac) + next * frac
  double frac = 0;
};

// Needs source >= 1, as source - 1 would wrap. When shrinking, the runs meet without overlap: 5 to
// 2 has step 2.5 and gives pixels 0 to 2, then 3 to 4. Enlarging 2 to 4 has step 0.5 and gives
// pixel 0, an even blend of 0 and 1, pixel 1, and pixel 1 again.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
  std::vector<Taps> taps(target);
  const double step = double(source) / double(target);
  for (std::uint32_t t = 0; t < target; ++t) {
    // Capped because a rounding error in the product could otherwise push the ceiling past the
    // last pixel.
    const auto lo = std::min<double>(std::ceil(t * step), source);
    const auto hi = std::min<double>(std::ceil((t + 1) * step), source);
    Taps& tp = taps[t];
    if (hi > lo) {
      tp.first = static_cast<std::uint32_t>(lo);
      tp.count = static_cast<std::uint32_t>(hi - lo);
    } else {
      const double pos = std::min<double>(t * step, source - 1);
      tp.first = static_cast<std::uint32_t>(std::floor(pos));
      // The last pixel has no right neighbour, so it is blended with itself.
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
    // Weights in a run are not normalised; resample_area divides by their total.
    for (std::uint32_t i = 0; i < t.count; ++i) f(t.first + i, 1.0);
  } else {
    f(t.first, 1.0 - t.frac);
    if (t.frac > 0) f(t.next, t.frac);
  }
}

}  // namespace

// Scales by the tighter side and keeps the proportions; small images are enlarged. If the box were
// 256, 4000 by 1000 would have ratio 0.064 and become 256 by 64.
ThumbnailSize fit_thumbnail_size(std::uint32_t w, std::uint32_t h) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  const double ratio = std::min(double(THUMBNAIL_BOX) / w, double(THUMBNAIL_BOX) / h);
  // std::round rounds halves away from zero.
  const auto tw = static_cast<std::uint32_t>(std::round(w * ratio));
  const auto th = static_cast<std::uint32_t>(std::round(h * ratio));
  // The short side of a very long, thin image can round to 0, which would leave nothing to encode.
  return {std::max<std::uint32_t>(tw, 1), std::max<std::uint32_t>(th, 1)};
}

RgbImage resample_area(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  // Leaves the result black, and keeps a source of 0 away from taps_for.
  if (source.width == 0 || source.height == 0) return out;
  const auto xs = taps_for(source.width, width);
  const auto ys = taps_for(source.height, height);
  const std::size_t stride = std::size_t(source.width) * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double sum[3] = {0, 0, 0};
      double total = 0;
      // The weight of a pixel is the product of its row and column weights. Going from 5 by 5 to 2
      // by 2, the first target pixel averages 3 * 3 = 9 source pixels, and total is 9.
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
  // tjCompress2 is given no buffer length, so a pixel vector that is too short would be read past
  // its end.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 3) {
    return qf::Error("invalid image for encoding");
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return qf::Error(tjGetErrorStr2(nullptr));
  // Left null so that libjpeg-turbo allocates the output itself; such memory must be released with
  // tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_444,
                             THUMBNAIL_JPEG_QUALITY, 0);
  // Takes ownership before rc is looked at, so the buffer is freed on the error path too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (rc != 0) return qf::Error(tjGetErrorStr2(tj.get()));
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

// An image without pixels does not fail here: its sides count as 1 when fitted, and resample_area
// returns black.
qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const RgbImage& image) {
  const auto size = fit_thumbnail_size(image.width, image.height);
  return encode_jpeg(resample_area(image, size.width, size.height));
}

qf::Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes) {
  MemorySource src(bytes);
  return decode_from(src);
}

// Reads from the start of the file whatever its current position, and leaves it open for the
// caller.
qf::Result<RgbImage> decode_image(std::FILE* file) {
  FileSource src(file);
  return decode_from(src);
}

}  // namespace quillferry_lib::capabilities::preview
