/*
 * Turns raw path bytes and system errors into printable text, and derives names from paths and
 * counters. The functions keep no state between calls. path_text runs a path's native bytes
 * through lossy_utf8, and error_text hands system and generic codes to errno_text, so both kinds
 * of error read alike.
 */
#include "src/api/file_names.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillferry_lib::api {

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte; a
    // maximal invalid prefix is replaced by one U+FFFD.
    std::size_t len = 0;
    // The narrowed ranges below shut out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF can't start a sequence.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const unsigned char b = s[i + j];
      const unsigned char l = j == 1 ? lo : 0x80;
      const unsigned char h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not counted in j, so it is read again as a possible start:
    // E2 82 41 gives one replacement, then "A".
    i += j;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Repeated and trailing slashes are skipped, so "/a/b/./" yields "b", while "/", "." and "a/.."
// yield nothing.
std::optional<std::string> last_component(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    // "." is dropped everywhere but at the very start, where it stands for
    // the current folder and has no name.
    if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string collision_name(std::string_view name, std::uint64_t n) {
  // A dot at position 0 starts no extension: with n = 1, ".env" becomes ".env (1)" and "a.tar.gz"
  // becomes "a.tar (1).gz".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::string error_text(const std::error_code& ec) {
  // The values of these two categories are errno numbers on POSIX; another category's value would
  // get an unrelated strerror text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace quillferry_lib::api
