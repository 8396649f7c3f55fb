/*
 * Maps errno values to error kinds and joins an error's message chain into one text.
 */
#include "platform/runtime/result.hpp"

#include <cerrno>

namespace qf {

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    default:
      return ErrorKind::Other;
  }
}

std::string Error::detailed() const {
  std::string out;
  for (const auto& m : chain_) {
    // Empty messages at the front add no separator.
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace qf
