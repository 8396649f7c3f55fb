/*
 * Hands out the version constant as a string the caller owns.
 */
#include "core/version.hpp"

namespace quillferry_core {

std::string app_version_text() { return std::string(kAppVersion); }

}  // namespace quillferry_core
