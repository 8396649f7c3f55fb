/*
 * Makes a JPEG preview of an image file and returns it as base64 text. The extension picks a
 * format, which must have a decoder and agree with the file's leading bytes before the stream is
 * decoded and re-encoded. A failed step gives an empty result without telling the caller which one
 * failed.
 */
#include "src/capabilities/preview/image.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "src/capabilities/preview/base64.hpp"
#include "src/capabilities/preview/mime.hpp"
#include "src/capabilities/preview/thumbnail.hpp"

namespace quillferry_lib::capabilities::preview {
namespace {

// Keys are lower case because the lookup compares exactly. Formats without a decoder are listed
// too: "webp" is recognised as a format but gets no thumbnail.
constexpr std::pair<std::string_view, ImageFormat> kExtensions[] = {
    {"png", ImageFormat::Png},      {"jpg", ImageFormat::Jpeg},      {"jpeg", ImageFormat::Jpeg},
    {"gif", ImageFormat::Gif},      {"webp", ImageFormat::WebP},     {"tif", ImageFormat::Tiff},
    {"tiff", ImageFormat::Tiff},    {"tga", ImageFormat::Tga},       {"dds", ImageFormat::Dds},
    {"bmp", ImageFormat::Bmp},      {"ico", ImageFormat::Ico},       {"hdr", ImageFormat::Hdr},
    {"exr", ImageFormat::OpenExr},  {"pbm", ImageFormat::Pnm},       {"pam", ImageFormat::Pnm},
    {"ppm", ImageFormat::Pnm},      {"pgm", ImageFormat::Pnm},       {"ff", ImageFormat::Farbfeld},
    {"farbfeld", ImageFormat::Farbfeld}, {"qoi", ImageFormat::Qoi},  {"avif", ImageFormat::Avif},
};

// The format the decoder would pick for these leading bytes. TGA has no
// signature: the decoder takes it for anything that matches none of the others.
std::optional<ImageFormat> sniff_decodable_format(std::string_view head) {
  // substr clips at the end of `head`, so a file shorter than a signature simply does not match.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8")) return ImageFormat::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts("BM")) return ImageFormat::Bmp;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  // A text variant such as "P3" falls through to Tga, which differs from the Pnm of its extension,
  // so it gets no thumbnail.
  if (starts("P5") || starts("P6")) return ImageFormat::Pnm;
  if (starts("#?RADIANCE\n") || starts("#?RGBE\n")) return ImageFormat::Hdr;
  // Formats the decoder knows but we never hand it; they must not pass as TGA.
  if (starts("8BPS") || starts("S\x80\xF6\x34")) return std::nullopt;
  return ImageFormat::Tga;
}

// A format added here also needs its signature in sniff_decodable_format, or the comparison in
// make_image_thumbnail rejects it.
bool has_decoder(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::Gif:
    case ImageFormat::Tga:
    case ImageFormat::Bmp:
    case ImageFormat::Hdr:
    case ImageFormat::Pnm:
      return true;
    default:
      return false;
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<ImageFormat> image_format_for_path(const std::filesystem::path& path) {
  auto ext = file_extension(path);
  if (!ext) return std::nullopt;
  // ASCII letters only, whatever the locale: "JPG" becomes "jpg" and finds Jpeg.
  std::transform(ext->begin(), ext->end(), ext->begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [name, format] : kExtensions) {
    if (name == *ext) return format;
  }
  return std::nullopt;
}

std::optional<std::string> make_image_thumbnail(const std::filesystem::path& path) {
  std::error_code ec;
  // Checked before opening, since fopen on a named pipe could block; with `ec`, a missing file
  // gives false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto format = image_format_for_path(path);
  if (!format || !has_decoder(*format)) return std::nullopt;

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);

  // The extension decides the decoder: content of another format fails
  // instead of being decoded under a false name.
  std::array<char, 16> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), file.get());
  // `format` is set here, so an empty sniff result also counts as a mismatch.
  if (sniff_decodable_format(std::string_view(head.data(), got)) != format) return std::nullopt;
  // The sniff consumed up to 16 bytes; the decoder needs the signature again.
  std::rewind(file.get());

  auto image = decode_image(file.get());
  file.reset();
  if (!image) return std::nullopt;
  auto jpeg = encode_thumbnail_jpeg(*image);
  if (!jpeg) return std::nullopt;
  return encode_base64(*jpeg);
}

}  // namespace quillferry_lib::capabilities::preview
