/*
 * Makes foreign text fit to show by walking it one code point at a time. neutralize() asks
 * decode_at() for the next code point and its length, then copies it, drops it or puts U+FFFD in
 * its place. Both public functions share that walk and differ in whether line feeds and tabs stay.
 */
#include "src/network/network_text.hpp"

#include <cstdint>

namespace quillferry_lib::network {

namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code point at `i` and its length; {U+FFFD, 1} for a byte that does not
// start a valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t need = 0;
  char32_t c = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    c = b & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // The last byte needed is at i + need: for E2 82 alone that is 0 + 2 >= 2, so the sequence is
  // cut off.
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  // Refuses longer forms than needed: E0 80 AF decodes to 0x2F, below 0x800.
  const char32_t min = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, need + 1};
}

std::string neutralize(std::string_view s, bool keep_lines) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, len] = decode_at(s, i);
    // A U+FFFD really in the input has length 3 and passes as valid.
    const bool valid = !(c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
    if (!valid) {
      out += "\xEF\xBF\xBD";
    } else if (keep_lines && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
    } else if (!is_control(c) && !is_bidi_control(c)) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string neutralize_name(std::string_view utf8) { return neutralize(utf8, false); }
std::string neutralize_text(std::string_view utf8) { return neutralize(utf8, true); }

}  // namespace quillferry_lib::network
