#pragma once
// How this application describes a shared path for its preview record: the
// name a preview shows (a bundle folder as "Multiple Files", a packed folder
// archive by its folder's name), the thumbnail and MIME type of a file, and
// the size of what a packed folder archive unpacks into.

#include "core/outbound/start_share.hpp"

namespace quillferry_lib::media {

quillferry_core::core::outbound::ShareDescriber share_describer();

}  // namespace quillferry_lib::media
