/*
 * Fills the core's ShareDescriber with this library's functions for display name, thumbnail, MIME
 * type and packed size.
 */
#include "src/media/share_describer.hpp"

#include "core/display_name.hpp"
#include "core/text.hpp"
#include "src/media/compress.hpp"
#include "src/media/path_names.hpp"
#include "src/media/share_thumbnail.hpp"

namespace quillferry_lib::media {

quillferry_core::core::outbound::ShareDescriber share_describer() {
  quillferry_core::core::outbound::ShareDescriber describer;
  describer.display_name = [](const std::filesystem::path& path) {
    // A path without a last component passes on as empty text, so share_display_name still decides
    // the name shown.
    return quillferry_core::core::share_display_name(
        quillferry_core::core::lossy_utf8(last_component(path).value_or("")));
  };
  describer.thumbnail = thumbnails::share_thumbnail;
  describer.mime_type = thumbnails::share_mime_type;
  describer.packed_content_size = media::packed_content_size;
  return describer;
}

}  // namespace quillferry_lib::media
