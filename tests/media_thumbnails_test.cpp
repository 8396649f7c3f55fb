/*
 * Checks thumbnails from end to end: the size rule and resampling, the decoders chosen by file
 * extension, the preview of a shared path, and video frames taken through ffmpeg. Most input is
 * made here: small writers turn an RgbImage into the bytes of one layout of a format, and
 * format_cases pairs those bytes with the pixels a decoder must give back. The tests decode the
 * resulting JPEG with turbojpeg and compare it with the source picture, or damage the bytes and
 * expect no thumbnail. The video tests replace ffmpeg by shell scripts through the environment,
 * and only the last one needs the real program.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledRgbaFile.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "platform/log/log.hpp"
#include "platform/runtime/process.hpp"
#include "src/media/base64.hpp"
#include "src/media/image_thumbnail.hpp"
#include "src/media/mime.hpp"
#include "src/media/share_thumbnail.hpp"
#include "src/media/thumbnail.hpp"
#include "src/media/video_thumbnail.hpp"
#include "src/media/video_frame.hpp"
#include "tests/support/stb_image_write.hpp"

namespace fs = std::filesystem;
using namespace quillferry_lib::media::thumbnails;
namespace vp = quillferry_lib::media::video_frame;

namespace {

// A folder of its own per test, removed afterwards.
class PreviewTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run at the same time apart. The folder is
  // cleared first, as an earlier run with the same id may have left one behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qf-preview-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // old_ stays empty when the variable was not set, which lets the destructor tell "unset" from
  // "set to an empty string". Only the pointer to the name is kept, so the name must outlive the
  // guard.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Values wrap at 256, and the channels differ by 50: pixel (1, 0) is 7, 57, 107, while at x = 40
// the first channel is 280 & 255 = 24. Good for size and crash checks; the tests that compare
// pixels use the smoother picture() instead.
std::vector<unsigned char> gradient(int w, int h, int comp) {
  std::vector<unsigned char> px(std::size_t(w) * h * comp);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < comp; ++c) {
        px[(std::size_t(y) * w + x) * comp + c] = static_cast<unsigned char>((x * 7 + y * 3 + c * 50) & 0xFF);
      }
    }
  }
  return px;
}

// A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
void write_png(const fs::path& p, int w, int h, int comp = 3) {
  const auto px = gradient(w, h, comp);
  ASSERT_TRUE(stbi_write_png(p.c_str(), w, h, comp, px.data(), w * comp));
}

void write_jpeg(const fs::path& p, int w, int h) {
  const auto px = gradient(w, h, 3);
  ASSERT_TRUE(stbi_write_jpg(p.c_str(), w, h, 3, px.data(), 90));
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 1 x 1 GIF (the encoder we have at hand writes no GIF).
const std::string kTinyGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
    43);

// Written apart from the encoder, so that a mistake there is not undone here. Each character adds
// 6 bits and a byte leaves as soon as 8 are held: for "Zg==" the values 25 and 32 make 1632 in 12
// bits, 1632 >> 4 is 102 or 'f', and the 4 bits left are dropped at '='. Old bits run off the top
// of acc without harm, since at most 12 are in use.
std::vector<std::uint8_t> decode_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    EXPECT_GE(v, 0) << "not a base64 character: " << c;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

struct JpegInfo {
  int width = 0, height = 0, subsampling = -1;
};

// Reads the header only, so it tells the size and chroma layout but not whether the picture data
// is whole.
JpegInfo jpeg_info(const std::vector<std::uint8_t>& jpeg) {
  JpegInfo info;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &info.width, &info.height,
                                &info.subsampling, &colorspace),
            0);
  tjDestroy(tj);
  return info;
}

// The size of a base64 thumbnail, after checking that it is a well-formed JPEG.
JpegInfo thumbnail_info(const std::string& base64) {
  EXPECT_EQ(base64.size() % 4, 0u);
  const auto jpeg = decode_base64(base64);
  EXPECT_GE(jpeg.size(), 2u);
  // The EXPECT above does not stop the function, so the length is tested again before the bytes
  // are read.
  if (jpeg.size() >= 2) {
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
  return jpeg_info(jpeg);
}

std::vector<std::string> captured_lines(const std::function<void()>& body) {
  std::vector<std::string> lines;
  {
    // The inner block ends the capture before the lines are returned. The level "trace" lets
    // everything through, which a test needs that claims nothing was logged.
    qf::log::ScopedCapture capture([&](std::string_view line) { lines.emplace_back(line); }, "trace");
    body();
  }
  return lines;
}

// False both when the program cannot be started and when it starts but fails.
bool has_ffmpeg() {
  auto r = qf::runtime::run_process("ffmpeg", {"-hide_banner", "-version"});
  return r.ok() && r->success();
}

// Ten frames a second: a duration of "1" gives frames at 0 to 0.9 s and none at 1 s. The container
// follows from the extension of the output name.
void make_video(const fs::path& out, const std::string& size, const std::string& duration) {
  qf::runtime::ProcessOptions o;
  o.capture_stderr = true;
  auto r = qf::runtime::run_process(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=duration=" + duration + ":size=" + size + ":rate=10", "-pix_fmt", "yuv420p",
                 out.string()},
      o);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_data : r.error().message);
}

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// Small real images of every format, made here. A Picture is what a perfect
// decoder gives (8-bit RGB); each writer stores it in one layout of a format.

using Bytes = std::string;

// Red grows to the right, green downwards, and blue falls along the diagonal, so swapped channels
// and reversed rows both show. At 64 x 48 the first pixel is 0, 0, 255 and the last 255, 255, 0,
// since (63 + 47) * 255 / 110 is 255. Width and height must be at least 2, because both w - 1 and
// h - 1 are divisors.
RgbImage picture(int w, int h, bool grey = false) {
  RgbImage img{std::uint32_t(w), std::uint32_t(h), {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int r = x * 255 / (w - 1), g = y * 255 / (h - 1), b = 255 - (x + y) * 255 / (w + h - 2);
      if (grey) {
        const auto v = static_cast<std::uint8_t>((r + g) / 2);
        img.pixels.insert(img.pixels.end(), {v, v, v});
      } else {
        img.pixels.insert(img.pixels.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
      }
    }
  }
  return img;
}

// Interleaved samples of `img` with `comp` channels: 1 grey, 3 RGB, 4 RGBA
// with a varying alpha that a decoder must drop.
std::vector<std::uint8_t> samples(const RgbImage& img, int comp) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    // One channel means taking red, which is right only for grey pictures, where the three are
    // equal.
    if (comp == 1) {
      out.push_back(img.pixels[i]);
      continue;
    }
    out.insert(out.end(), img.pixels.begin() + std::ptrdiff_t(i), img.pixels.begin() + std::ptrdiff_t(i) + 3);
    // i counts bytes, so alpha runs 1, 4, 7 and on, always within 1 to 254: never fully clear and
    // never fully opaque.
    if (comp == 4) out.push_back(static_cast<std::uint8_t>(1 + i % 254));
  }
  return out;
}

// The callback for stb's writers. It appends, because one image may arrive in several pieces; ctx
// must be the Bytes to fill.
void append_to(void* ctx, void* data, int size) {
  static_cast<Bytes*>(ctx)->append(static_cast<const char*>(data), std::size_t(size));
}

Bytes stb_png(const RgbImage& img, int comp) {
  Bytes out;
  const auto s = samples(img, comp);
  stbi_write_png_to_func(append_to, &out, int(img.width), int(img.height), comp, s.data(), int(img.width) * comp);
  return out;
}

// The four writers differ in byte order only: put32le of 0x1007 gives 07 10 00 00, put32be gives
// 00 00 10 07. The conversion to char keeps the low 8 bits, so higher bits of a value that is too
// large are lost without notice.
void put16be(Bytes& b, std::uint32_t v) { b += char(v >> 8), b += char(v & 0xFF); }
void put32be(Bytes& b, std::uint32_t v) { put16be(b, v >> 16), put16be(b, v & 0xFFFF); }
void put16le(Bytes& b, std::uint32_t v) { b += char(v & 0xFF), b += char((v >> 8) & 0xFF); }
void put32le(Bytes& b, std::uint32_t v) { put16le(b, v & 0xFFFF), put16le(b, v >> 16); }

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A GIF of grey pictures with a grey palette; LZW without compression (a
// clear code before the code width would grow).
Bytes gif(const std::vector<RgbImage>& frames) {
  // There must be at least one frame: the first sets the size of the canvas.
  const auto& first = frames.front();
  Bytes b = "GIF89a";
  put16le(b, first.width), put16le(b, first.height);
  b += Bytes("\xF7\0\0", 3);  // a global palette of 256 entries
  for (int i = 0; i < 256; ++i) b += Bytes(3, char(i));
  // The lengths are given because the literals hold zero bytes, at which a plain C string would
  // end.
  b += Bytes("!\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (const auto& f : frames) {
    b += Bytes("!\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 0.1 s a frame
    b += ',';
    put16le(b, 0), put16le(b, 0), put16le(b, f.width), put16le(b, f.height);
    b += '\0';
    // Eight bits a pixel, so codes start 9 bits wide; 256 is the clear code and 257 the end code.
    b += '\x08';
    Bytes codes;
    std::uint32_t acc = 0;
    int bits = 0;
    // Codes are packed from the low bit up and leave as whole bytes. At most 7 bits wait between
    // calls, so acc never holds more than 16.
    auto emit = [&](std::uint32_t code) {
      acc |= code << bits;
      bits += 9;
      while (bits >= 8) codes += char(acc & 0xFF), acc >>= 8, bits -= 8;
    };
    int since_clear = 0;
    emit(256);
    for (std::size_t i = 0; i < f.pixels.size(); i += 3) {
      // A decoder adds a table entry for each code after the first and widens its codes once the
      // table reaches 512. After 250 codes it has used 258 to 506, so clearing here keeps every
      // code at 9 bits.
      if (since_clear == 250) emit(256), since_clear = 0;
      emit(f.pixels[i]);
      ++since_clear;
    }
    emit(257);
    if (bits > 0) codes += char(acc & 0xFF);
    // Data goes in blocks of at most 255 bytes, each after its length, and a length of 0 ends it:
    // 600 bytes become 255, 255 and 90.
    for (std::size_t i = 0; i < codes.size(); i += 255) {
      const auto n = std::min<std::size_t>(255, codes.size() - i);
      b += char(n);
      b += codes.substr(i, n);
    }
    b += '\0';
  }
  return b + ";";
}

// The encoder allocates the output, so it is copied and then released with WebPFree. The lossless
// form keeps the varying alpha of samples(); the lossy one has no alpha and quality 95.
Bytes webp(const RgbImage& img, bool lossless_alpha) {
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (lossless_alpha) {
    const auto s = samples(img, 4);
    size = WebPEncodeLosslessRGBA(s.data(), int(img.width), int(img.height), int(img.width) * 4, &out);
  } else {
    size = WebPEncodeRGB(img.pixels.data(), int(img.width), int(img.height), int(img.width) * 3, 95, &out);
  }
  Bytes b(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return b;
}

// Two frames; a decoder must give the first.
Bytes animated_webp(const RgbImage& first, const RgbImage& second) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(int(first.width), int(first.height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const RgbImage* f : {&first, &second}) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Makes the import fill the ARGB plane, which lossless coding works from.
    pic.use_argb = 1;
    pic.width = int(f->width), pic.height = int(f->height);
    WebPPictureImportRGB(&pic, f->pixels.data(), int(f->width) * 3);
    WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // An empty frame closes the animation: its time of 200 ms tells how long the second frame, begun
  // at 100 ms, is shown.
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Bytes b(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return b;
}

enum class TiffLayout { Rgb8, Grey16, Rgba8, Float };

Bytes tiff(const fs::path& scratch, const RgbImage& img, TiffLayout layout) {
  TIFF* t = TIFFOpen(scratch.c_str(), "w");
  // Grey16 has one sample of 16 bits, Rgba8 four of 8, Float three of 32, and Rgb8 three of 8; row
  // size, photometric type and sample format follow from these two numbers.
  const int spp = layout == TiffLayout::Grey16 ? 1 : layout == TiffLayout::Rgba8 ? 4 : 3;
  const int bits = layout == TiffLayout::Grey16 ? 16 : layout == TiffLayout::Float ? 32 : 8;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, layout == TiffLayout::Float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_COMPRESSION, layout == TiffLayout::Rgb8 ? COMPRESSION_LZW : COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  if (spp == 4) {
    // Unassociated alpha says that the colours are not multiplied by it, so a decoder can drop
    // alpha and keep them as they are.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const auto s = samples(img, spp);
  std::vector<std::uint8_t> row(std::size_t(img.width) * spp * bits / 8);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::size_t i = 0; i < std::size_t(img.width) * spp; ++i) {
      // samples() is 8-bit and each branch widens it without loss: 255 * 257 is 65535, the largest
      // 16-bit value, and v / 255 runs from 0 to 1. The samples are written in the machine's own
      // byte order, which libtiff records in the file.
      const std::uint8_t v = s[y * img.width * spp + i];
      if (bits == 8) row[i] = v;
      if (bits == 16) reinterpret_cast<std::uint16_t*>(row.data())[i] = std::uint16_t(v * 257);
      if (bits == 32) reinterpret_cast<float*>(row.data())[i] = v / 255.0f;
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes what is still buffered and the directory, so the file may be read back only
  // afterwards.
  TIFFClose(t);
  return read_bytes(scratch);
}

enum class ExrLayout { HalfRgba, Luminance, Tiled };

Bytes exr(const fs::path& scratch, const RgbImage& img, ExrLayout layout = ExrLayout::HalfRgba) {
  std::vector<Imf::Rgba> px(std::size_t(img.width) * img.height);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // The values go in as v / 255 and are expected back as v. A decoder that applied a gamma curve
    // or the alpha of 0.5 would miss the expected picture.
    px[i] = Imf::Rgba(img.pixels[i * 3] / 255.0f, img.pixels[i * 3 + 1] / 255.0f, img.pixels[i * 3 + 2] / 255.0f,
                      0.5f);
  }
  // Both file objects live inside their branch, so they are closed before read_bytes opens the
  // file. With tiles of 16 x 16 a 64 x 48 picture has 4 by 3 of them.
  if (layout == ExrLayout::Tiled) {
    Imf::TiledRgbaOutputFile out(scratch.c_str(), int(img.width), int(img.height), 16, 16, Imf::ONE_LEVEL,
                                 Imf::ROUND_DOWN, Imf::WRITE_RGB);
    out.setFrameBuffer(px.data(), 1, img.width);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::RgbaOutputFile out(scratch.c_str(), int(img.width), int(img.height),
                            layout == ExrLayout::Luminance ? Imf::WRITE_Y : Imf::WRITE_RGBA);
    out.setFrameBuffer(px.data(), 1, img.width);
    out.writePixels(int(img.height));
  }
  return read_bytes(scratch);
}

// After the name come width and height, then four 16-bit channels a pixel, all with the high byte
// first. v * 257 repeats the byte, 0x12 becoming 0x1212, and the alpha of 0x8000 must have no
// effect.
Bytes farbfeld(const RgbImage& img) {
  Bytes b = "farbfeld";
  put32be(b, img.width), put32be(b, img.height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    for (int c = 0; c < 3; ++c) put16be(b, img.pixels[i + c] * 257u);
    put16be(b, 0x8000);
  }
  return b;
}

// A complete QOI encoder, so every operation of the format is exercised.
Bytes qoi(const RgbImage& img, int channels) {
  Bytes b = "qoif";
  put32be(b, img.width), put32be(b, img.height);
  b += char(channels), b += '\0';
  struct Px {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Px&) const = default;
  };
  Px index[64];
  // The index starts with all-zero pixels, alpha included, while the previous pixel starts as
  // opaque black. Px defaults to alpha 255, so the entries must be cleared to agree with a
  // decoder's table.
  for (auto& e : index) e.a = 0;
  Px prev;
  int run = 0;
  const auto s = samples(img, channels);
  const std::size_t n = std::size_t(img.width) * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = s.data() + i * channels;
    const Px px{p[0], p[1], p[2], channels == 4 ? p[3] : std::uint8_t(255)};
    if (px == prev) {
      // A run is stored as its length less one and ends at 62, because 63 and 64 would give the
      // bytes FE and FF, which mark full pixels. The last pixel also ends a run, as nothing would
      // write it later.
      if (++run == 62 || i + 1 == n) b += char(0xC0 | (run - 1)), run = 0;
      continue;
    }
    if (run > 0) b += char(0xC0 | (run - 1)), run = 0;
    const int h = (px.r * 3 + px.g * 5 + px.b * 7 + px.a * 11) % 64;
    if (index[h] == px) {
      b += char(h);
    } else if (px.a == prev.a) {
      // Differences wrap at 256: from 255 to 1 is -254, which becomes 2 as an 8-bit number, and
      // the decoder's addition wraps back the same way.
      const int dr = std::int8_t(px.r - prev.r), dg = std::int8_t(px.g - prev.g), db = std::int8_t(px.b - prev.b);
      // The forms are tried from short to long. One byte holds three differences of -2 to 1, each
      // with 2 added. Two bytes hold green as -32 to 31 with 32 added, and red and blue relative
      // to green as -8 to 7 with 8 added. What fits neither is written in full.
      if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
        b += char(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
      } else if (dg >= -32 && dg <= 31 && dr - dg >= -8 && dr - dg <= 7 && db - dg >= -8 && db - dg <= 7) {
        b += char(0x80 | (dg + 32));
        b += char((dr - dg + 8) << 4 | (db - dg + 8));
      } else {
        b += '\xFE', b += char(px.r), b += char(px.g), b += char(px.b);
      }
    } else {
      // Only this form changes alpha; the others take it from the previous pixel or from the
      // index.
      b += '\xFF', b += char(px.r), b += char(px.g), b += char(px.b), b += char(px.a);
    }
    // Each pixel outside a run is entered after it is coded, whatever form it took, because a
    // decoder does the same and the tables must stay equal.
    index[h] = px;
    prev = px;
  }
  return b + Bytes("\0\0\0\0\0\0\0\x01", 8);
}

// PNM in its plain (P1-P3) or binary (P4-P6) forms, and PAM.
Bytes pnm(const RgbImage& img, char kind, int maxval = 255) {
  // Kinds 3 and 6 carry colour, the others one channel. Bitmaps have no maximum value, so that
  // line is left out for 1 and 4. The comment line after the kind checks that a reader skips it.
  const bool colour = kind == '3' || kind == '6';
  Bytes b = "P" + Bytes(1, kind) + "\n# made by the test\n" + std::to_string(img.width) + " " +
            std::to_string(img.height) + "\n";
  if (kind != '1' && kind != '4') b += std::to_string(maxval) + "\n";
  const auto s = samples(img, colour ? 3 : 1);
  if (kind == '1' || kind == '4') {
    for (std::uint32_t y = 0; y < img.height; ++y) {
      std::uint8_t acc = 0;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        // In a bitmap 1 is black, so dark samples set the bit; the limit of 128 is the one
        // thresholded() uses for the expected picture.
        const bool black = s[y * img.width + x] < 128;
        if (kind == '1') b += black ? "1" : "0";  // plain bits need no separator
        acc = std::uint8_t(acc | (black << (7 - x % 8)));
        // Bits fill a byte from the top and each row starts a new one: a row 12 wide takes two
        // bytes, the second with its low four bits unused.
        if (kind == '4' && (x % 8 == 7 || x + 1 == img.width)) b += char(acc), acc = 0;
      }
      if (kind == '1') b += "\n";
    }
    return b;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Scales 0..255 to 0..maxval with rounding: 128 at a maximum of 1000 gives 128127 / 255 = 502.
    // Above 255 a binary sample takes two bytes, high byte first.
    const std::uint32_t v = (s[i] * std::uint32_t(maxval) + 127) / 255;
    if (kind <= '3') b += std::to_string(v) + ((i + 1) % 12 ? " " : "\n");
    else if (maxval > 255) put16be(b, v);
    else b += char(v);
  }
  return b;
}

Bytes pam_rgba(const RgbImage& img) {
  Bytes b = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) +
            "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  const auto s = samples(img, 4);
  return b + Bytes(s.begin(), s.end());
}

// Pixels black below 128 and white above: what a bitmap can hold.
RgbImage thresholded(RgbImage img) {
  for (auto& v : img.pixels) v = v < 128 ? 0 : 255;
  return img;
}

// DDS: the 124-byte header with a pixel format of masks or a FourCC.
Bytes dds_header(std::uint32_t w, std::uint32_t h, std::uint32_t pf_flags, const char* code,
                 std::uint32_t bits = 0, std::array<std::uint32_t, 4> masks = {}) {
  Bytes b = "DDS ";
  put32le(b, 124), put32le(b, 0x1007), put32le(b, h), put32le(b, w);
  // Height stands before width. With the 16 bytes written so far, these 56 zero bytes, the 32 of
  // the pixel format, one more field of 4 and the last 16, the header has its 124 bytes.
  b += Bytes(4 * 3 + 44, '\0');
  put32le(b, 32), put32le(b, pf_flags);
  b += code ? Bytes(code, 4) : Bytes(4, '\0');
  put32le(b, bits);
  for (auto m : masks) put32le(b, m);
  put32le(b, 0x1000);
  return b + Bytes(16, '\0');
}

// A picture whose 4 x 4 blocks each hold one colour that RGB565 keeps exactly.
RgbImage blocky(int w, int h) {
  RgbImage img{std::uint32_t(w), std::uint32_t(h), {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Colours start from a 5- or 6-bit level: at x = 20 the block is 5, the red level 10 and the
      // byte 10 * 255 / 31 = 82. dds_blocks turns 82 back into (82 * 31 + 127) / 255 = 10, so
      // nothing is lost on the way.
      const int bx = x / 4, by = y / 4;
      img.pixels.push_back(std::uint8_t((bx * 2 % 32) * 255 / 31));
      img.pixels.push_back(std::uint8_t((by * 5 % 64) * 255 / 63));
      img.pixels.push_back(std::uint8_t((31 - bx * 2 % 32) * 255 / 31));
    }
  }
  return img;
}

enum class Bc { Bc1, Bc3, Bc4, Bc5 };

// Each block one flat colour: both end points equal, every index 0.
Bytes dds_blocks(const RgbImage& img, Bc kind) {
  // Indexed by the value of Bc, so the order must match the enumeration.
  static const char* codes[] = {"DXT1", "DXT5", "ATI1", "ATI2"};
  Bytes b = dds_header(img.width, img.height, 0x4, codes[int(kind)]);
  for (std::uint32_t by = 0; by < img.height; by += 4) {
    for (std::uint32_t bx = 0; bx < img.width; bx += 4) {
      // The top left pixel speaks for the whole block, which holds only if the picture came from
      // blocky() or is otherwise flat in each 4 x 4 block.
      const std::uint8_t* p = img.pixels.data() + (std::size_t(by) * img.width + bx) * 3;
      const auto c565 = std::uint16_t((p[0] * 31 + 127) / 255 << 11 | (p[1] * 63 + 127) / 255 << 5 |
                                      (p[2] * 31 + 127) / 255);
      // Both kinds of block are 8 bytes: two end points of one byte and 6 bytes of indices, or two
      // of 16 bits and 4 bytes of indices. Bc3 puts its alpha block before the colour block.
      auto channel = [&](std::uint8_t v) { b += char(v), b += char(v), b += Bytes(6, '\0'); };
      auto colour = [&] { put16le(b, c565), put16le(b, c565), put32le(b, 0); };
      switch (kind) {
        case Bc::Bc1: colour(); break;
        case Bc::Bc3: channel(0x80), colour(); break;
        case Bc::Bc4: channel(p[0]); break;
        case Bc::Bc5: channel(p[0]), channel(p[1]); break;
      }
    }
  }
  return b;
}

Bytes dds_bgra(const RgbImage& img) {
  // The masks are for a little-endian 32-bit value, so red, 0xFF0000, is the third byte and pixels
  // are written blue, green, red, alpha. The alpha of 0x40 must be dropped.
  Bytes b = dds_header(img.width, img.height, 0x41, nullptr, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u});
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    b += char(img.pixels[i + 2]), b += char(img.pixels[i + 1]), b += char(img.pixels[i]), b += '\x40';
  }
  return b;
}

RgbImage bc_channels(RgbImage img, Bc kind) {
  // What is left of a picture after such a format: a single channel comes back as grey, and two
  // channels as red and green with blue at 0.
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    if (kind == Bc::Bc4) img.pixels[i + 1] = img.pixels[i + 2] = img.pixels[i];
    if (kind == Bc::Bc5) img.pixels[i + 2] = 0;
  }
  return img;
}

// An icon file with one entry per image given, each stored as PNG or as a
// 32-bit BMP with its transparency mask.
Bytes ico(const std::vector<std::pair<RgbImage, bool /*png*/>>& entries) {
  std::vector<Bytes> data;
  for (const auto& [img, as_png] : entries) {
    if (as_png) {
      data.push_back(stb_png(img, 4));
      continue;
    }
    Bytes d;
    // The height in the bitmap header counts the rows of colour and those of the mask, hence twice
    // the image's own.
    put32le(d, 40), put32le(d, img.width), put32le(d, img.height * 2);
    put16le(d, 1), put16le(d, 32);
    d += Bytes(24, '\0');
    for (std::uint32_t y = img.height; y-- > 0;) {  // bottom-up
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + x) * 3;
        d += char(p[2]), d += char(p[1]), d += char(p[0]), d += '\xFF';
      }
    }
    // One mask bit a pixel with rows padded to 4 bytes: 64 pixels take 8 bytes, 16 pixels take 4.
    // All zero means that no pixel is masked out.
    d += Bytes(((img.width + 31) / 32) * 4 * img.height, '\0');
    data.push_back(d);
  }
  Bytes b;
  put16le(b, 0), put16le(b, 1), put16le(b, std::uint32_t(entries.size()));
  // Image data starts behind the 6-byte header and 16 bytes per entry, at 38 for two images; each
  // entry moves the offset on by its own size.
  std::uint32_t offset = 6 + 16 * std::uint32_t(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& img = entries[i].first;
    // A side is one byte, where 0 stands for 256; the mask gives just that for 256.
    b += char(img.width & 0xFF), b += char(img.height & 0xFF), b += '\0', b += '\0';
    put16le(b, 1), put16le(b, 32), put32le(b, std::uint32_t(data[i].size())), put32le(b, offset);
    offset += std::uint32_t(data[i].size());
  }
  for (const auto& d : data) b += d;
  return b;
}

Bytes stb_write(const RgbImage& img, const char* kind) {
  Bytes out;
  const int w = int(img.width), h = int(img.height);
  const std::string k = kind;
  if (k == "bmp") stbi_write_bmp_to_func(append_to, &out, w, h, 3, img.pixels.data());
  stbi_write_tga_with_rle = 0;  // so that a cut is seen from the header
  if (k == "tga") stbi_write_tga_to_func(append_to, &out, w, h, 3, img.pixels.data());
  if (k == "jpg") stbi_write_jpg_to_func(append_to, &out, w, h, 3, img.pixels.data(), 95);
  if (k == "hdr") {
    std::vector<float> f(img.pixels.begin(), img.pixels.end());
    // Stored as 0 to 1, like the EXR samples, and likewise expected back without any change of
    // brightness.
    for (auto& v : f) v /= 255.0f;
    stbi_write_hdr_to_func(append_to, &out, w, h, 3, f.data());
  }
  return out;
}

// expected is what the format can hold, not always the picture that went in: bitmaps are compared
// in black and white and Bc4 in grey.
struct FormatCase {
  std::string name;  // also the file name: its extension picks the decoder
  Bytes bytes;
  RgbImage expected;
};

// One real image of every layout of every format with a decoder.
std::vector<FormatCase> format_cases(const fs::path& scratch, int w = 64, int h = 48) {
  const auto colour = picture(w, h), grey = picture(w, h, true), block = blocky(w, h);
  const auto other = picture(w, h, true);
  // Files with several images hold different ones, so picking the wrong one shows: the animations
  // expect their first frame and the icons, where a 16 x 16 image comes first, the larger second.
  // The TIFF and EXR writers use the one scratch file in turn, each call writing it anew and
  // reading it back before the next.
  std::vector<FormatCase> c = {
      {"rgb.png", stb_png(colour, 3), colour},
      {"grey.png", stb_png(grey, 1), grey},
      {"alpha.png", stb_png(colour, 4), colour},
      {"photo.jpg", stb_write(colour, "jpg"), colour},
      {"animated.gif", gif({grey, thresholded(other)}), grey},
      {"lossless-alpha.webp", webp(colour, true), colour},
      {"lossy.webp", webp(colour, false), colour},
      {"animated.webp", animated_webp(colour, grey), colour},
      {"rgb-lzw.tif", tiff(scratch, colour, TiffLayout::Rgb8), colour},
      {"grey16.tiff", tiff(scratch, grey, TiffLayout::Grey16), grey},
      {"rgba.tiff", tiff(scratch, colour, TiffLayout::Rgba8), colour},
      {"float.tiff", tiff(scratch, colour, TiffLayout::Float), colour},
      {"a.tga", stb_write(colour, "tga"), colour},
      {"a.bmp", stb_write(colour, "bmp"), colour},
      {"float.hdr", stb_write(colour, "hdr"), colour},
      {"half.exr", exr(scratch, colour), colour},
      {"luminance.exr", exr(scratch, grey, ExrLayout::Luminance), grey},
      {"tiled.exr", exr(scratch, colour, ExrLayout::Tiled), colour},
      {"bgra.dds", dds_bgra(colour), colour},
      {"bc1.dds", dds_blocks(block, Bc::Bc1), block},
      {"bc3.dds", dds_blocks(block, Bc::Bc3), block},
      {"bc4.dds", dds_blocks(block, Bc::Bc4), bc_channels(block, Bc::Bc4)},
      {"bc5.dds", dds_blocks(block, Bc::Bc5), bc_channels(block, Bc::Bc5)},
      {"png-entry.ico", ico({{picture(16, 16), false}, {colour, true}}), colour},
      {"bmp-entry.ico", ico({{picture(16, 16), true}, {colour, false}}), colour},
      {"plain.pbm", pnm(grey, '1'), thresholded(grey)},
      {"binary.pbm", pnm(grey, '4'), thresholded(grey)},
      {"plain.pgm", pnm(grey, '2'), grey},
      {"binary16.pgm", pnm(grey, '5', 65535), grey},
      {"plain.ppm", pnm(colour, '3', 1000), colour},
      {"binary.ppm", pnm(colour, '6'), colour},
      {"rgba.pam", pam_rgba(colour), colour},
      {"image.ff", farbfeld(colour), colour},
      {"rgb.qoi", qoi(colour, 3), colour},
      {"rgba.qoi", qoi(colour, 4), colour},
  };
  return c;
}

// Only a view: the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> as_span(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// w and h must be the JPEG's own size, as the buffer holds exactly that many pixels; a pitch of 0
// means rows without padding.
std::vector<std::uint8_t> jpeg_pixels(const std::vector<std::uint8_t>& jpeg, int w, int h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return rgb;
}

}  // namespace

// ---------------------------------------------------------------------------
// The fitting rule, base64, extensions and MIME types

TEST(ThumbnailRule, FitsTheLongerSideToTheBox) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  const Case cases[] = {
      {300, 200, 128, 85},  {4000, 3000, 128, 96}, {3000, 4000, 96, 128}, {1920, 1080, 128, 72},
      {1080, 1920, 72, 128}, {256, 3, 128, 2},     {1000, 10, 128, 1},    {10000, 1, 128, 1},
      {1, 10000, 1, 128},   {1, 1, 128, 128},      {100, 50, 128, 64},    {128, 128, 128, 128},
  };
  // The longer side becomes 128 whether that shrinks or enlarges, and the other is rounded but
  // never below 1. For 300 x 200 it is 85.3, so 85; for 256 x 3 it is 1.5, so 2; for 10000 x 1 it
  // is 0.01, raised to 1.
  for (const auto& c : cases) {
    EXPECT_EQ(fit_thumbnail_size(c.w, c.h), (ThumbnailSize{c.tw, c.th})) << c.w << "x" << c.h;
  }
}

TEST(ThumbnailRule, ResampleAveragesAreasAndBlendsWhenEnlarging) {
  // 4 x 2: left half black/white columns, right half red.
  RgbImage src{4, 2, {}};
  const std::uint8_t rows[2][12] = {{0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0},
                                    {0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0}};
  for (const auto& r : rows) src.pixels.insert(src.pixels.end(), r, r + 12);
  // Each result pixel covers 2 x 2 source pixels: the left one averages two black and two white,
  // 127.5, rounded up to 128.
  const auto half = resample_area(src, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{128, 128, 128, 255, 0, 0}));

  // Enlarging a single pixel repeats it; enlarging two blends between them.
  const auto big = resample_area(RgbImage{1, 1, {10, 20, 30}}, 3, 2);
  for (std::size_t i = 0; i < big.pixels.size(); i += 3) {
    EXPECT_EQ(big.pixels[i], 10);
    EXPECT_EQ(big.pixels[i + 2], 30);
  }
  // The expected values fit source positions of x * 2 / 4, so the columns lie at 0, 0.5, 1 and 1.5
  // and the second is 100. Sampling by pixel centres would give 50 there.
  const auto blend = resample_area(RgbImage{2, 1, {0, 0, 0, 200, 200, 200}}, 4, 1);
  EXPECT_EQ(blend.pixels[0], 0);
  EXPECT_EQ(blend.pixels[3], 100);  // halfway between the two
  EXPECT_EQ(blend.pixels[6], 200);
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  // The lengths 1 to 6 go through each amount of padding twice, and the bytes FB FF BF split into
  // 62, 63, 62, 63, the two characters that are neither letters nor digits.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())), want);
  }
}

TEST(MimeGuess, ExtensionsAndTypes) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
    const char* mime;
  };
  const Case cases[] = {
      {"/x/photo.png", "png", "image/png"},
      {"photo.JPG", "JPG", "image/jpeg"},
      {"clip.Mp4", "Mp4", "video/mp4"},
      {"movie.mkv", "mkv", "video/x-matroska"},
      {"archive.tar.zst", "zst", "application/zstd"},
      {"notes.txt", "txt", "text/plain"},
      {"data.unknownext", "unknownext", "application/octet-stream"},
      {"README", std::nullopt, "application/octet-stream"},
      {".bashrc", std::nullopt, "application/octet-stream"},
      {".hidden.png", "png", "image/png"},
      {"trailing.", "", "application/octet-stream"},
      {"..", std::nullopt, "application/octet-stream"},
      {"dir/", std::nullopt, "application/octet-stream"},
      {"caf\xC3\xA9.gif", "gif", "image/gif"},
      {"bad.\xFFpng", "\xFFpng", "application/octet-stream"},
  };
  // An extension is returned as written, capitals and broken bytes included, while the type lookup
  // ignores case. "trailing." has an empty extension but ".bashrc" has none, since a dot at the
  // start belongs to the name.
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(guess_mime_type(c.path), c.mime) << c.path;
  }
  // Every image type we can make a thumbnail of is guessed as an image.
  for (const char* p : {"a.png", "a.jpeg", "a.gif", "a.bmp", "a.tga", "a.hdr", "a.ppm", "a.pgm"}) {
    EXPECT_TRUE(guess_mime_type(p).starts_with("image/")) << p;
  }
}

TEST(ImageFormats, ChosenByExtensionOnly) {
  const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
      {"a.png", ImageFormat::Png},      {"a.PNG", ImageFormat::Png},   {"a.Jpg", ImageFormat::Jpeg},
      {"a.jpeg", ImageFormat::Jpeg},    {"a.tiff", ImageFormat::Tiff}, {"a.farbfeld", ImageFormat::Farbfeld},
      {"a.pam", ImageFormat::Pnm},      {"a.avif", ImageFormat::Avif}, {"a.heic", std::nullopt},
      {"png", std::nullopt},            {"..", std::nullopt},          {"a.", std::nullopt},
  };
  // No file is opened here. Avif has a format of its own, whereas heic is unknown and a bare "png"
  // is a name without an extension.
  for (const auto& [path, want] : cases) EXPECT_EQ(image_format_for_path(path), want) << path;
}

// ---------------------------------------------------------------------------
// Image thumbnails

TEST_F(PreviewTest, PngAndJpegGiveFittedBase64Jpegs) {
  struct Case {
    const char* name;
    int w, h, comp;
    int tw, th;
  };
  const Case cases[] = {
      {"wide.png", 300, 200, 3, 128, 85},  {"tall.png", 30, 40, 3, 96, 128},
      {"tiny.png", 1, 1, 3, 128, 128},     {"grey.png", 100, 50, 1, 128, 64},
      {"alpha.png", 64, 64, 4, 128, 128},  {"photo.jpg", 400, 300, 3, 128, 96},
      {"UPPER.JPG", 1920, 1080, 3, 128, 72}, {"long.jpeg", 256, 3, 3, 128, 2},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    const std::string ext = path.extension().string();
    // The comparison is exact, so everything but ".png" is written as JPEG, "UPPER.JPG" among
    // them.
    if (ext == ".png") write_png(path, c.w, c.h, c.comp);
    else write_jpeg(path, c.w, c.h);
    const auto thumb = make_image_thumbnail(path);
    ASSERT_TRUE(thumb.has_value()) << c.name;
    const auto info = thumbnail_info(*thumb);
    EXPECT_EQ(info.width, c.tw) << c.name;
    EXPECT_EQ(info.height, c.th) << c.name;
    // The thumbnail keeps colour at full resolution, whatever the source file used.
    EXPECT_EQ(info.subsampling, TJSAMP_444) << c.name;
  }
}

TEST_F(PreviewTest, OtherFormatsAndTheirBrokenForms) {
  const auto px = gradient(60, 40, 3);
  ASSERT_TRUE(stbi_write_bmp((dir_ / "a.bmp").c_str(), 60, 40, 3, px.data()));
  ASSERT_TRUE(stbi_write_tga((dir_ / "a.tga").c_str(), 60, 40, 3, px.data()));
  std::vector<float> fpx(px.size());
  for (std::size_t i = 0; i < px.size(); ++i) fpx[i] = px[i] / 255.0f;
  ASSERT_TRUE(stbi_write_hdr((dir_ / "a.hdr").c_str(), 60, 40, 3, fpx.data()));
  // 16-bit grey, which the decoder converts to colour on our side.
  std::string pgm16 = "P5\n60 40\n65535\n";
  for (int i = 0; i < 60 * 40; ++i) pgm16 += std::string("\x80\x00", 2);
  write_file(dir_ / "wide.pgm", pgm16);
  write_file(dir_ / "a.ppm", "P6\n60 40\n255\n" + std::string(60 * 40 * 3, '\x20'));
  write_file(dir_ / "dot.gif", kTinyGif);
  for (const char* name : {"a.bmp", "a.tga", "a.hdr", "wide.pgm", "a.ppm", "dot.gif"}) {
    const auto thumb = make_image_thumbnail(dir_ / name);
    ASSERT_TRUE(thumb.has_value()) << name;
    const auto info = thumbnail_info(*thumb);
    EXPECT_EQ(info.width, 128) << name;
    // 60 x 40 fits to 128 x 85, from 85.3; the single pixel of the GIF is enlarged to the full
    // square.
    EXPECT_EQ(info.height, name == std::string("dot.gif") ? 128 : 85) << name;
  }

  // Run-length HDR data cut short must come back (with whatever part of the
  // picture is there, or none), not spin forever.
  std::ifstream in(dir_ / "a.hdr", std::ios::binary);
  const std::string hdr(std::istreambuf_iterator<char>(in), {});
  // Only the return matters here, so the result is dropped: after 100 bytes, at the half, and 40
  // bytes before the end.
  for (std::size_t cut : {std::size_t{100}, hdr.size() / 2, hdr.size() - 40}) {
    write_file(dir_ / "cut.hdr", hdr.substr(0, cut));
    (void)make_image_thumbnail(dir_ / "cut.hdr");
  }
  // BMP content under the names of other formats.
  for (const char* name : {"a.webp", "a.tiff", "a.qoi", "a.ff", "a.exr", "a.ico", "a.dds"}) {
    fs::copy_file(dir_ / "a.bmp", dir_ / name);
    EXPECT_EQ(make_image_thumbnail(dir_ / name), std::nullopt) << name;
  }
}

TEST_F(PreviewTest, EveryFormatGivesAThumbnailOfItsPicture) {
  for (const auto& c : format_cases(dir_ / "scratch")) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    write_file(path, c.bytes);
    // Decoded once directly, because make_image_thumbnail answers just nullopt on failure and this
    // call has the decoder's message. The dereference relies on each case name having a known
    // extension.
    const auto decoded = decode_image_as(*image_format_for_path(path), as_span(c.bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const auto thumb = make_image_thumbnail(path);
    ASSERT_TRUE(thumb.has_value());
    const auto info = thumbnail_info(*thumb);
    ASSERT_EQ(info.width, 128);
    ASSERT_EQ(info.height, 96);
    // Against the fitted source picture: only JPEG's own losses remain, and
    // a channel out of place or a row out of order would be far off.
    const auto want = resample_area(c.expected, 128, 96);
    // Both sides go through the same fitting to 128 x 96, so they can be compared sample by
    // sample. The mean catches a shift of the whole picture, the worst value a fault in one spot
    // that the mean would hide.
    const auto got = jpeg_pixels(decode_base64(*thumb), 128, 96);
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(int(got[i]) - int(want.pixels[i]));
      total += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(total / double(got.size()), 4.0);
    EXPECT_LT(worst, 64);
  }
}

TEST_F(PreviewTest, BrokenFilesOfEveryFormatGiveNoThumbnail) {
  const auto cases = format_cases(dir_ / "scratch");
  // Cut short: half, and just past the header.
  for (const auto& c : cases) {
    // For files above 80 bytes the second cut is at byte 40; for smaller ones both cuts are the
    // same.
    for (std::size_t cut : {c.bytes.size() / 2, std::min<std::size_t>(c.bytes.size() / 2, 40)}) {
      // PNM's plain bitmaps and a few others end their data early without
      // harm to the header; what matters is no crash and no picture claimed
      // from missing data.
      write_file(dir_ / c.name, c.bytes.substr(0, cut));
      EXPECT_EQ(make_image_thumbnail(dir_ / c.name), std::nullopt) << c.name << " cut at " << cut;
    }
  }
  // Content of one format under another's name is handed to the named
  // format's decoder, which refuses it.
  const auto png = cases.front().bytes;
  // The bytes are those of rgb.png, the first case, so they are valid in themselves and only the
  // name is wrong.
  for (const char* name : {"png.jpg", "png.webp", "png.tiff", "png.exr", "png.dds", "png.ico", "png.ppm",
                           "png.ff", "png.qoi", "png.bmp", "png.gif", "png.hdr", "png.tga", "png.avif"}) {
    write_file(dir_ / name, png);
    EXPECT_EQ(make_image_thumbnail(dir_ / name), std::nullopt) << name;
  }
}

TEST_F(PreviewTest, OversizedDimensionsAreRefusedFromTheHeader) {
  // Headers claiming 100000 x 100000 pixels (or the format's largest), with
  // next to no data: each decoder must refuse from the header alone.
  Bytes ff = "farbfeld";
  put32be(ff, 100000), put32be(ff, 100000);
  Bytes qoif = "qoif";
  put32be(qoif, 100000), put32be(qoif, 100000);
  qoif += "\x04";
  qoif += '\0';
  Bytes ico_bmp;
  {
    Bytes dib;
    // The icon's bitmap header gives 200000 rows for colour and mask together, so 100000 of
    // picture.
    put32le(dib, 40), put32le(dib, 100000), put32le(dib, 200000), put16le(dib, 1), put16le(dib, 32);
    dib += Bytes(24, '\0');
    put16le(ico_bmp, 0), put16le(ico_bmp, 1), put16le(ico_bmp, 1);
    // The entry's fields before size and offset stay 0, so the large size is claimed by the bitmap
    // header alone. Offset 22 is the 6-byte header plus one entry of 16.
    ico_bmp += Bytes(8, '\0');
    put32le(ico_bmp, std::uint32_t(dib.size())), put32le(ico_bmp, 22);
    ico_bmp += dib;
  }
  // A WebP whose extended header gives a 16384 x 16384 canvas.
  Bytes vp8x = "RIFF";
  // The size counts what follows it: 4 bytes of "WEBP", 8 of chunk header and 10 of content.
  put32le(vp8x, 4 + 8 + 10);
  vp8x += "WEBPVP8X";
  put32le(vp8x, 10);
  vp8x += Bytes("\x02\0\0\0", 4);  // animated
  // Each side is stored less one in three bytes, low byte first: 0x3FFF means 16384. As RGB that
  // is 805306368 bytes, over the 536870912 of the limit.
  vp8x += Bytes("\xFF\x3F\0\xFF\x3F\0", 6);

  const std::pair<const char*, Bytes> cases[] = {
      {"a.ff", ff},
      {"a.qoi", qoif},
      {"a.dds", dds_header(100000, 100000, 0x4, "DXT1")},
      {"b.dds", dds_header(100000, 100000, 0x40, nullptr, 32, {0xFF0000, 0xFF00, 0xFF, 0})},
      {"a.ppm", "P6\n100000 100000\n255\n"},
      {"a.pbm", "P1\n100000 100000\n"},
      {"a.pam", "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 3\nMAXVAL 255\nENDHDR\n"},
      {"a.ico", ico_bmp},
      {"a.webp", vp8x},
  };
  for (const auto& [name, bytes] : cases) {
    const auto format = image_format_for_path(name);
    ASSERT_TRUE(format.has_value()) << name;
    const auto r = decode_image_as(*format, as_span(bytes));
    ASSERT_FALSE(r.ok()) << name;
    // The text of the limit proves the reason: these files also lack their data, and a decoder
    // that got that far would fail with another message.
    EXPECT_NE(r.error().message().find("512 MiB"), std::string::npos) << name << ": " << r.error().message();
  }

  // TIFF and OpenEXR headers written by their own libraries.
  {
    TIFF* t = TIFFOpen((dir_ / "huge.tiff").c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 100000u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 100000u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);
    // One row of 100000 RGB pixels, enough for libtiff to write a file with a proper directory.
    std::vector<std::uint8_t> row(300000);
    TIFFWriteScanline(t, row.data(), 0, 0);
    TIFFClose(t);
  }
  const auto tiff_bytes = read_bytes(dir_ / "huge.tiff");
  const auto tiff_r = decode_image_as(ImageFormat::Tiff, as_span(tiff_bytes));
  ASSERT_FALSE(tiff_r.ok());
  EXPECT_NE(tiff_r.error().message().find("512 MiB"), std::string::npos) << tiff_r.error().message();
  {
    // No row is written; the file is finished when the object goes out of scope. As 8-bit RGB,
    // 20000 x 20000 needs 1200000000 bytes, past the limit although smaller than the other cases.
    Imf::RgbaOutputFile out((dir_ / "huge.exr").c_str(), 20000, 20000, Imf::WRITE_RGB);
  }
  const auto exr_bytes = read_bytes(dir_ / "huge.exr");
  const auto exr_r = decode_image_as(ImageFormat::OpenExr, as_span(exr_bytes));
  ASSERT_FALSE(exr_r.ok());
  EXPECT_NE(exr_r.error().message().find("512 MiB"), std::string::npos) << exr_r.error().message();
}

TEST_F(PreviewTest, TransparentPixelsKeepTheirStoredColour) {
  // Fully transparent pure red: blending would give black or white.
  std::vector<unsigned char> px(16 * 16 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 255;
  const auto path = dir_ / "clear.png";
  ASSERT_TRUE(stbi_write_png(path.c_str(), 16, 16, 4, px.data(), 16 * 4));
  const auto thumb = make_image_thumbnail(path);
  ASSERT_TRUE(thumb.has_value());
  const auto jpeg = decode_base64(*thumb);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> rgb(128 * 128 * 3);
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 128, 0, 128, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // The bounds leave room for JPEG's losses on a plain red surface.
  EXPECT_GT(rgb[0], 240);
  EXPECT_LT(rgb[1], 16);
  EXPECT_LT(rgb[2], 16);
}

// An empty data chunk before the first one with data is valid PNG; the
// decoder once copied it into a buffer it had not allocated yet.
TEST_F(PreviewTest, APngWhoseFirstDataChunkIsEmptyGivesAThumbnail) {
  Bytes png = stb_png(picture(40, 30), 3);
  // Finds the type field of the first data chunk. The four bytes before it are the chunk's length,
  // so inserting at idat - 4 puts a whole new chunk in front.
  const auto idat = png.find("IDAT");
  ASSERT_NE(idat, Bytes::npos);
  // Length 0, the type, and the CRC-32 of the type alone.
  png.insert(idat - 4, Bytes("\x00\x00\x00\x00IDAT\x35\xaf\x06\x1e", 12));
  write_file(dir_ / "empty-first-chunk.png", png);
  EXPECT_TRUE(make_image_thumbnail(dir_ / "empty-first-chunk.png").has_value());
}

TEST_F(PreviewTest, AnythingWrongGivesNoThumbnail) {
  write_png(dir_ / "real.png", 20, 20);
  const std::string png = [&] {
    std::ifstream in(dir_ / "real.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // A PNG header claiming 16000 x 16000 RGBA pixels: a size the decoder itself
  // would attempt, but beyond the memory limit.
  std::string huge("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x3E\x80\0\0\x3E\x80\x08\x06\0\0\0\0\0\0\0", 33);
  // Nothing but the end chunk follows, so there is no pixel data at all. At three bytes a pixel
  // 16000 x 16000 makes 768000000 bytes, against a limit of 536870912.
  huge += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

  write_file(dir_ / "png-named.jpg", png);
  write_file(dir_ / "truncated.png", png.substr(0, png.size() / 2));
  write_file(dir_ / "garbage.png", std::string(4096, '\x5A'));
  write_file(dir_ / "empty.png", "");
  write_file(dir_ / "garbage.tga", "not a targa at all");
  write_file(dir_ / "huge.png", huge);
  // The content is a good PNG in the next three files; their names alone decide that there is no
  // thumbnail.
  write_file(dir_ / "photo.heic", png);
  write_file(dir_ / "photo.avif", png);
  write_file(dir_ / "noextension", png);
  fs::create_directories(dir_ / "folder.png");

  for (const char* name : {"png-named.jpg", "truncated.png", "garbage.png", "empty.png", "garbage.tga",
                           "huge.png", "photo.heic", "photo.avif", "noextension", "folder.png",
                           "missing.png"}) {
    std::vector<std::string> lines;
    lines = captured_lines([&] { EXPECT_EQ(make_image_thumbnail(dir_ / name), std::nullopt) << name; });
    // A picture that cannot be shown is an ordinary case for images and must pass in silence,
    // unlike a failed video, which warns.
    EXPECT_TRUE(lines.empty()) << name << " logged " << lines.front();
  }

  // The oversized picture is refused before anything is decoded.
  const auto decoded = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message().find("512 MiB"), std::string::npos) << decoded.error().message();
}

TEST_F(PreviewTest, CorruptedImagesNeverCrashTheDecoder) {
  write_png(dir_ / "seed.png", 40, 30, 4);
  write_jpeg(dir_ / "seed.jpg", 40, 30);
  const auto px = gradient(40, 30, 3);
  ASSERT_TRUE(stbi_write_bmp((dir_ / "seed.bmp").c_str(), 40, 30, 3, px.data()));
  ASSERT_TRUE(stbi_write_tga((dir_ / "seed.tga").c_str(), 40, 30, 3, px.data()));
  std::vector<float> fpx(px.begin(), px.end());
  ASSERT_TRUE(stbi_write_hdr((dir_ / "seed.hdr").c_str(), 40, 30, 3, fpx.data()));
  write_file(dir_ / "seed.pgm", "P5\n40 30\n255\n" + std::string(40 * 30, '\x40'));
  write_file(dir_ / "seed.gif", kTinyGif);
  // The variable allows longer runs without a rebuild; 300 rounds per file is the default.
  const int rounds = std::getenv("QF_PREVIEW_FUZZ_ROUNDS") ? std::atoi(std::getenv("QF_PREVIEW_FUZZ_ROUNDS")) : 300;
  for (const char* seed : {"seed.png", "seed.jpg", "seed.bmp", "seed.tga", "seed.hdr", "seed.pgm", "seed.gif"}) {
    std::ifstream in(dir_ / seed, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Flip bytes at many places, one at a time, and cut the file short.
    std::uint32_t rng = 12345;
    for (int i = 0; i < rounds; ++i) {
      std::string bad = bytes;
      rng = rng * 1664525u + 1013904223u;
      // Leaves the first 8 bytes alone, so that most damage lies behind a signature and gets past
      // the recognition of the format. The number sequence starts from a fixed value, so a crash
      // comes back on the next run.
      const std::size_t at = 8 + rng % (bad.size() - 8);
      // The value used for the XOR is between 1 and 255, so the byte always changes.
      bad[at] = static_cast<char>(bad[at] ^ (1 + (rng >> 24) % 255));
      // Every third round cuts at the changed byte and so drops it again, which leaves a plain
      // truncation.
      if (i % 3 == 0) bad.resize(at);
      (void)decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
    }
  }
  // Every format's own decoder, on small pictures of each layout.
  for (const auto& c : format_cases(dir_ / "scratch", 12, 8)) {
    const auto format = *image_format_for_path(c.name);
    std::uint32_t rng = 777;
    for (int i = 0; i < rounds; ++i) {
      Bytes bad = c.bytes;
      rng = rng * 1664525u + 1013904223u;
      // Here any byte may change, the signature too, as the decoder is named outright and not
      // found from the content.
      const std::size_t at = rng % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 + (rng >> 24) % 255));
      if (i % 3 == 0) bad.resize(at);
      const auto r = decode_image_as(format, as_span(bad));
      if (r.ok()) {
        // Damaged data may still decode, but then the buffer must match the size it claims, or
        // code that walks the pixels would read past its end.
        EXPECT_EQ(r->pixels.size(), std::size_t(r->width) * r->height * 3) << c.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Share preview: thumbnails by MIME type, MIME type of the shared path

TEST_F(PreviewTest, SharePreviewByKindOfPath) {
  write_png(dir_ / "pic.png", 50, 50);
  write_file(dir_ / "notes.txt", "hello");
  write_file(dir_ / "blob.unknownext", "x");
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "pic.png", dir_ / "link.png");

  EXPECT_TRUE(share_thumbnail(dir_ / "pic.png").has_value());
  EXPECT_TRUE(share_thumbnail(dir_ / "link.png").has_value());  // links are followed
  EXPECT_EQ(share_thumbnail(dir_ / "notes.txt"), std::nullopt);
  EXPECT_EQ(share_thumbnail(dir_ / "folder"), std::nullopt);
  // An image name without a file behind it gives no thumbnail.
  EXPECT_EQ(share_thumbnail(dir_ / "gone.png"), std::nullopt);

  EXPECT_EQ(share_mime_type(dir_ / "pic.png"), "image/png");
  EXPECT_EQ(share_mime_type(dir_ / "notes.txt"), "text/plain");
  EXPECT_EQ(share_mime_type(dir_ / "blob.unknownext"), "application/octet-stream");
  EXPECT_EQ(share_mime_type(dir_ / "folder"), "inode/directory");
  // Whatever is not there is answered like a folder, even with an image's extension.
  EXPECT_EQ(share_mime_type(dir_ / "gone.png"), "inode/directory");
}

// ---------------------------------------------------------------------------
// Video thumbnails

TEST(FfmpegSearch, CandidatesInOrderWithoutRepeats) {
  const fs::path exe = "/opt/qf/bin/quillferry";
  using V = std::vector<fs::path>;
  const V beside = {"/opt/qf/bin/ffmpeg.exe", "/opt/qf/bin/ffmpeg",
                    "/opt/qf/bin/ffmpeg-x86_64-pc-windows-msvc.exe",
                    "/opt/qf/bin/ffmpeg-x86_64-pc-windows-gnu.exe"};
  // Puts together the expected list: the configured path if there is one, the files beside the
  // executable, and plain "ffmpeg" for the search through PATH at the end.
  auto with = [&](std::vector<fs::path> head, const V& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back("ffmpeg");
    return head;
  };
  // Null, blank, empty and non-UTF-8 settings count as not set. A usable one is taken as written,
  // so the spaces around "/usr/bin/ffmpeg" stay in the path.
  EXPECT_EQ(vp::ffmpeg_candidates(nullptr, exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("   \t", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("\xFF/ffmpeg", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates(" /usr/bin/ffmpeg ", exe), with({" /usr/bin/ffmpeg "}, beside));
  // Equal to a sidecar: tried once, at the first place.
  EXPECT_EQ(vp::ffmpeg_candidates("/opt/qf/bin/ffmpeg", exe),
            with({"/opt/qf/bin/ffmpeg"}, V{beside[0], beside[2], beside[3]}));
  // The setting equals the last candidate and is listed once. Without an executable path, or with
  // one that has no folder, there is no place beside it to look in.
  EXPECT_EQ(vp::ffmpeg_candidates("ffmpeg", std::nullopt), (V{"ffmpeg"}));
  EXPECT_EQ(vp::ffmpeg_candidates(nullptr, fs::path("quillferry")), (V{"ffmpeg"}));
}

TEST_F(PreviewTest, FfmpegGetsTheFixedCommandLineAndNoOptionFromTheName) {
  // A stand-in ffmpeg that records its arguments, one per line, and fails.
  const auto log = dir_ / "args.txt";
  const auto fake = dir_ / "fake-ffmpeg";
  // The script appends, so the file gathers the arguments of every run in order. It uses only what
  // the shell has built in, since PATH leads nowhere during the test.
  write_script(fake, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                         "'; done\necho 'no frame here' >&2\nexit 1\n");
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  EnvGuard path("PATH");
  env.set(fake.string());
  // A folder that does not exist, so an ffmpeg installed on the machine cannot step in.
  path.set((dir_ / "empty-path").string());

  const auto cwd = fs::current_path();
  // The name is passed relative to the folder, so that it begins with "-" as an option would. The
  // old folder is restored before the first assertion, because a failing one leaves the test and
  // the others would run in a folder that is removed.
  fs::current_path(dir_);
  write_file(dir_ / "-version.mp4", "x");
  const auto result = vp::make_video_thumbnail("-version.mp4");
  fs::current_path(cwd);

  ASSERT_FALSE(result.ok());
  std::ifstream in(log);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const std::string input = "file:" + (dir_ / "-version.mp4").string();
  std::vector<std::string> want;
  // One run per seek point: at 1 s, then 0.2 s, then the very start. The input is always "file:"
  // and the absolute path, so the leading "-" of the name never begins an argument.
  for (const char* seek : {"1", "0.2", "0"}) {
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-ss"}) want.push_back(a);
    want.push_back(seek);
    want.push_back("-i");
    want.push_back(input);
    for (const char* a : {"-frames:v", "1", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}) want.push_back(a);
  }
  EXPECT_EQ(args, want);
  // The names beside the executable and "ffmpeg" on PATH are missing, so the
  // records name them rather than the stand-in's own failure.
  EXPECT_NE(result.error().message().find("ffmpeg executable not found"), std::string::npos);
  EXPECT_EQ(result.error().message().find("no frame here"), std::string::npos);
}

TEST_F(PreviewTest, MissingFfmpegGivesTheWarningAndNoThumbnail) {
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  EnvGuard path("PATH");
  const auto absent = dir_ / "no" / "ffmpeg";
  env.set(absent.string());
  path.set((dir_ / "empty-path").string());
  write_file(dir_ / "clip.mp4", "not really a video");

  const auto result = vp::make_video_thumbnail(dir_ / "clip.mp4");
  ASSERT_FALSE(result.ok());
  // The folder of the running test program, where the search looks for the sidecar names.
  const auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  std::string tried = absent.string();
  for (auto name : vp::FFMPEG_SIDECAR_NAMES) tried += ", " + (exe / name).string();
  tried += ", ffmpeg";
  const std::string not_found =
      "ffmpeg executable not found (set QUILLFERRY_FFMPEG_PATH or bundle a sidecar). Tried: " + tried;
  // Each seek point goes through all candidates anew, so the same text appears three times.
  EXPECT_EQ(result.error().message(), "ffmpeg fallback failed for all seek points: ss=1: " + not_found +
                                          " | ss=0.2: " + not_found + " | ss=0: " + not_found);

  // Starts with a value, so that nullopt afterwards must come from the call.
  std::optional<std::string> thumb = "unset";
  const auto lines = captured_lines([&] { thumb = share_thumbnail(dir_ / "clip.mp4"); });
  EXPECT_EQ(thumb, std::nullopt);
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.find("WARN") != std::string::npos) warnings.push_back(l);
  }
  // The first warning reports the change to ffmpeg, the second the final failure with the file's
  // name.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("quillferry_lib::os::video_preview::windows"), std::string::npos);
  EXPECT_NE(warnings[0].find("media foundation thumbnail failed, falling back to ffmpeg"), std::string::npos);
  EXPECT_NE(warnings[0].find("Media Foundation frame extraction is unavailable, using ffmpeg fallback"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("quillferry_lib::capabilities::preview::video"), std::string::npos);
  EXPECT_NE(warnings[1].find("video thumbnail generation failed"), std::string::npos);
  EXPECT_NE(warnings[1].find("file_name=clip.mp4"), std::string::npos);
  EXPECT_NE(warnings[1].find("ffmpeg fallback failed for all seek points"), std::string::npos);
}

TEST_F(PreviewTest, UndecodableFfmpegOutputEndsTheSeekPoint) {
  const auto fake = dir_ / "fake-ffmpeg";
  // The script ends with success, so the failure is found only when its output is decoded.
  write_script(fake, "printf 'this is no image'\n");
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  env.set(fake.string());
  write_file(dir_ / "clip.mp4", "x");
  const auto result = vp::make_video_thumbnail(dir_ / "clip.mp4");
  ASSERT_FALSE(result.ok());
  const std::string msg = result.error().message();
  EXPECT_NE(msg.find("ss=1: Failed to decode ffmpeg frame image: "), std::string::npos) << msg;
  EXPECT_NE(msg.find(" | ss=0: Failed to decode ffmpeg frame image: "), std::string::npos) << msg;
  // After a run that ended well but gave no picture, the other candidates are not tried for that
  // seek point; they would have added "not found".
  EXPECT_EQ(msg.find("not found"), std::string::npos) << msg;
}

TEST_F(PreviewTest, ShortVideoGivesAThumbnail) {
  if (!has_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  // A path set on this machine must not decide which ffmpeg is used.
  env.unset();
  struct Case {
    const char* name;
    const char* size;
    int tw, th;
  };
  // One second long: there is no frame at 1 s, so a later seek point serves.
  const Case cases[] = {{"landscape.mp4", "320x240", 128, 96}, {"portrait.mkv", "90x160", 72, 128}};
  for (const auto& c : cases) {
    const auto video = dir_ / c.name;
    make_video(video, c.size, "1");
    const auto jpeg = vp::make_video_thumbnail(video);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
    // make_video_thumbnail gives the JPEG's bytes, share_thumbnail the same kind of picture as
    // base64, so the two are measured by different helpers.
    const auto info = jpeg_info(*jpeg);
    EXPECT_EQ(info.width, c.tw) << c.name;
    EXPECT_EQ(info.height, c.th) << c.name;

    const auto thumb = share_thumbnail(video);
    ASSERT_TRUE(thumb.has_value()) << c.name;
    EXPECT_EQ(thumbnail_info(*thumb).width, c.tw);
  }
}
