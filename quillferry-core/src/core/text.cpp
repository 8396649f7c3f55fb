/*
 * Walks UTF-8 text one sequence at a time to check, decode, repair or escape it. One length
 * function decides what is well formed; the code point reader, the validity test and the lossy
 * copy rest on it, so they agree on where a sequence ends, and the peer escaper goes through the
 * code point reader. The quoting function looks at single bytes instead and passes those from 0x80
 * up unchanged.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace quillferry_core::core {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so callers must test for empty text first.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only; later bytes take the full 0x80 to 0xbf. E0 80 80
  // fails here because 0x80 is below 0xa0, which keeps overlong forms out.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xbf) return 0;
  }
  return len;
}

}  // namespace

bool next_code_point(std::string_view& text, char32_t& out) {
  if (text.empty()) return false;
  const auto n = utf8_sequence_length(text);
  if (n == 0) return false;
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // For E2 82 AC the lead gives 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2c = 0x20ac.
  char32_t cp = static_cast<unsigned char>(text[0]) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  text.remove_prefix(n);
  out = cp;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is dropped, so E2 82 41 yields two replacement characters and then "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

bool shown_escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::string_view before = text;
    char32_t cp = 0;
    if (!next_code_point(text, cp)) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (shown_escaped(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // The difference in length is what the reader just consumed, so the original bytes are
      // copied without encoding again.
      out.append(before.substr(0, before.size() - text.size()));
    }
  }
  return out;
}

}  // namespace quillferry_core::core
