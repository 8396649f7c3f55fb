/*
 * Checks how chosen files and folders are gathered into one new folder, from the naming rules up
 * to the whole command. Reserving picks a fresh folder in the temporary directory, and copying
 * then fills it, using the last component of each path as the name and a numbered name on
 * collision. The tests work on real trees in a temporary folder and compare names and contents.
 * Those that reserve a folder first redirect the temporary directory, so that the bundle lands
 * inside their own tree.
 */
#include "src/media/bundle.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

#include "src/media/path_names.hpp"
#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quillferry_lib::media;
using qf::testing::read_file;
using qf::testing::TempFolder;
using qf::testing::write_file;

namespace {

// Lists one level only. The set makes comparisons independent of the iteration order, which the
// standard leaves unspecified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (1).gz". A dot at
// the very start begins no extension: ".env" gets the number at its end, while ".config.json" is
// split at its second dot. A trailing dot counts as an empty extension and stays last.
TEST(BundleNames, CollisionNameKeepsTheLastExtension) {
  const struct {
    const char* name;
    std::uint64_t n;
    const char* expected;
  } cases[] = {
      {"report.pdf", 1, "report (1).pdf"},     {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".env", 1, ".env (1)"},                 {"Photos", 1, "Photos (1)"},
      {"report.pdf", 12, "report (12).pdf"},   {".config.json", 2, ".config (2).json"},
      {"a.", 1, "a (1)."},
  };
  for (const auto& c : cases) EXPECT_EQ(collision_name(c.name, c.n), c.expected) << c.name;
}

// Trailing slashes and a final "." are ignored, so "/a/b/." still gives "b". A final ".." names no
// entry of its own and gives nothing, as does the root; copy_into_bundle refuses such paths as
// invalid filenames.
TEST(BundleNames, LastComponent) {
  const struct {
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"b", "b"}, {"/", std::nullopt},
      {"", std::nullopt},    {"/a/..", std::nullopt},         {".", std::nullopt},
      {"./x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.expected) << c.path;
}

TEST(Bundle, FolderIsReservedInTheTemporaryDirectory) {
  TempFolder tmp;
  qf::testing::ScopedTmpdir tmpdir(tmp.path());
  // Read before reserving, so the number in the folder's name can't be smaller.
  const std::uint64_t before = unix_millis_now();
  const fs::path first = reserve_bundle_folder();
  const fs::path second = reserve_bundle_folder();
  EXPECT_EQ(first.parent_path(), tmp.path());
  EXPECT_TRUE(fs::is_directory(first));
  // Two calls may fall within the same millisecond, so the time alone can't be what keeps the
  // names apart.
  EXPECT_NE(first, second);
  const std::string name = first.filename().string();
  ASSERT_TRUE(name.starts_with(".quillferry-bundle-")) << name;
  // The prefix is 19 characters long and the milliseconds follow it. The assertion above must come
  // first, since substr throws on a name shorter than that.
  EXPECT_GE(std::stoull(name.substr(19)), before);
}

TEST(Bundle, CopiesItemsAndRenamesCollisions) {
  TempFolder tmp;
  // Both sides hold the same names, but each content carries its side, which shows later whose
  // copy got the number.
  for (const char* side : {"one", "two"}) {
    write_file(tmp / side / "report.pdf", std::string("pdf ") + side);
    write_file(tmp / side / "archive.tar.gz", std::string("gz ") + side);
    write_file(tmp / side / ".env", std::string("env ") + side);
    write_file(tmp / side / "Photos/a.jpg", std::string("jpg ") + side);
    write_file(tmp / side / "Photos/sub/b.jpg", std::string("b ") + side);
  }
  // The link's target is relative to its own folder, so it resolves to one/Photos/a.jpg.
  fs::create_symlink("a.jpg", tmp / "one/Photos/link.jpg");

  std::vector<std::string> paths;
  for (const char* side : {"one", "two"}) {
    for (const char* item : {"report.pdf", "archive.tar.gz", ".env", "Photos/"}) {
      paths.push_back((tmp / side / item).string());
    }
  }
  // A path that doesn't exist is skipped: the copy still succeeds and leaves no entry for it.
  paths.push_back((tmp / "missing.txt").string());

  // The parent "out" doesn't exist yet, so the copy has to create it as well.
  const fs::path bundle = tmp / "out/.quillferry-bundle-1";
  auto result = copy_into_bundle(bundle, paths);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, bundle.string());

  EXPECT_EQ(names_in(bundle), (std::set<std::string>{"report.pdf", "report (1).pdf", "archive.tar.gz",
                                                      "archive.tar (1).gz", ".env", ".env (1)",
                                                      "Photos", "Photos (1)"}));
  EXPECT_EQ(read_file(bundle / "report.pdf"), "pdf one");
  EXPECT_EQ(read_file(bundle / "report (1).pdf"), "pdf two");
  EXPECT_EQ(read_file(bundle / ".env (1)"), "env two");
  // Only the top-level name is numbered; entries below a renamed folder keep their names.
  EXPECT_EQ(read_file(bundle / "Photos (1)/sub/b.jpg"), "b two");
  // A link inside a folder is copied as the content of its target.
  EXPECT_FALSE(fs::is_symlink(bundle / "Photos/link.jpg"));
  EXPECT_EQ(read_file(bundle / "Photos/link.jpg"), "jpg one");
}

TEST(Bundle, EmptyOrMissingPathsGiveAnEmptyBundle) {
  TempFolder tmp;
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, std::vector<std::string>{(tmp / "nope").string()}}) {
    // The number of paths tells the two bundles apart, b0 and b1, so the second case can't pass on
    // the folder made by the first.
    const fs::path bundle = tmp / ("b" + std::to_string(paths.size()));
    auto result = copy_into_bundle(bundle, paths);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(fs::is_directory(bundle));
    EXPECT_TRUE(names_in(bundle).empty());
  }
}

TEST(Bundle, FailuresKeepWhatWasCopied) {
  TempFolder tmp;
  write_file(tmp / "first.txt", "1");
  write_file(tmp / "folder/ok.txt", "ok");
  fs::create_directories(tmp / "linked");
  // Reached through its parent "linked", this link is met during the recursive copy and not as a
  // chosen path.
  fs::create_directory_symlink(tmp / "folder", tmp / "linked/dir-link");

  const struct {
    const char* bad;
    std::string expected;
  } cases[] = {
      {"/", "invalid filename"},
      {"folder/..", "invalid filename"},
      // A link to a folder inside a folder goes to the file copy, which refuses it.
      {"linked", "Invalid argument (os error 22)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own bundle, so the first.txt found at the end can't be left over from an
    // earlier case.
    const fs::path bundle = tmp / ("bundle" + std::to_string(n++));
    // Joining paths does not normalise them, so "folder/.." reaches the copy with its ".." intact.
    const std::string bad = c.bad[0] == '/' ? std::string(c.bad) : (tmp / c.bad).string();
    // The good file comes before the bad path, so it is already copied when the failure ends the
    // run. Nothing is rolled back, and a caller that gets an error still has a partly filled
    // bundle on disk.
    auto result = copy_into_bundle(bundle, {(tmp / "first.txt").string(), bad});
    ASSERT_FALSE(result.ok()) << c.bad;
    EXPECT_EQ(result.error().message(), c.expected) << c.bad;
    EXPECT_EQ(read_file(bundle / "first.txt"), "1");
  }
}

TEST(Bundle, FolderHoldingTheBundleIsNotCopiedIntoItself) {
  TempFolder tmp;
  write_file(tmp / "home/doc.txt", "doc");
  fs::create_directories(tmp / "home/tmp");
  qf::testing::ScopedTmpdir tmpdir(tmp / "home/tmp");
  // The bundle now lies inside the folder about to be copied. Without leaving it out, the copy
  // would meet its own output while walking home/tmp.
  const fs::path bundle = reserve_bundle_folder();

  auto result = copy_into_bundle(bundle, {(tmp / "home").string()});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(read_file(bundle / "home/doc.txt"), "doc");
  EXPECT_TRUE(fs::is_directory(bundle / "home/tmp"));
  // The reserved bundle was the only entry of home/tmp, so the copied folder exists but is empty.
  EXPECT_TRUE(names_in(bundle / "home/tmp").empty());
}

TEST(Bundle, CopyDirRecursiveReportsAMissingSource) {
  TempFolder tmp;
  auto result = copy_dir_recursive(tmp / "none", tmp / "dest");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

TEST(Bundle, CommandAnswersTheNewBundleFolder) {
  TempFolder tmp;
  qf::testing::ScopedTmpdir tmpdir(tmp.path());
  write_file(tmp / "src/a.txt", "a");
  write_file(tmp / "src/dir/b.txt", "b");
  auto& rt = qf::runtime::Runtime::global();
  // The command is asynchronous and has to be run to its end on the runtime. It reserves the
  // folder itself and answers its path, which the test can't know beforehand.
  auto result = rt.block_on(
      bundle_files_for_transfer({(tmp / "src/a.txt").string(), (tmp / "src/dir").string()}));
  ASSERT_TRUE(result.ok()) << result.error().message();
  const fs::path bundle(*result);
  EXPECT_EQ(bundle.parent_path(), tmp.path());
  EXPECT_TRUE(bundle.filename().string().starts_with(".quillferry-bundle-"));
  EXPECT_EQ(names_in(bundle), (std::set<std::string>{"a.txt", "dir"}));
  EXPECT_EQ(read_file(bundle / "dir/b.txt"), "b");

  // A copy failure comes through the command with its message unchanged.
  auto invalid = rt.block_on(bundle_files_for_transfer({"/"}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "invalid filename");
}
