#include "core/file_names.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillferry_core::core {

std::string collision_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace quillferry_core::core
