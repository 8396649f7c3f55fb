#pragma once
// The packing of a ".tar.zst" archive itself (write_compressed_archive's
// job), with the archive libraries: part of the media module.

#include <cstdint>
#include <filesystem>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::media::archive {

qf::Result<void> pack_archive(const qf::shell::ApplicationHandlePtr& handle, const std::filesystem::path& input,
                              const std::filesystem::path& archive, std::uint64_t total);

}  // namespace quillferry_lib::media::archive
