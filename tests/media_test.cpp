/*
 * Loads the media module as a shared library and checks the search for it. The first test goes
 * through the normal entry point and makes a thumbnail with it; the second hands load_media_module
 * its own lists of places and checks which failures are reported.
 */
#include "src/media/media.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
namespace media = quillferry_lib::media;
using qf::testing::TempFolder;
using qf::testing::write_file;

namespace {

// The module this build made: the last place looked at.
fs::path built_module() { return media::media_module_places().back(); }

TEST(MediaModule, LoadsFromTheBuildAndWorksThroughItsTable) {
  ASSERT_EQ(built_module().filename(), media::MEDIA_MODULE_FILE);
  auto module = media::media_module();
  ASSERT_TRUE(module.ok()) << module.error().message();
  EXPECT_EQ((*module)->version, media::MEDIA_MODULE_VERSION);

  // One red and one blue pixel. The thumbnail is enlarged until its longer side is 128, so 2 x 1
  // comes back as 128 x 64.
  media::RgbImage image{2, 1, {255, 0, 0, 0, 0, 255}};
  auto jpeg = media::encode_thumbnail_jpeg(image);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
  ASSERT_GE(jpeg->size(), 2u);
  // FF D8 is the marker every JPEG starts with.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  auto decoded = media::decode_image(*jpeg);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->width, 128u);
  EXPECT_EQ(decoded->height, 64u);
}

TEST(MediaModule, PlacesThatDoNotLoadAreSkippedAndNamedInTheFailure) {
  TempFolder dir;
  const fs::path missing = dir.path() / "missing.so";
  // Has the module's own file name, so it is found, but its content cannot be loaded.
  const fs::path not_a_library = dir.path() / media::MEDIA_MODULE_FILE;
  write_file(not_a_library, "not a shared object");
  // A library that loads but is not the module: the C library itself.
  Dl_info info{};
  // Asks the dynamic loader which file holds fclose; that gives the C library's path on this
  // machine without naming it here.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::fclose), &info), 0);
  const fs::path other_library = info.dli_fname;

  struct Case {
    std::vector<fs::path> places;
    std::vector<std::string> failure_parts;  // empty: it loads
  };
  const std::vector<Case> cases = {
      {{}, {"Cannot load the media module: libquillferry-media.so was not found"}},
      {{missing}, {"Cannot load the media module: libquillferry-media.so was not found"}},
      {{not_a_library}, {"Cannot load the media module: ", not_a_library.string()}},
      {{other_library}, {other_library.string() + ": not a media module of this build"}},
      {{not_a_library, other_library}, {not_a_library.string(), "; " + other_library.string()}},
      {{missing, not_a_library, other_library, built_module()}, {}},
  };
  // Missing places are not listed one by one: alone, they give the same message as an empty list.
  // Files that exist but do not serve are named, joined by "; " in the order tried. The last case
  // shows that three bad places do not stop the search before the good one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.places.empty() ? std::string("no places") : c.places.front().string());
    auto loaded = media::load_media_module(c.places);
    if (c.failure_parts.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ((*loaded)->version, media::MEDIA_MODULE_VERSION);
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    for (const auto& part : c.failure_parts) {
      EXPECT_NE(loaded.error().message().find(part), std::string::npos) << loaded.error().message();
    }
  }
}

}  // namespace
