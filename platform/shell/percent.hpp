#pragma once
// Percent-decoding of URI text (RFC 3986), shared by the page requests and
// the dragged file URIs.

#include <optional>
#include <string>
#include <string_view>

namespace qf::shell {

// The decoded bytes, or none when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view in);

}  // namespace qf::shell
