#include "src/media/base64.hpp"

#include <sodium.h>

namespace quillferry_lib::media::thumbnails {

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length includes the terminating NUL libsodium writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace quillferry_lib::media::thumbnails
