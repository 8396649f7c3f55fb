/*
 * Reads the system clock in milliseconds, turning a negative count into 0 so the unsigned cast
 * cannot wrap.
 */
#include "src/media/path_names.hpp"

#include <chrono>

namespace quillferry_lib::media {

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quillferry_lib::media
