/*
 * Checks event names before events reach the application handle. Names are decoded code point by
 * code point, and both emit methods return the name error without calling the handle when the
 * check fails.
 */
#include "src/lib/app_event_sink.hpp"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

namespace quillferry_lib {
namespace {

// Decodes one UTF-8 code point from the front of `s`; false when ill-formed.
bool next_code_point(std::string_view& s, char32_t& out) {
  // The view must not be empty, as its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xf0 && b0 <= 0xf4 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 ? 2 : 0;
  if (len == 0 || s.size() < len) return false;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The smallest value for each length, indexed by that length, rejects overlong forms: E0 80 AF
  // decodes to 0x2F, below the 0x800 that three bytes need.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  s.remove_prefix(len);
  out = cp;
  return true;
}

bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // The Unicode character classes of the C.UTF-8 locale, independent of the
  // process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without that locale, non-ASCII letters and digits are refused.
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

// An empty name passes, since the loop finds nothing to object to.
bool is_valid_event_name(std::string_view name) {
  while (!name.empty()) {
    char32_t cp = 0;
    if (!next_code_point(name, cp)) return false;
    if (!(is_letter_or_digit(cp) || cp == '-' || cp == '/' || cp == ':' || cp == '_')) return false;
  }
  return true;
}

namespace {
qf::Result<void> check_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return qf::Error("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name));
}
}  // namespace

qf::Result<void> AppEventSink::emit(std::string_view name) {
  QF_TRY(check_name(name));
  return handle_->emit(name, nullptr);
}

qf::Result<void> AppEventSink::emit_with_payload(std::string_view name, std::string_view payload) {
  QF_TRY(check_name(name));
  // The payload is wrapped as a JSON string, not parsed: {"a":1} goes out as text, not as an
  // object.
  return handle_->emit(name, nlohmann::json(std::string(payload)));
}

}  // namespace quillferry_lib
