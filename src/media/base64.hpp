#pragma once
// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" padding, no line breaks).

#include <cstdint>
#include <span>
#include <string>

namespace quillferry_lib::media::thumbnails {

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace quillferry_lib::media::thumbnails
