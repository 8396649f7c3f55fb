#pragma once
// Small text helpers shared by the parsers of outside input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillferry_core::core {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Takes the code point at the front of `text` into `out` and removes it;
// false (and `text` unchanged) when the front is not well-formed UTF-8.
bool next_code_point(std::string_view& text, char32_t& out);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// `text` in double quotes with backslash, quote and control characters
// escaped, as a diagnostic shows a name.
std::string quoted_debug(std::string_view text);

// `text` as an error or a log line may carry it when it came from a peer
// (a file name, a reason, a record): ill-formed UTF-8 becomes U+FFFD, and
// control characters (C0, DEL, C1) and the characters that reorder text on
// screen (bidirectional marks, embeddings, overrides and isolates) are
// written as \u{hex}. The result holds none of them, so applying it again
// changes nothing.
std::string escape_peer_text(std::string_view text);

}  // namespace quillferry_core::core
