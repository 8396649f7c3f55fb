#pragma once
// The core's owned file descriptor and full write, under the names the
// archive writer and the unpacking use.

#include "core/posix_file.hpp"

namespace quillferry_lib::api {

using quillferry_core::core::UniqueFd;
using quillferry_core::core::write_all;

}  // namespace quillferry_lib::api
