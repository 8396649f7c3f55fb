/*
 * Decodes farbfeld, QOI, DDS, PNM and ICO data into 8-bit RGB, dropping alpha. Each pixel decoder
 * checks the signature, reads the dimensions, lets check_memory bound them, compares the input
 * length with the least the picture needs, and only then allocates the image. That order keeps
 * size products from overflowing and a short input from causing a large allocation. DDS block
 * formats go through decode_blocks, PNM headers and plain samples through PnmReader. The icon
 * decoder picks one entry and passes it to decode_image_as as a PNG or a rebuilt BMP.
 */
#include "src/media/decoders.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillferry_lib::media::thumbnails::decoders {
namespace {

qf::Error truncated() { return qf::Error("image data is cut short"); }

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// `index` counts pixels, not bytes, row by row from the top left. There is no bounds check, so
// callers keep it below width * height.
void put(RgbImage& img, std::size_t index, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::uint8_t* o = img.pixels.data() + index * 3;
  o[0] = r, o[1] = g, o[2] = b;
}

// ---------------------------------------------------------------------------
// DDS: uncompressed layouts described by bit masks, and the block-compressed
// BC1 to BC5. Only the first surface (largest mip level, first face) counts.

constexpr std::uint32_t kPixelAlpha = 0x2, kPixelFourCC = 0x4, kPixelRgb = 0x40, kPixelLuminance = 0x20000;

enum class Block { None, Bc1, Bc2, Bc3, Bc4, Bc5 };

// Takes a four-letter literal (the fifth char is its NUL) and packs it as it would be read from
// the file: "DXT1" becomes 0x31545844.
std::uint32_t fourcc(const char (&s)[5]) { return le32(reinterpret_cast<const std::uint8_t*>(s)); }

// A channel described by a bit mask, scaled to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit MaskChannel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = __builtin_ctz(m);
    // The largest value the channel can hold once shifted down: mask 0xF800 gives shift 11 and max
    // 31. An empty mask returns earlier, because __builtin_ctz is undefined for 0.
    max = m >> shift;
  }
  std::uint8_t operator()(std::uint32_t px) const {
    // A channel without a mask reads as 0, which also avoids dividing by zero below.
    if (max == 0) return 0;
    const std::uint64_t v = (px & mask) >> shift;
    // Adding half of max rounds to the nearest value: 16 of 31 gives (4080 + 15) / 31 = 132. The
    // 64-bit `v` matters for wide masks, where v * 255 would not fit in 32 bits.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// Splits 5-6-5 bits into channels and stretches each to 0..255, rounding down: red 16 becomes 16 *
// 255 / 31 = 131, and 31 becomes 255.
void rgb565(std::uint16_t c, int out[3]) {
  out[0] = ((c >> 11) & 31) * 255 / 31;
  out[1] = ((c >> 5) & 63) * 255 / 63;
  out[2] = (c & 31) * 255 / 31;
}

// The colour part of a BC1/BC2/BC3 block; `four_colour` forces the
// four-colour mode that BC2 and BC3 always use.
void colour_block(const std::uint8_t* b, bool four_colour, std::uint8_t out[16][3]) {
  const std::uint16_t c0 = le16(b), c1 = le16(b + 2);
  int p[4][3];
  rgb565(c0, p[0]);
  rgb565(c1, p[1]);
  for (int i = 0; i < 3; ++i) {
    // The order of the two raw 16-bit colours selects the mode. With c0 = 0xF800 (red 255) and c1
    // = 0, the mixed entries have red 170 and 85; with the two swapped, entry 2 has red 127 and
    // entry 3 is black.
    if (four_colour || c0 > c1) {
      p[2][i] = (2 * p[0][i] + p[1][i]) / 3;
      p[3][i] = (p[0][i] + 2 * p[1][i]) / 3;
    } else {
      p[2][i] = (p[0][i] + p[1][i]) / 2;
      p[3][i] = 0;  // the transparent entry stores black
    }
  }
  const std::uint32_t idx = le32(b + 4);
  for (int t = 0; t < 16; ++t) {
    // Two bits per pixel, lowest bits first, in row order: pixel 0 uses bits 0 and 1, pixel 15
    // bits 30 and 31.
    const int k = (idx >> (2 * t)) & 3;
    for (int i = 0; i < 3; ++i) out[t][i] = static_cast<std::uint8_t>(p[k][i]);
  }
}

// One interpolated 8-bit channel of a BC3 alpha, BC4 or BC5 block.
void channel_block(const std::uint8_t* b, std::uint8_t out[16]) {
  int v[8];
  v[0] = b[0];
  v[1] = b[1];
  // The order of the end values selects the table. 200 then 60 gives six steps between them, 180
  // down to 80. 60 then 200 gives only four steps, 88 up to 172, and leaves the last two entries
  // for exact 0 and 255.
  if (v[0] > v[1]) {
    for (int i = 1; i < 7; ++i) v[i + 1] = ((7 - i) * v[0] + i * v[1]) / 7;
  } else {
    for (int i = 1; i < 5; ++i) v[i + 1] = ((5 - i) * v[0] + i * v[1]) / 5;
    v[6] = 0;
    v[7] = 255;
  }
  std::uint64_t bits = 0;
  // Six bytes make 48 bits, 3 for each of the 16 pixels, so they are joined into one number first;
  // some of the 3-bit indices cross a byte boundary.
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t(b[2 + i]) << (8 * i);
  for (int t = 0; t < 16; ++t) out[t] = static_cast<std::uint8_t>(v[(bits >> (3 * t)) & 7]);
}

qf::Result<RgbImage> decode_blocks(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
                                   Block kind, std::uint64_t input_size) {
  // Partial blocks at the right and bottom edges are stored whole, so the counts round up: a 5 x 3
  // picture has 2 x 1 blocks, 16 bytes as BC1 and 32 as BC3.
  const std::uint64_t bw = (std::uint64_t(w) + 3) / 4, bh = (std::uint64_t(h) + 3) / 4;
  const std::uint64_t block_bytes = (kind == Block::Bc1 || kind == Block::Bc4) ? 8 : 16;
  // Must come before the length check: with unbounded 32-bit sides the product below could wrap
  // around in 64 bits and let short data through.
  QF_TRY(check_memory(w, h, 0, input_size));
  if (bw * bh * block_bytes > data.size()) return truncated();
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 0, input_size));
  const std::uint8_t* b = data.data();
  for (std::uint64_t by = 0; by < bh; ++by) {
    for (std::uint64_t bx = 0; bx < bw; ++bx, b += block_bytes) {
      // Zeroed for each block, because BC5 fills only red and green and leaves blue at 0.
      std::uint8_t px[16][3] = {};
      std::uint8_t ch[16];
      switch (kind) {
        case Block::Bc1: colour_block(b, false, px); break;
        case Block::Bc2:
        case Block::Bc3: colour_block(b + 8, true, px); break;  // alpha half dropped
        case Block::Bc4:
          channel_block(b, ch);
          for (int t = 0; t < 16; ++t) px[t][0] = px[t][1] = px[t][2] = ch[t];
          break;
        case Block::Bc5:
          channel_block(b, ch);
          for (int t = 0; t < 16; ++t) px[t][0] = ch[t];
          channel_block(b + 8, ch);
          for (int t = 0; t < 16; ++t) px[t][1] = ch[t];
          break;
        case Block::None: break;
      }
      for (int t = 0; t < 16; ++t) {
        const std::uint64_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
        // Edge blocks reach past the picture; those pixels are dropped here, or they would land in
        // the next row or behind the buffer.
        if (x < w && y < h) put(img, y * w + x, px[t][0], px[t][1], px[t][2]);
      }
    }
  }
  return std::move(img);
}

// ---------------------------------------------------------------------------
// PNM: a header of whitespace-separated decimal fields with "#" comments.

class PnmReader {
 public:
  explicit PnmReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  void skip_space_and_comments() {
    while (pos_ < b_.size()) {
      if (b_[pos_] == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n' && b_[pos_] != '\r') ++pos_;
      } else if (std::isspace(b_[pos_])) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // A decimal number up to `limit`; none when absent, malformed or larger.
  bool number(std::uint32_t& out, std::uint32_t limit = 0xFFFFFFFFu) {
    skip_space_and_comments();
    if (pos_ >= b_.size() || !std::isdigit(b_[pos_])) return false;
    std::uint64_t v = 0;
    while (pos_ < b_.size() && std::isdigit(b_[pos_])) {
      v = v * 10 + (b_[pos_++] - '0');
      // Checked after every digit, so `v` never exceeds a 32-bit limit before it is multiplied by
      // 10, and a long run of digits cannot overflow it.
      if (v > limit) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // A plain PBM sample: a single 0 or 1, no separator needed.
  bool bit(std::uint32_t& out) {
    skip_space_and_comments();
    if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return false;
    // Takes just one character, so "1011" yields four samples where number() would read a single
    // one.
    out = b_[pos_++] - '0';
    return true;
  }

  // The one whitespace byte between a binary header and its data.
  bool end_of_header() {
    if (pos_ >= b_.size() || !std::isspace(b_[pos_])) return false;
    // Skips exactly one byte. The samples follow directly and may themselves have the value of a
    // blank or newline, so skipping all whitespace would shift the picture.
    ++pos_;
    return true;
  }

  // A PAM header line's keyword and the rest of the line.
  bool line(std::string& key, std::string& value) {
    skip_space_and_comments();
    std::size_t end = pos_;
    while (end < b_.size() && b_[end] != '\n') ++end;
    // A line must end in a newline. After ENDHDR this leaves the position on the first sample
    // byte.
    if (end >= b_.size()) return false;
    std::string text(reinterpret_cast<const char*>(b_.data() + pos_), end - pos_);
    pos_ = end + 1;
    // "\r" counts as a separator, so a header with CRLF line ends still gives the key "ENDHDR".
    const auto space = text.find_first_of(" \t\r");
    key = text.substr(0, space);
    value = space == std::string::npos ? "" : text.substr(space + 1);
    return true;
  }

  std::size_t pos() const { return pos_; }
  // Sets the read position to offset `n` from the start of the data.
  void advance(std::size_t n) { pos_ = n; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

std::uint8_t scale(std::uint32_t v, std::uint32_t maxval) {
  // Samples above maxval are clamped, which keeps the result within 255. `maxval` must not be 0;
  // decode_pnm checks that before any sample is scaled. For example, 7 of 15 gives (1785 + 7) / 15
  // = 119.
  v = std::min(v, maxval);
  return static_cast<std::uint8_t>((std::uint64_t(v) * 255 + maxval / 2) / maxval);
}

struct PnmHeader {
  char kind = 0;  // '1'..'7'
  // The defaults matter for bitmaps: their header carries no maximum value, and 1 passes the range
  // check in decode_pnm.
  std::uint32_t w = 0, h = 0, depth = 1, maxval = 1;
};

qf::Result<PnmHeader> pam_header(PnmReader& in) {
  PnmHeader hd;
  hd.kind = '7';
  bool have_w = false, have_h = false, have_depth = false, have_max = false;
  std::string key, value;
  while (true) {
    if (!in.line(key, value)) return qf::Error("PAM header has no ENDHDR");
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") continue;
    // Each match sets its flag and yields the address of the field to fill. A repeated keyword
    // overwrites the earlier value, and order does not matter.
    std::uint32_t* field = key == "WIDTH"    ? (have_w = true, &hd.w)
                           : key == "HEIGHT" ? (have_h = true, &hd.h)
                           : key == "DEPTH"  ? (have_depth = true, &hd.depth)
                           : key == "MAXVAL" ? (have_max = true, &hd.maxval)
                                             : nullptr;
    if (!field) return qf::Error("PAM header has an unknown field");
    PnmReader v(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    if (!v.number(*field)) return qf::Error("PAM header field is not a number");
  }
  if (!have_w || !have_h || !have_depth || !have_max) return qf::Error("PAM header is missing a field");
  // The upper bound also protects decode_pnm, which collects one pixel's samples in an array of
  // four.
  if (hd.depth < 1 || hd.depth > 4) return qf::Error("PAM depth must be 1 to 4");
  return hd;
}

}  // namespace

qf::Result<void> check_memory(std::uint64_t w, std::uint64_t h, std::uint64_t working_bytes_per_pixel,
                              std::uint64_t input_size) {
  const qf::Error too_large("image too large: decoding would need more than 512 MiB");
  if (w == 0 || h == 0) return qf::Error("image has no pixels");
  if (w > DECODE_MEMORY_LIMIT || h > DECODE_MEMORY_LIMIT || input_size > DECODE_MEMORY_LIMIT) return too_large;
  const std::uint64_t pixels = w * h;  // both below 2^29: no overflow
  // Bounds the pixel count before it is multiplied by the bytes per pixel, so that product cannot
  // overflow for the small factors in use.
  if (pixels > DECODE_MEMORY_LIMIT) return too_large;
  // Counts 3 bytes of RGB output, the decoder's working memory and the input together. 16384 x
  // 16384 pixels pass the check above but need 805,306,368 bytes of output alone, and are refused
  // here.
  if (pixels * (working_bytes_per_pixel + 3) + input_size > DECODE_MEMORY_LIMIT) return too_large;
  return {};
}

qf::Result<RgbImage> blank_image(std::uint64_t w, std::uint64_t h, std::uint64_t working_bytes_per_pixel,
                                 std::uint64_t input_size) {
  QF_TRY(check_memory(w, h, working_bytes_per_pixel, input_size));
  RgbImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w * h * 3));
  return img;
}

std::uint8_t from_float(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  // Rounds to nearest, so 0.5 becomes 128. The two checks above keep the value within what a byte
  // holds.
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

qf::Result<RgbImage> decode_farbfeld(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, "farbfeld") || bytes.size() < 16) return qf::Error("not a farbfeld image");
  const std::uint64_t w = be32(bytes.data() + 8), h = be32(bytes.data() + 12);
  QF_TRY(check_memory(w, h, 0, bytes.size()));
  // After the 16-byte header each pixel takes 8 bytes, four big-endian 16-bit samples; the loop
  // skips the fourth, alpha.
  if ((bytes.size() - 16) / 8 < w * h) return truncated();
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 0, bytes.size()));
  const std::uint8_t* p = bytes.data() + 16;
  for (std::size_t i = 0; i < w * h; ++i, p += 8) {
    put(img, i, from16(p[0] << 8 | p[1]), from16(p[2] << 8 | p[3]), from16(p[4] << 8 | p[5]));
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_qoi(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, "qoif") || bytes.size() < 14) return qf::Error("not a QOI image");
  const std::uint64_t w = be32(bytes.data() + 4), h = be32(bytes.data() + 8);
  if ((bytes[12] != 3 && bytes[12] != 4) || bytes[13] > 1) return qf::Error("QOI header is invalid");
  QF_TRY(check_memory(w, h, 0, bytes.size()));
  // Rounded up: 100 x 100 pixels need at least 162 bytes.
  if (bytes.size() - 14 < (w * h + 61) / 62) return truncated();  // a byte holds at most a run of 62
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 0, bytes.size()));

  struct Px {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
  };
  Px index[64] = {};
  // The table starts as fully transparent black, while the running pixel starts opaque. Alpha has
  // to be tracked although the output drops it, because it takes part in the table slot.
  for (auto& e : index) e.a = 0;
  Px px;
  std::size_t pos = 14;
  std::uint32_t run = 0;
  const std::size_t end = bytes.size();
  for (std::size_t i = 0; i < w * h; ++i) {
    if (run > 0) {
      --run;
    } else {
      if (pos >= end) return truncated();
      const std::uint8_t op = bytes[pos++];
      // Tested before the two-bit tags, since both values also have the top bits of a run. That
      // leaves 0xFD as the longest run.
      if (op == 0xFE || op == 0xFF) {
        const std::size_t n = op == 0xFE ? 3 : 4;
        if (end - pos < n) return truncated();
        px.r = bytes[pos], px.g = bytes[pos + 1], px.b = bytes[pos + 2];
        if (n == 4) px.a = bytes[pos + 3];
        pos += n;
      } else {
        switch (op >> 6) {
          // The top two bits are 0 here, so `op` itself is a slot from 0 to 63.
          case 0: px = index[op]; break;
          case 1:
            // Each 2-bit field stands for -2 to 1, and the cast wraps modulo 256: red 0 with field
            // 1 becomes 255.
            px.r = static_cast<std::uint8_t>(px.r + ((op >> 4) & 3) - 2);
            px.g = static_cast<std::uint8_t>(px.g + ((op >> 2) & 3) - 2);
            px.b = static_cast<std::uint8_t>(px.b + (op & 3) - 2);
            break;
          case 2: {
            if (pos >= end) return truncated();
            const std::uint8_t next = bytes[pos++];
            // Green changes by -32 to 31, and red and blue by that amount plus -8 to 7. Bytes 0xA5
            // 0x9A give green +5, red +6 and blue +7.
            const int dg = (op & 0x3F) - 32;
            px.r = static_cast<std::uint8_t>(px.r + dg - 8 + (next >> 4));
            px.g = static_cast<std::uint8_t>(px.g + dg);
            px.b = static_cast<std::uint8_t>(px.b + dg - 8 + (next & 0xF));
            break;
          }
          // Holds how many repeats follow the pixel written in this pass: 0xC0 means one pixel in
          // all, 0xFD means 62.
          default: run = op & 0x3F; break;
        }
      }
      // Updated after every opcode, runs included, or later table lookups would return wrong
      // colours. A run at the very start stores opaque black in slot 53 (255 * 11 % 64).
      index[(px.r * 3 + px.g * 5 + px.b * 7 + px.a * 11) % 64] = px;
    }
    put(img, i, px.r, px.g, px.b);
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_dds(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, "DDS ") || bytes.size() < 128 || le32(bytes.data() + 4) != 124) {
    return qf::Error("not a DDS image");
  }
  const std::uint8_t* hd = bytes.data();
  const std::uint32_t h = le32(hd + 12), w = le32(hd + 16);
  const std::uint32_t flags = le32(hd + 80), code = le32(hd + 84);
  std::uint32_t bits = le32(hd + 88);
  std::size_t data_at = 128;
  Block kind = Block::None;
  // Uncompressed layouts as masks; the DX10 formats map onto the same.
  std::uint32_t masks[4] = {le32(hd + 92), le32(hd + 96), le32(hd + 100), le32(hd + 104)};
  bool grey = (flags & kPixelLuminance) != 0;
  if (flags & kPixelFourCC) {
    if (code == fourcc("DXT1")) kind = Block::Bc1;
    else if (code == fourcc("DXT2") || code == fourcc("DXT3")) kind = Block::Bc2;
    else if (code == fourcc("DXT4") || code == fourcc("DXT5")) kind = Block::Bc3;
    else if (code == fourcc("ATI1") || code == fourcc("BC4U")) kind = Block::Bc4;
    else if (code == fourcc("ATI2") || code == fourcc("BC5U")) kind = Block::Bc5;
    else if (code == fourcc("DX10")) {
      // This variant has 20 more header bytes before the data, so the length is checked again
      // before the format number at offset 128 is read.
      if (bytes.size() < 148) return truncated();
      data_at = 148;
      switch (le32(hd + 128)) {
        case 71: case 72: kind = Block::Bc1; break;
        case 74: case 75: kind = Block::Bc2; break;
        case 77: case 78: kind = Block::Bc3; break;
        case 80: kind = Block::Bc4; break;
        case 83: kind = Block::Bc5; break;
        case 28: case 29:  // R8G8B8A8
          bits = 32, masks[0] = 0xFF, masks[1] = 0xFF00, masks[2] = 0xFF0000, masks[3] = 0;
          break;
        case 87: case 88: case 91: case 93:  // B8G8R8A8 / B8G8R8X8
          bits = 32, masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0;
          break;
        default: return qf::Error("DDS pixel format is not supported");
      }
      // These formats set their own three masks, so a luminance flag in the older header must not
      // turn them grey.
      grey = false;
    } else {
      return qf::Error("DDS pixel format is not supported");
    }
  } else if (!(flags & (kPixelRgb | kPixelLuminance)) || (flags & kPixelAlpha)) {
    return qf::Error("DDS pixel format is not supported");
  }
  const auto data = bytes.subspan(data_at);
  if (kind != Block::None) return decode_blocks(data, w, h, kind, bytes.size());

  // Only mask layouts use the bit count; block formats have returned already. The check also keeps
  // `step` from being 0 in the division below.
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return qf::Error("DDS bit count is not supported");
  const std::uint64_t step = bits / 8;
  QF_TRY(check_memory(w, h, 0, bytes.size()));
  if (data.size() / step < std::uint64_t(w) * h) return truncated();
  QF_PREVIEW_ASSIGN(img, blank_image(w, h, 0, bytes.size()));
  const MaskChannel r(masks[0]), g(masks[1]), b(masks[2]);
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i, p += step) {
    std::uint32_t v = 0;
    // Joins the bytes with the lowest first: 0x00 0xF8 becomes 0xF800, which a red mask of 0xF800
    // scales to 255.
    for (std::uint64_t k = 0; k < step; ++k) v |= std::uint32_t(p[k]) << (8 * k);
    if (grey) {
      // Grey pictures take their single channel from the first mask.
      const auto y = r(v);
      put(img, i, y, y, y);
    } else {
      put(img, i, r(v), g(v), b(v));
    }
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_pnm(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') return qf::Error("not a PNM image");
  PnmReader in(bytes);
  in.advance(2);
  PnmHeader hd;
  hd.kind = static_cast<char>(bytes[1]);
  if (hd.kind == '7') {
    QF_PREVIEW_ASSIGN(pam, pam_header(in));
    hd = pam;
  } else {
    if (!in.number(hd.w) || !in.number(hd.h)) return qf::Error("PNM header is invalid");
    // Plain and binary pixmaps carry three samples per pixel; the other kinds in this branch carry
    // one. A PAM header states its own depth.
    hd.depth = (hd.kind == '3' || hd.kind == '6') ? 3 : 1;
    if (hd.kind != '1' && hd.kind != '4' && !in.number(hd.maxval)) return qf::Error("PNM header is invalid");
    // Kinds 4 to 6 are binary, so one whitespace byte must separate header and samples. Plain
    // kinds skip whitespace while reading.
    if ((hd.kind >= '4') && !in.end_of_header()) return qf::Error("PNM header is invalid");
  }
  if (hd.maxval < 1 || hd.maxval > 65535) return qf::Error("PNM maximum value must be 1 to 65535");
  QF_TRY(check_memory(hd.w, hd.h, 0, bytes.size()));
  const std::size_t pixels = std::size_t(hd.w) * hd.h;
  // Every sample takes at least a byte, a packed bitmap a bit.
  const std::size_t least = hd.kind == '4' ? pixels / 8 : pixels * (hd.kind == '1' ? 1 : hd.depth);
  // A lower bound that is cheap to test before allocating. Text samples also need separators and
  // bitmap rows have padding, so the reading below checks again.
  if (bytes.size() - in.pos() < least) return truncated();
  QF_PREVIEW_ASSIGN(img, blank_image(hd.w, hd.h, 0, bytes.size()));
  const bool colour = hd.depth >= 3;

  if (hd.kind == '1' || hd.kind == '4') {  // bitmaps: 1 is black
    // Each packed row starts on a new byte: 10 pixels take 2 bytes, and the last 6 bits are
    // padding.
    const std::size_t row_bytes = (std::size_t(hd.w) + 7) / 8;
    if (hd.kind == '4' && (bytes.size() - in.pos()) / row_bytes < hd.h) return truncated();
    const std::uint8_t* data = bytes.data() + in.pos();
    for (std::size_t y = 0; y < hd.h; ++y) {
      for (std::size_t x = 0; x < hd.w; ++x) {
        std::uint32_t v = 0;
        if (hd.kind == '1') {
          if (!in.bit(v)) return truncated();
        } else {
          // The leftmost pixel is in the highest bit: x = 9 reads byte 1 of the row, shifted right
          // by 6.
          v = (data[y * row_bytes + x / 8] >> (7 - x % 8)) & 1;
        }
        const std::uint8_t c = v ? 0 : 255;
        put(img, y * hd.w + x, c, c, c);
      }
    }
    return std::move(img);
  }

  // Samples per pixel; colour uses the first three, grey the first, alpha is dropped.
  const std::size_t spp = hd.depth;
  std::uint32_t s[4] = {};
  if (hd.kind == '2' || hd.kind == '3') {
    for (std::size_t i = 0; i < pixels; ++i) {
      for (std::size_t k = 0; k < spp; ++k) {
        if (!in.number(s[k], 0xFFFF)) return truncated();
      }
      const auto r = scale(s[0], hd.maxval);
      put(img, i, r, colour ? scale(s[1], hd.maxval) : r, colour ? scale(s[2], hd.maxval) : r);
    }
    return std::move(img);
  }
  // A maximum above 255 means two bytes per sample, high byte first: 0x01 0xF4 is 500, which with
  // maximum 1000 scales to 128.
  const std::size_t sample_bytes = hd.maxval > 255 ? 2 : 1;
  const std::size_t pixel_bytes = spp * sample_bytes;
  if ((bytes.size() - in.pos()) / pixel_bytes < pixels) return truncated();
  const std::uint8_t* p = bytes.data() + in.pos();
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < spp; ++k, p += sample_bytes) {
      s[k] = sample_bytes == 2 ? (std::uint32_t(p[0]) << 8 | p[1]) : p[0];
    }
    const auto r = scale(s[0], hd.maxval);
    put(img, i, r, colour ? scale(s[1], hd.maxval) : r, colour ? scale(s[2], hd.maxval) : r);
  }
  return std::move(img);
}

qf::Result<RgbImage> decode_ico(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6 || le16(bytes.data()) != 0 || (le16(bytes.data() + 2) != 1 && le16(bytes.data() + 2) != 2)) {
    return qf::Error("not an ICO image");
  }
  const std::size_t count = le16(bytes.data() + 4);
  if (count == 0) return qf::Error("icon has no images");
  // Six header bytes, then 16 for each directory entry; this check makes the reads in the loop
  // stay inside the data.
  if ((bytes.size() - 6) / 16 < count) return truncated();
  // The largest picture, the deeper one among equals.
  std::span<const std::uint8_t> best;
  std::uint64_t best_rank = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes.data() + 6 + 16 * i;
    // A side is stored in one byte, and 0 stands for 256.
    const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    const std::uint64_t size = le32(e + 8), offset = le32(e + 12);
    // The offset is tested first, so the subtraction cannot wrap. One bad entry fails the whole
    // icon, even if another would be chosen.
    if (offset > bytes.size() || size > bytes.size() - offset || size == 0) return truncated();
    // The area sits above the low 16 bits, so it outweighs depth: 48 x 48 at 8 bits beats 32 x 32
    // at 32 bits. On a full tie the earlier entry stays.
    const std::uint64_t rank = (w * h) << 16 | le16(e + 6);
    if (best.empty() || rank > best_rank) {
      best = bytes.subspan(offset, size);
      best_rank = rank;
    }
  }
  if (starts_with(best, "\x89PNG\r\n\x1A\n")) return decode_image_as(ImageFormat::Png, best);

  // A BMP without its file header, twice as high as the picture (the
  // transparency mask follows the colours): give it a file header and its
  // real height, then read it as a BMP.
  if (best.size() < 40) return truncated();
  const std::uint32_t header_size = le32(best.data());
  if (header_size < 40 || header_size > best.size()) return qf::Error("icon entry is not a BMP");
  const std::uint16_t bit_count = le16(best.data() + 14);
  const std::uint32_t compression = le32(best.data() + 16), colours_used = le32(best.data() + 32);
  std::uint64_t palette = 0;
  // Four bytes per palette colour; a count of 0 means the full palette. With 8 bits that is 1024
  // bytes, so the pixels start at 14 + 40 + 1024 = 1078.
  if (bit_count <= 8) palette = 4ull * (colours_used ? colours_used : (1u << bit_count));
  // Only the 40-byte header has its masks behind it; longer headers hold them inside header_size.
  if (compression == 3 && header_size == 40) palette = 12;  // the three bit masks
  std::vector<std::uint8_t> bmp(14 + best.size());
  const std::uint64_t file_size = bmp.size(), pixel_offset = 14 + header_size + palette;
  if (pixel_offset > file_size) return truncated();
  bmp[0] = 'B', bmp[1] = 'M';
  for (int k = 0; k < 4; ++k) {
    // The file header stores the total size at byte 2 and the pixel offset at byte 10, both lowest
    // byte first; its remaining bytes stay 0.
    bmp[2 + k] = static_cast<std::uint8_t>(file_size >> (8 * k));
    bmp[10 + k] = static_cast<std::uint8_t>(pixel_offset >> (8 * k));
  }
  std::memcpy(bmp.data() + 14, best.data(), best.size());
  // Signed, so a negative height keeps its sign when halved; 64 becomes 32. It is written after
  // the memcpy, which would otherwise put the doubled height back.
  const auto height = static_cast<std::int32_t>(le32(best.data() + 8)) / 2;
  for (int k = 0; k < 4; ++k) bmp[14 + 8 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * k));
  return decode_image_as(ImageFormat::Bmp, bmp);
}

}  // namespace quillferry_lib::media::thumbnails::decoders
