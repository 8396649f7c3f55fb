// Where the running program lives: the path that names it after it was
// replaced while running, and whether it runs from an installed prefix (found
// by its desktop entry) or from a build tree.

#include <gtest/gtest.h>

#include "platform/runtime/installation.hpp"
#include "support/temp_folder.hpp"

namespace {
namespace fs = std::filesystem;
using qf::testing::TempFolder;
using qf::testing::write_file;

TEST(Installation, AReplacedProgramIsNamedByItsPath) {
  TempFolder root;
  const fs::path program = root / "bin" / "quillferry";
  const std::string replaced = program.string() + " (deleted)";
  // Nothing at the path yet: the link's text is all there is.
  EXPECT_EQ(qf::program_from_link(replaced), fs::path(replaced));
  write_file(program, "new program");
  EXPECT_EQ(qf::program_from_link(replaced), program);
  EXPECT_EQ(qf::program_from_link(program.string()), program);

  auto running = qf::running_program();
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(fs::equivalent(*running, "/proc/self/exe"));
}

TEST(Installation, OnlyAPrefixWithTheDesktopEntryIsAnInstallation) {
  TempFolder root;
  const std::string id = "com.quillferry.desktop";
  write_file(root / "usr" / "share" / "applications" / (id + ".desktop"), "[Desktop Entry]\n");
  write_file(root / "usr" / "bin" / "quillferry", "");
  write_file(root / "build" / "src" / "quillferry", "");

  auto installed = qf::installation_of(root / "usr" / "bin" / "quillferry", id);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->data_dir, root / "usr" / "share");
  EXPECT_EQ(installed->icon_dir(), root / "usr" / "share" / "icons");

  struct Case {
    fs::path program;
    std::string identifier;
  };
  for (const Case& c : std::vector<Case>{
           {root / "build" / "src" / "quillferry", id},  // the build tree
           {root / "usr" / "bin" / "quillferry", "com.other.app"},  // another program's prefix
           {root / "usr" / "bin" / "quillferry", ""},
           {"usr/bin/quillferry", id},  // not absolute
       }) {
    EXPECT_FALSE(qf::installation_of(c.program, c.identifier).has_value()) << c.program << " " << c.identifier;
  }
  // The test program itself runs from the build tree.
  EXPECT_FALSE(qf::current_installation(id).has_value());
}

}  // namespace
