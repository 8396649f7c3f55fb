#pragma once
// Embedded asset tables for tests: the files given as text, stored as the
// build stores them (brotli, 22-bit window).

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/context.hpp"

namespace qf::testing {

inline std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Owns the paths and bytes the table refers to, as static data does in the
// program.
struct AssetStore {
  std::deque<std::string> paths;
  std::deque<std::vector<std::uint8_t>> bytes;

  std::vector<qf::shell::EmbeddedAsset> add(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<qf::shell::EmbeddedAsset> assets;
    for (const auto& [path, text] : files) {
      paths.push_back(path);
      bytes.push_back(brotli(text));
      assets.push_back({paths.back(), bytes.back()});
    }
    return assets;
  }
};

}  // namespace qf::testing
