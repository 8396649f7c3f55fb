// Where a page's download is saved: the suggested name, or its first free
// collision name, reserved as a new empty file in the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/desktop/downloads.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using quillferry_lib::desktop::reserve_download;

TEST(Downloads, TakesTheSuggestedNameOrItsFirstFreeCollisionName) {
  struct Case {
    std::vector<std::string> present;
    std::string suggested;
    std::string saved_as;
  };
  const Case cases[] = {
      {{}, "quillferry-ticket-qr.png", "quillferry-ticket-qr.png"},
      {{"quillferry-ticket-qr.png"}, "quillferry-ticket-qr.png", "quillferry-ticket-qr (1).png"},
      {{"quillferry-ticket-qr.png", "quillferry-ticket-qr (1).png"}, "quillferry-ticket-qr.png", "quillferry-ticket-qr (2).png"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      // Only the last component counts: nothing is written outside the folder.
      {{}, "../../escape.png", "escape.png"},
      {{}, "..", "download"},
      {{}, "", "download"},
  };
  for (const auto& c : cases) {
    qf::testing::TempFolder tmp;
    const fs::path folder = tmp / "Downloads";
    fs::create_directories(folder);
    for (const auto& name : c.present) qf::testing::write_file(folder / name, "taken");
    auto saved = reserve_download(folder, c.suggested);
    ASSERT_TRUE(saved.ok()) << c.suggested << ": " << saved.error().message();
    EXPECT_EQ(fs::path(saved.value()), folder / c.saved_as) << c.suggested;
    EXPECT_EQ(fs::file_size(saved.value()), 0u);
    // What was there before is untouched.
    for (const auto& name : c.present) EXPECT_EQ(qf::testing::read_file(folder / name), "taken");
  }
}

TEST(Downloads, MakesAMissingFolderAndSaysWhyItCannotSave) {
  qf::testing::TempFolder tmp;
  auto made = reserve_download(tmp / "new" / "Downloads", "a.png");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(fs::is_regular_file(made.value()));

  // A file where the folder should be.
  qf::testing::write_file(tmp / "blocked", "x");
  auto refused = reserve_download(tmp / "blocked", "a.png");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("blocked"), std::string::npos) << refused.error().message();
}

}  // namespace
