/*
 * Checks how previews are made from files, from the 128-pixel fitting rule, resampling, base64 and
 * MIME guesses up to image thumbnails, the share calls and video frames taken through ffmpeg.
 * Helpers write generated pictures or raw bytes into the fixture's folder, and resulting
 * thumbnails are decoded again here, so that size, subsampling and colour are read from the JPEG
 * itself. Failures are judged by the missing result, the error text or the captured log lines. The
 * video tests steer the search for ffmpeg through environment variables, which belong to the whole
 * process and so must be put back before the next test. The last test needs a real ffmpeg and is
 * skipped without one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "platform/log/log.hpp"
#include "platform/runtime/process.hpp"
#include "src/capabilities/preview/base64.hpp"
#include "src/capabilities/preview/image.hpp"
#include "src/capabilities/preview/mime.hpp"
#include "src/capabilities/preview/preview.hpp"
#include "src/capabilities/preview/thumbnail.hpp"
#include "src/capabilities/preview/video.hpp"
#include "src/os/video_preview/video_preview.hpp"

namespace fs = std::filesystem;
using namespace quillferry_lib::capabilities::preview;
namespace vp = quillferry_lib::os::video_preview;

namespace {

// A folder of its own per test, removed afterwards.
class PreviewTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps tests of one run apart.
  // Clearing first removes what a crashed run with the same id may have left; an absent folder is
  // no error for remove_all.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qf-preview-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after a failed assertion too. Symbolic links inside the folder are removed as links,
  // without touching what they point to.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The value is copied because a later setenv may invalidate the pointer getenv returned. An
  // unset variable leaves old_ empty, which is kept apart from a variable set to an empty string.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Guards are locals of the test body, so the environment is back before TearDown runs.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  // Not owned: the name must outlive the guard, as the destructor still needs it.
  const char* name_;
  std::optional<std::string> old_;
};

// Fills rows top to bottom with interleaved channels and no padding, the same bytes on each run.
// The pixel at x=2, y=1 has 14 + 3 + 50 = 67 in channel 1; larger sums wrap, so x=40 in row 0
// gives 280 & 0xFF = 24. Widening y before the multiplication keeps the index out of int
// arithmetic.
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

// The last argument of the writer is the row stride in bytes, w * comp for packed rows. A failed
// ASSERT in this helper leaves the helper, not the calling test, which goes on and fails later for
// want of the file.
void write_png(const fs::path& p, int w, int h, int comp = 3) {
  const auto px = gradient(w, h, comp);
  ASSERT_TRUE(stbi_write_png(p.c_str(), w, h, comp, px.data(), w * comp));
}

void write_jpeg(const fs::path& p, int w, int h) {
  const auto px = gradient(w, h, 3);
  ASSERT_TRUE(stbi_write_jpg(p.c_str(), w, h, 3, px.data(), 90));
}

// Writes the string by its length, so embedded NUL bytes reach the file. The temporary stream
// closes at the end of the statement, and callers can read the file straight away.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 1 x 1 GIF (the encoder we have at hand writes no GIF).
const std::string kTinyGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
    43);

// A decoder separate from the encoder under test. Six bits per character gather in acc and a byte
// leaves once eight are there: for "Zm8=" the values 25, 38 and 60 make 18 bits, giving 'f' and
// 'o' with two padding bits dropped. Bits already used shift out of the top of acc and are masked
// off.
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
    // Records the failure but does not stop, so the bytes after a bad character are meaningless.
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

// The subsampling starts at -1, which matches no turbojpeg constant, so an unread header cannot
// pass for 4:4:4, whose value is 0.
struct JpegInfo {
  int width = 0, height = 0, subsampling = -1;
};

// Parses the header without decoding pixels. EXPECT rather than ASSERT lets control reach
// tjDestroy when the header is bad.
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
  // EXPECT_GE does not return on failure, so this guard keeps the two index reads inside the
  // vector. FF D8 is the marker that opens a JPEG.
  if (jpeg.size() >= 2) {
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
  return jpeg_info(jpeg);
}

// Runs body with a capture at trace level, so that a check for silence covers the low levels too.
// The inner block ends the capture, which writes into lines by reference, before lines is
// returned.
std::vector<std::string> captured_lines(const std::function<void()>& body) {
  std::vector<std::string> lines;
  {
    qf::log::ScopedCapture capture([&](std::string_view line) { lines.emplace_back(line); }, "trace");
    body();
  }
  return lines;
}

// The result is dereferenced only after ok(), since a program that could not be run has no exit
// status.
bool has_ffmpeg() {
  auto r = qf::runtime::run_process("ffmpeg", {"-hide_banner", "-version"});
  return r.ok() && r->success();
}

// Renders ffmpeg's synthetic test pattern at 10 frames a second, so a duration of "1" gives ten
// frames, the last at 0.9 s. The container follows from the extension of out. Stderr is captured
// so that a failed run can explain itself in the assertion.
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

}  // namespace

// ---------------------------------------------------------------------------
// The fitting rule, base64, extensions and MIME types

TEST(ThumbnailRule, FitsTheLongerSideToTheBox) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // The longer side becomes 128 and the other follows: 300 x 200 gives 200 * 128 / 300 = 85.3, so
  // 85. A half rounds up, as 256 x 3 gives 1.5 and then 2. 10000 x 1 would round to 0 and is held
  // at 1. Small pictures are enlarged, 1 x 1 to 128 x 128.
  const Case cases[] = {
      {300, 200, 128, 85},  {4000, 3000, 128, 96}, {3000, 4000, 96, 128}, {1920, 1080, 128, 72},
      {1080, 1920, 72, 128}, {256, 3, 128, 2},     {1000, 10, 128, 1},    {10000, 1, 128, 1},
      {1, 10000, 1, 128},   {1, 1, 128, 128},      {100, 50, 128, 64},    {128, 128, 128, 128},
  };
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
  // Each output pixel covers a 2 x 2 block. The left one averages two black and two white pixels
  // to 127.5, rounded to 128; the right one stays pure red.
  const auto half = resample_area(src, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{128, 128, 128, 255, 0, 0}));

  // Enlarging a single pixel repeats it; enlarging two blends between them.
  const auto big = resample_area(RgbImage{1, 1, {10, 20, 30}}, 3, 2);
  for (std::size_t i = 0; i < big.pixels.size(); i += 3) {
    EXPECT_EQ(big.pixels[i], 10);
    EXPECT_EQ(big.pixels[i + 2], 30);
  }
  // Pixel k starts at byte 3k. Going from two pixels to four, a step is half a source pixel: pixel
  // 1 sits at 0.5 and mixes 0 and 200 to 100, pixel 2 lands on the second source pixel.
  const auto blend = resample_area(RgbImage{2, 1, {0, 0, 0, 200, 200, 200}}, 4, 1);
  EXPECT_EQ(blend.pixels[0], 0);
  EXPECT_EQ(blend.pixels[3], 100);  // halfway between the two
  EXPECT_EQ(blend.pixels[6], 200);
}

// Covers input lengths with remainder 0, 1 and 2, which take no, two and one padding characters.
// FB FF BF splits into 62, 63, 62, 63, the two values where the standard and the URL alphabets
// differ.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())), want);
  }
}

// The extension is what follows the last dot, in its own case and without the dot, while the MIME
// lookup ignores case. A leading dot does not start an extension, so .bashrc has none but
// .hidden.png has png. "trailing." has an empty extension, which is not the same as none. Bytes
// that are not UTF-8 stay in the extension and match no type.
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
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(guess_mime_type(c.path), c.mime) << c.path;
  }
  // Every image type we can make a thumbnail of is guessed as an image.
  for (const char* p : {"a.png", "a.jpeg", "a.gif", "a.bmp", "a.tga", "a.hdr", "a.ppm", "a.pgm"}) {
    EXPECT_TRUE(guess_mime_type(p).starts_with("image/")) << p;
  }
}

// The paths name no files made here, so the answer must come from the name. Being recognised does
// not mean being decodable: Tiff has a format, yet a later test expects no thumbnail from it.
TEST(ImageFormats, ChosenByExtensionOnly) {
  const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
      {"a.png", ImageFormat::Png},      {"a.PNG", ImageFormat::Png},   {"a.Jpg", ImageFormat::Jpeg},
      {"a.jpeg", ImageFormat::Jpeg},    {"a.tiff", ImageFormat::Tiff}, {"a.farbfeld", ImageFormat::Farbfeld},
      {"a.pam", ImageFormat::Pnm},      {"a.avif", ImageFormat::Avif}, {"a.heic", std::nullopt},
      {"png", std::nullopt},            {"..", std::nullopt},          {"a.", std::nullopt},
  };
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
  // The component counts 1, 3 and 4 exercise grey, RGB and RGBA input. The tall picture is
  // enlarged: 30 * 128 / 40 = 96 wide.
  const Case cases[] = {
      {"wide.png", 300, 200, 3, 128, 85},  {"tall.png", 30, 40, 3, 96, 128},
      {"tiny.png", 1, 1, 3, 128, 128},     {"grey.png", 100, 50, 1, 128, 64},
      {"alpha.png", 64, 64, 4, 128, 128},  {"photo.jpg", 400, 300, 3, 128, 96},
      {"UPPER.JPG", 1920, 1080, 3, 128, 72}, {"long.jpeg", 256, 3, 3, 128, 2},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    const std::string ext = path.extension().string();
    // The comparison is case-sensitive, so UPPER.JPG goes to the JPEG writer by way of the else
    // branch.
    if (ext == ".png") write_png(path, c.w, c.h, c.comp);
    else write_jpeg(path, c.w, c.h);
    const auto thumb = make_image_thumbnail(path);
    ASSERT_TRUE(thumb.has_value()) << c.name;
    const auto info = thumbnail_info(*thumb);
    EXPECT_EQ(info.width, c.tw) << c.name;
    EXPECT_EQ(info.height, c.th) << c.name;
    // 4:4:4 keeps one colour sample per pixel, so small thumbnails lose no colour resolution.
    EXPECT_EQ(info.subsampling, TJSAMP_444) << c.name;
  }
}

TEST_F(PreviewTest, OtherFormatsAndTheirBrokenForms) {
  const auto px = gradient(60, 40, 3);
  ASSERT_TRUE(stbi_write_bmp((dir_ / "a.bmp").c_str(), 60, 40, 3, px.data()));
  ASSERT_TRUE(stbi_write_tga((dir_ / "a.tga").c_str(), 60, 40, 3, px.data()));
  std::vector<float> fpx(px.size());
  // The HDR writer takes floats, so the bytes are scaled to the range 0 to 1.
  for (std::size_t i = 0; i < px.size(); ++i) fpx[i] = px[i] / 255.0f;
  ASSERT_TRUE(stbi_write_hdr((dir_ / "a.hdr").c_str(), 60, 40, 3, fpx.data()));
  // 16-bit grey, which the decoder converts to colour on our side.
  std::string pgm16 = "P5\n60 40\n65535\n";
  // The explicit length of 2 keeps the zero byte, at which a plain C string would end. Samples are
  // stored high byte first, so each is 0x8000, about half of 65535.
  for (int i = 0; i < 60 * 40; ++i) pgm16 += std::string("\x80\x00", 2);
  write_file(dir_ / "wide.pgm", pgm16);
  write_file(dir_ / "a.ppm", "P6\n60 40\n255\n" + std::string(60 * 40 * 3, '\x20'));
  write_file(dir_ / "dot.gif", kTinyGif);
  for (const char* name : {"a.bmp", "a.tga", "a.hdr", "wide.pgm", "a.ppm", "dot.gif"}) {
    const auto thumb = make_image_thumbnail(dir_ / name);
    ASSERT_TRUE(thumb.has_value()) << name;
    const auto info = thumbnail_info(*thumb);
    EXPECT_EQ(info.width, 128) << name;
    // The 60 x 40 pictures give 40 * 128 / 60 = 85.3, so 85; the 1 x 1 GIF is square and fills the
    // box.
    EXPECT_EQ(info.height, name == std::string("dot.gif") ? 128 : 85) << name;
  }

  // Run-length HDR data cut short must come back (with whatever part of the
  // picture is there, or none), not spin forever.
  std::ifstream in(dir_ / "a.hdr", std::ios::binary);
  const std::string hdr(std::istreambuf_iterator<char>(in), {});
  for (std::size_t cut : {std::size_t{100}, hdr.size() / 2, hdr.size() - 40}) {
    write_file(dir_ / "cut.hdr", hdr.substr(0, cut));
    (void)make_image_thumbnail(dir_ / "cut.hdr");
  }
  // Formats we recognise but have no decoder for.
  for (const char* name : {"a.webp", "a.tiff", "a.qoi", "a.ff", "a.exr", "a.ico", "a.dds"}) {
    // The copies hold valid BMP data, so a thumbnail here would mean that the content had been
    // sniffed instead of the extension obeyed.
    fs::copy_file(dir_ / "a.bmp", dir_ / name);
    EXPECT_EQ(make_image_thumbnail(dir_ / name), std::nullopt) << name;
  }
}

TEST_F(PreviewTest, TransparentPixelsKeepTheirStoredColour) {
  // Fully transparent pure red: blending would give black or white.
  std::vector<unsigned char> px(16 * 16 * 4);
  // The buffer starts zeroed, so setting the first of each four bytes gives red 255 with green,
  // blue and alpha 0.
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 255;
  const auto path = dir_ / "clear.png";
  ASSERT_TRUE(stbi_write_png(path.c_str(), 16, 16, 4, px.data(), 16 * 4));
  const auto thumb = make_image_thumbnail(path);
  ASSERT_TRUE(thumb.has_value());
  const auto jpeg = decode_base64(*thumb);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> rgb(128 * 128 * 3);
  // The pitch of 0 means packed rows, which fits the 128 * 128 * 3 buffer; the 16 x 16 source is
  // enlarged to exactly that size.
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 128, 0, 128, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  // JPEG is lossy, so the colour is checked within a margin, on the first pixel.
  EXPECT_GT(rgb[0], 240);
  EXPECT_LT(rgb[1], 16);
  EXPECT_LT(rgb[2], 16);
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
  // The lengths 33 and 12 are needed because both literals contain NUL bytes. 0x3E80 is 16000, and
  // 16000 * 16000 * 4 bytes is about 977 MiB, well over the 512 MiB limit that the error text
  // names further down.
  huge += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);

  // Valid PNG data under a .jpg name must still fail, because the extension picks the decoder.
  write_file(dir_ / "png-named.jpg", png);
  write_file(dir_ / "truncated.png", png.substr(0, png.size() / 2));
  write_file(dir_ / "garbage.png", std::string(4096, '\x5A'));
  write_file(dir_ / "empty.png", "");
  write_file(dir_ / "garbage.tga", "not a targa at all");
  write_file(dir_ / "huge.png", huge);
  write_file(dir_ / "photo.heic", png);
  write_file(dir_ / "photo.avif", png);
  write_file(dir_ / "noextension", png);
  fs::create_directories(dir_ / "folder.png");

  for (const char* name : {"png-named.jpg", "truncated.png", "garbage.png", "empty.png", "garbage.tga",
                           "huge.png", "photo.heic", "photo.avif", "noextension", "folder.png",
                           "missing.png"}) {
    std::vector<std::string> lines;
    // Failure has to be silent as well: ordinary files that are no pictures should not fill the
    // log, even at trace level.
    lines = captured_lines([&] { EXPECT_EQ(make_image_thumbnail(dir_ / name), std::nullopt) << name; });
    // The message is built only when the check fails, that is when lines is not empty, so front()
    // has an element.
    EXPECT_TRUE(lines.empty()) << name << " logged " << lines.front();
  }

  // The oversized picture is refused before anything is decoded.
  const auto decoded = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  ASSERT_FALSE(decoded.ok());
  // decode_image keeps the reason that make_image_thumbnail reduces to an empty result, so the
  // limit can be checked by its text.
  EXPECT_NE(decoded.error().message().find("512 MiB"), std::string::npos) << decoded.error().message();
}

// Results are ignored; the test passes if each call returns without bringing the process down. The
// generator restarts from the same number for each seed file, so a failing round can be repeated.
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
  // Overrides the 300 rounds per seed file for longer runs. Text that is not a number becomes 0
  // through atoi, and then no round runs.
  const int rounds = std::getenv("QF_PREVIEW_FUZZ_ROUNDS") ? std::atoi(std::getenv("QF_PREVIEW_FUZZ_ROUNDS")) : 300;
  for (const char* seed : {"seed.png", "seed.jpg", "seed.bmp", "seed.tga", "seed.hdr", "seed.pgm", "seed.gif"}) {
    std::ifstream in(dir_ / seed, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Flip bytes at many places, one at a time, and cut the file short.
    std::uint32_t rng = 12345;
    for (int i = 0; i < rounds; ++i) {
      std::string bad = bytes;
      rng = rng * 1664525u + 1013904223u;
      // Picks an offset from 8 to the last byte. The first eight bytes, the whole PNG signature
      // for instance, stay intact so that damage gets past the first check. The file must be
      // longer than 8 bytes, or the remainder would divide by zero or wrap; the smallest seed, the
      // GIF, has 43.
      const std::size_t at = 8 + rng % (bad.size() - 8);
      // The mask runs from 1 to 255 and is never 0, so the byte really changes.
      bad[at] = static_cast<char>(bad[at] ^ (1 + (rng >> 24) % 255));
      // Rounds 0, 3, 6 and so on cut just before the changed byte, which makes them pure
      // truncations.
      if (i % 3 == 0) bad.resize(at);
      (void)decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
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
  EXPECT_EQ(share_thumbnail(dir_ / "gone.png"), std::nullopt);

  EXPECT_EQ(share_mime_type(dir_ / "pic.png"), "image/png");
  EXPECT_EQ(share_mime_type(dir_ / "notes.txt"), "text/plain");
  EXPECT_EQ(share_mime_type(dir_ / "blob.unknownext"), "application/octet-stream");
  EXPECT_EQ(share_mime_type(dir_ / "folder"), "inode/directory");
  // A path that does not exist is reported as a directory, although its name alone would be
  // guessed as image/png. Callers cannot tell the two apart by this type.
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
  // Builds an expected list: the override if there is one, the names beside the executable, then
  // the bare name that is looked up on PATH.
  auto with = [&](std::vector<fs::path> head, const V& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back("ffmpeg");
    return head;
  };
  // A null pointer stands for an unset variable. Blank, empty and non-UTF-8 values count as unset
  // too, while a usable value is kept as written, including the spaces around it.
  EXPECT_EQ(vp::ffmpeg_candidates(nullptr, exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("   \t", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates("\xFF/ffmpeg", exe), with({}, beside));
  EXPECT_EQ(vp::ffmpeg_candidates(" /usr/bin/ffmpeg ", exe), with({" /usr/bin/ffmpeg "}, beside));
  // Equal to a sidecar: tried once, at the first place.
  EXPECT_EQ(vp::ffmpeg_candidates("/opt/qf/bin/ffmpeg", exe),
            with({"/opt/qf/bin/ffmpeg"}, V{beside[0], beside[2], beside[3]}));
  // Without a folder for the executable there are no sidecar names, and an override equal to the
  // last candidate is not listed twice.
  EXPECT_EQ(vp::ffmpeg_candidates("ffmpeg", std::nullopt), (V{"ffmpeg"}));
  EXPECT_EQ(vp::ffmpeg_candidates(nullptr, fs::path("quillferry")), (V{"ffmpeg"}));
}

TEST_F(PreviewTest, FfmpegGetsTheFixedCommandLineAndNoOptionFromTheName) {
  // A stand-in ffmpeg that records its arguments, one per line, and fails.
  const auto log = dir_ / "args.txt";
  const auto fake = dir_ / "fake-ffmpeg";
  // Appending with >> gathers the arguments of all runs in one log, and exit status 1 pushes the
  // caller on to the next seek point.
  write_script(fake, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                         "'; done\necho 'no frame here' >&2\nexit 1\n");
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  EnvGuard path("PATH");
  env.set(fake.string());
  // This folder does not exist, so an installed ffmpeg cannot step in. The script still runs, as
  // its interpreter has an absolute path and it uses shell builtins.
  path.set((dir_ / "empty-path").string());

  const auto cwd = fs::current_path();
  // The bare name resolves only from inside the folder. The working directory belongs to the whole
  // process, so it is restored before the first assertion that could leave the test.
  fs::current_path(dir_);
  write_file(dir_ / "-version.mp4", "x");
  const auto result = vp::make_video_thumbnail("-version.mp4");
  fs::current_path(cwd);

  ASSERT_FALSE(result.ok());
  std::ifstream in(log);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The relative name must arrive absolute and behind "file:", so the leading dash cannot be read
  // as an option.
  const std::string input = "file:" + (dir_ / "-version.mp4").string();
  std::vector<std::string> want;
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
  // The sidecar names are looked up beside the running test program, which Linux exposes through
  // this link.
  const auto exe = fs::read_symlink("/proc/self/exe").parent_path();
  std::string tried = absent.string();
  for (auto name : vp::FFMPEG_SIDECAR_NAMES) tried += ", " + (exe / name).string();
  tried += ", ffmpeg";
  const std::string not_found =
      "ffmpeg executable not found (set QUILLFERRY_FFMPEG_PATH or bundle a sidecar). Tried: " + tried;
  // The whole search is repeated and reported for each seek point, so the same list of candidates
  // appears three times.
  EXPECT_EQ(result.error().message(), "ffmpeg fallback failed for all seek points: ss=1: " + not_found +
                                          " | ss=0.2: " + not_found + " | ss=0: " + not_found);

  // Starts with a value, so that an empty result shows the call really returned none.
  std::optional<std::string> thumb = "unset";
  const auto lines = captured_lines([&] { thumb = share_thumbnail(dir_ / "clip.mp4"); });
  EXPECT_EQ(thumb, std::nullopt);
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.find("WARN") != std::string::npos) warnings.push_back(l);
  }
  // One warning for the fallback to ffmpeg, then one for the failure as a whole, in that order.
  // The count is asserted before the lines are indexed.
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
  write_script(fake, "printf 'this is no image'\n");
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  env.set(fake.string());
  write_file(dir_ / "clip.mp4", "x");
  const auto result = vp::make_video_thumbnail(dir_ / "clip.mp4");
  ASSERT_FALSE(result.ok());
  const std::string msg = result.error().message();
  EXPECT_NE(msg.find("ss=1: Failed to decode ffmpeg frame image: "), std::string::npos) << msg;
  EXPECT_NE(msg.find(" | ss=0: Failed to decode ffmpeg frame image: "), std::string::npos) << msg;
  EXPECT_EQ(msg.find("not found"), std::string::npos) << msg;
}

TEST_F(PreviewTest, ShortVideoGivesAThumbnail) {
  if (!has_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  EnvGuard env(vp::FFMPEG_PATH_VARIABLE);
  // Drops an override from the surrounding environment, so that the normal search is tested; the
  // guard puts it back.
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
    // 320x240 gives 240 * 128 / 320 = 96 high, and 90x160 gives 90 * 128 / 160 = 72 wide, the same
    // fitting rule as for still images.
    make_video(video, c.size, "1");
    const auto jpeg = vp::make_video_thumbnail(video);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
    const auto info = jpeg_info(*jpeg);
    EXPECT_EQ(info.width, c.tw) << c.name;
    EXPECT_EQ(info.height, c.th) << c.name;

    // The same video through the share call, which returns base64 text instead of raw JPEG bytes.
    const auto thumb = share_thumbnail(video);
    ASSERT_TRUE(thumb.has_value()) << c.name;
    EXPECT_EQ(thumbnail_info(*thumb).width, c.tw);
  }
}
