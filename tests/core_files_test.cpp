// Share entries, collection names and path sizes on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "core/outbound/entries.hpp"
#include "core/outbound/path_size.hpp"
#include "core/outbound/share.hpp"
#include "core/outbound/walk.hpp"
#include "core/work_folder.hpp"
#include "platform/blobs/uring.hpp"
#include "platform/blobs/work_pool.hpp"
#include "platform/log/log.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillferry_core::core::outbound;

// Gives each test a fresh folder under the system's temporary directory and removes it afterwards.
// Tests build their files with write() and take access away with lock(), which must come after
// everything below the locked folder has been written.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the test creates must be readable by the unprivileged child.
    ::umask(022);
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qf-files-test-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  // Access is given back before the removal, since an ordinary user cannot list a folder of mode 0
  // and remove_all would leave it behind. The error code keeps a failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    for (auto& p : locked_) fs::permissions(p, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path write(const fs::path& rel, std::size_t bytes) {
    const auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed at the end of this statement and the bytes are in
    // the file before the path is returned.
    std::ofstream(p) << std::string(bytes, 'x');
    return p;
  }
  // Takes all permissions from an existing path and records it, so that TearDown can open it
  // again.
  fs::path lock(const fs::path& rel) {
    const auto p = root_ / rel;
    fs::permissions(p, fs::perms::none);
    locked_.push_back(p);
    return p;
  }
  // tree/ with 8 bytes in two levels, links to a file and a folder outside
  // it, a pipe, and a link to tree/ itself.
  void linked_tree() {
    // The files inside tree/ add up to 3 + 5 = 8 bytes. The 100 bytes in other/ are reachable only
    // through links, so a walk that follows one gives a plainly different size.
    write("tree/one/three.bin", 3);
    write("tree/one/two/five.bin", 5);
    write("other/big.bin", 100);
    fs::create_directory_symlink(root_ / "other", root_ / "tree/link-to-other");
    fs::create_symlink(root_ / "other/big.bin", root_ / "tree/link-to-file");
    fs::create_directory_symlink(root_ / "tree", root_ / "tree-link");
    // A failed ASSERT returns from this helper alone, so callers look at HasFatalFailure() before
    // they go on.
    ASSERT_EQ(::mkfifo((root_ / "tree/one/pipe").c_str(), 0600), 0);
  }
  fs::path root_;
  std::vector<fs::path> locked_;
};

// Keeps the lines logged at "warn" and above while it lives. As its callback holds `this`, it must
// not be copied or moved.
struct Warnings {
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) { lines.emplace_back(l); }, "warn"};
};

// Sorts the names, so that comparisons with a written list do not depend on the order in which
// entries were collected.
std::vector<std::string> names(const std::vector<ShareEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CollectionName, Table) {
  struct Case {
    const char* path;
    bool must_be_relative;
    const char* result;  // or the error's message
    bool ok;
  };
  // A trailing slash is dropped, while "." and ".." are refused wherever they stand. The leading
  // slash is refused only when the path must be relative; otherwise it stays in the name. Error
  // texts quote the offending component with its quotes and backslashes escaped.
  const Case cases[] = {
      {"a/b/c.txt", true, "a/b/c.txt", true},
      {"c.txt", true, "c.txt", true},
      {"a/b/", true, "a/b", true},
      {"../x", true, "invalid path component ParentDir", false},
      {"a/./x", true, "invalid path component CurDir", false},
      {"/a/b", true, "invalid path component RootDir", false},
      {"/a/b", false, "/a/b", true},
      {"a\\b", true, "invalid path component \"a\\\\b\"", false},
      {"dir/q\"\\", true, "invalid path component \"q\\\"\\\\\"", false},
      {"ok/bad\xff", true, "invalid character in path", false},
  };
  for (const auto& c : cases) {
    auto r = collection_name_from_path(c.path, c.must_be_relative);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result) << c.path;
  }
}

// The order share setup puts entries in before the import: the collection's.
TEST(CollectionName, EntriesSortBytewiseKeepingEqualNamesInPlace) {
  std::vector<ShareEntry> entries{{"b.txt", "/w/1"}, {"dir/x", "/w/2"},   {"a.txt", "/w/3"},
                                  {"A.txt", "/w/4"}, {"dir.txt", "/w/5"}, {"a.txt", "/w/6"},
                                  {"\xc3\xa9", "/w/7"}, {"z", "/w/8"}, {"a.txt/", "/w/9"}};
  sort_entries_by_name(entries);
  // The two "a.txt" entries keep their order, /w/3 before /w/6. "dir.txt" comes before "dir/x"
  // because '.' is 0x2e and '/' is 0x2f. The name that starts with byte 0xc3 comes after "z" only
  // when bytes are compared as unsigned.
  const std::vector<ShareEntry> want{{"A.txt", "/w/4"}, {"a.txt", "/w/3"}, {"a.txt", "/w/6"},
                                     {"a.txt/", "/w/9"}, {"b.txt", "/w/1"}, {"dir.txt", "/w/5"},
                                     {"dir/x", "/w/2"},  {"z", "/w/8"},     {"\xc3\xa9", "/w/7"}};
  EXPECT_EQ(entries, want);
}

// An empty file still makes an entry, and the share root does not become part of its name.
TEST_F(TempDir, SingleFileIsNamedByItsOwnName) {
  const auto f = write("clip.mp4", 0);
  auto entries = collect_share_entries(f, root_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (ShareEntry{"clip.mp4", f}));
}

TEST_F(TempDir, FolderSkipsEmptyFoldersAndLinks) {
  write("Photos/a.jpg", 3);
  write("Photos/.hidden", 0);
  write("Photos/sub/b.jpg", 5);
  fs::create_directories(root_ / "Photos/empty");
  write("Elsewhere/secret.txt", 1);
  fs::create_directory_symlink(root_ / "Elsewhere", root_ / "Photos/linked-folder");
  fs::create_symlink(root_ / "Photos/a.jpg", root_ / "Photos/linked-file");
  Warnings w;
  // With the parent as share root the names begin with "Photos/". Links and the empty folder give
  // no entry and, as the next checks show, no warning either.
  auto entries = collect_share_entries(root_ / "Photos", root_);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Photos/.hidden", "Photos/a.jpg", "Photos/sub/b.jpg"}));
  EXPECT_TRUE(w.lines.empty());
  // A bundle folder is its own share root.
  EXPECT_EQ(names(collect_share_entries(root_ / "Photos", root_ / "Photos")),
            (std::vector<std::string>{".hidden", "a.jpg", "sub/b.jpg"}));
}

TEST_F(TempDir, UnusableNamesAreSkippedWithWarnings) {
  write("Share/good.txt", 1);
  // Linux takes any byte but a slash and NUL in a file name, so a name that is not valid UTF-8 can
  // exist on disk and has to be handled.
  const auto bad = write("Share/bad\xff.txt", 1);
  const auto slash = write("Share/back\\slash", 1);
  Warnings w;
  auto entries = collect_share_entries(root_ / "Share", root_);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Share/good.txt"}));
  std::string all;
  for (const auto& l : w.lines) all += l;
  // The log line carries the replacement character where the file name has its raw byte, so the
  // line itself stays valid UTF-8.
  EXPECT_NE(all.find("skipping " + (root_ / "Share/bad\xef\xbf\xbd.txt").string() +
                     ": invalid character in path"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("skipping " + slash.string() + ": invalid path component \"back\\\\slash\""),
            std::string::npos)
      << all;
  // Not below the share root.
  w.lines.clear();
  // A path outside the root gives no entries and one warning; it does not fail the call.
  EXPECT_TRUE(collect_share_entries(root_ / "Share/good.txt", root_ / "Other").empty());
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_NE(w.lines[0].find("skipping " + (root_ / "Share/good.txt").string() + ": prefix not found"),
            std::string::npos);
  // A root that is the start of a folder's name is not its folder.
  w.lines.clear();
  // "Sha" is a prefix of "Share" as text but not as a path component. A plain string comparison
  // would accept it and cut the name in the wrong place.
  EXPECT_TRUE(collect_share_entries(root_ / "Share/good.txt", root_ / "Sha").empty());
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_NE(w.lines[0].find("prefix not found"), std::string::npos);
}

// The entries of `root`/Share (their names joined by ";"), then "|" and the
// warnings logged meanwhile.
QF_UNPRIVILEGED_STEP(share_entries_and_warnings, [](const std::string& root) {
  // The warnings are captured within the step and returned in its result, so the calling test can
  // check them together with the names.
  std::string lines;
  qf::log::ScopedCapture capture([&](std::string_view l) { lines += l; }, "warn");
  std::string result;
  for (const auto& n : names(collect_share_entries(fs::path(root) / "Share", root))) result += n + ";";
  return result + "|" + lines;
});

TEST_F(TempDir, UnreadableFolderIsSkippedAndReported) {
  write("Share/a.txt", 3);
  write("Share/locked/hidden.txt", 5);
  write("Share/z/b.txt", 5);
  // Mode 0 does not stop root from reading, so the collection runs as an unprivileged user;
  // otherwise the outcome would depend on who runs the tests.
  lock("Share/locked");
  const auto out = qf::testing::run_unprivileged_step("share_entries_and_warnings", root_.string());
  // The files on both sides of the locked folder in name order must be there: an unreadable folder
  // is left out without ending the walk.
  EXPECT_EQ(out.substr(0, out.find('|')), "Share/a.txt;Share/z/b.txt;");
  EXPECT_NE(out.find("skipping inaccessible entry: IO error for operation on " +
                     (root_ / "Share/locked").string() + ": Permission denied"),
            std::string::npos)
      << out;
}

TEST_F(TempDir, PathSizes) {
  write("empty.bin", 0);
  fs::create_directories(root_ / "empty-dir");
  linked_tree();  // links are not followed and its pipe adds nothing
  if (HasFatalFailure()) return;
  struct Case {
    const char* rel;
    std::uint64_t size;
  };
  // "tree-link" shows that a link given as the path itself is resolved, while the links found
  // inside the tree add nothing.
  for (auto c : {Case{"empty.bin", 0}, Case{"empty-dir", 0}, Case{"tree", 8}, Case{"tree-link", 8},
                 Case{"tree/one/two/five.bin", 5}}) {
    auto r = path_size(root_ / c.rel);
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().message();
    EXPECT_EQ(*r, c.size) << c.rel;
  }
  const auto missing = root_ / "missing";
  EXPECT_EQ(path_size(missing).error().message(),
            "Path is neither a file nor a directory: " + missing.string());
}

// Turns both outcomes into text, because a step gives back a string. The "size " prefix keeps a
// number apart from an error message.
QF_UNPRIVILEGED_STEP(size_or_error, [](const std::string& path) {
  auto r = path_size(path);
  return r.ok() ? "size " + std::to_string(*r) : r.error().message();
});

// The scan's size (or error), and whether it kept the entries.
QF_UNPRIVILEGED_STEP(scan_or_error, [](const std::string& path) {
  // Adds " with entries" only when the scan kept its entries, so that a plain size equals the text
  // of size_or_error.
  auto r = scan_share(path);
  return r.ok() ? "size " + std::to_string(r->size) + (r->scanned ? " with entries" : "") : r.error().message();
});

// One walk answers what path_size and collect_share_entries answer apart.
TEST_F(TempDir, ScanGivesPathSizeAndShareEntries) {
  linked_tree();
  if (HasFatalFailure()) return;
  write("tree/bad\xff.bin", 7);
  write(".quillferry-bundle-1/x/y.txt", 2);
  // A plain folder, a link to it, and a bundle folder, which is its own share root and so leaves
  // its own name out of the entries.
  for (const char* rel : {"tree", "tree-link", ".quillferry-bundle-1"}) {
    Warnings w;
    auto scan = scan_share(root_ / rel);
    ASSERT_TRUE(scan.ok()) << rel << ": " << scan.error().message();
    EXPECT_EQ(scan->size, *path_size(root_ / rel)) << rel;
    ASSERT_TRUE(scan->scanned) << rel;
    const auto canonical = fs::canonical(root_ / rel);
    // The scan keeps the resolved path, so for "tree-link" the entries are named after the real
    // folder and not after the link.
    EXPECT_EQ(scan->scanned->canonical, canonical) << rel;
    EXPECT_EQ(scan->scanned->entries, collect_share_entries(canonical, *share_root(canonical))) << rel;
  }
  // A file is counted alone; its entry is found when it is shared.
  auto file = scan_share(root_ / "tree/one/three.bin");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size, 3u);
  // For a single file only the size is filled in, so a caller must be ready for a scan without
  // entries.
  EXPECT_FALSE(file->scanned);
  const auto missing = root_ / "missing";
  EXPECT_EQ(scan_share(missing).error().message(), path_size(missing).error().message());
}

// A walk whose folders are listed on threads visits exactly what the walk
// on one thread visits, in the same order, and stops where it is told to.
TEST_F(TempDir, WalkOnThreadsVisitsInTheSameOrder) {
  linked_tree();
  if (HasFatalFailure()) return;
  // Adds 72 files in twelve folders. With linked_tree() and the badly named file the tree holds 78
  // files, links and pipes, so the check for more than 90 visits passes only if folders are
  // visited as well.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 5; ++f) write("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin", f);
    write("tree/d" + std::to_string(d) + "/deep/er/x.bin", d);
  }
  write("tree/bad\xff.bin", 7);
  qf::blobs::WorkPool pool(4);
  const RunShared on_threads = [&pool](const std::function<void()>& loop) { pool.run_shared(pool.size(), loop); };
  // Walks the tree and writes each item as one line with its path, type, size and time, so that
  // two walks can be compared item by item. The visitor appends without a lock and so relies on
  // visits coming one at a time, even when listing is shared between threads.
  const auto walked = [&](const RunShared& run_shared, std::size_t stop_after) {
    std::vector<std::string> seen;
    walk_tree(root_ / "tree", true, [&](WalkItem& item) {
      if (const auto* e = std::get_if<WalkEntry>(&item)) {
        seen.push_back(e->path.string() + " " + std::to_string(static_cast<int>(e->type)) + " " +
                       std::to_string(e->size) + " " + std::to_string(e->mtime_ns.value_or(-1)));
      } else {
        seen.push_back(std::get<WalkError>(item).text);
      }
      // The item is recorded before the limit is tested, so a limit of 40 gives 40 lines and the
      // walk ends with that visit.
      return seen.size() < stop_after;
    }, true, run_shared);
    return seen;
  };
  const auto alone = walked({}, SIZE_MAX);
  ASSERT_GT(alone.size(), 90u);
  EXPECT_EQ(walked(on_threads, SIZE_MAX), alone);
  // Threads may have listed folders beyond the fortieth item by then; none of that may reach the
  // visitor.
  EXPECT_EQ(walked(on_threads, 40), walked({}, 40));
  // The files' metadata read with plain calls, as where the system gives
  // no ring, is the same.
  qf::blobs::turn_file_rings_off(true);
  EXPECT_EQ(walked(on_threads, SIZE_MAX), alone);
  EXPECT_EQ(walked({}, SIZE_MAX), alone);
  // The switch is not tied to this test's objects, so it is turned back for the tests that follow.
  qf::blobs::turn_file_rings_off(false);

  Warnings w;
  const auto canonical = fs::canonical(root_ / "tree");
  auto one = scan_share(canonical);
  auto many = scan_share(canonical, on_threads);
  ASSERT_TRUE(one.ok() && many.ok());
  EXPECT_EQ(many->size, one->size);
  ASSERT_TRUE(one->scanned && many->scanned);
  EXPECT_EQ(many->scanned->entries, one->scanned->entries);
  // Each folder is visited in name order, so a tree of plain names comes in
  // the collection's order.
  EXPECT_TRUE(std::is_sorted(many->scanned->entries.begin(), many->scanned->entries.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST_F(TempDir, ScanOfUnreadableFolderFailsAsPathSizeDoes) {
  write("tree/a.bin", 3);
  write("tree/locked/b.bin", 5);
  lock("tree/locked");
  const auto path = (root_ / "tree").string();
  // Both steps run on the same locked tree and must give the same text, so the scan fails with
  // path_size's own message.
  EXPECT_EQ(qf::testing::run_unprivileged_step("scan_or_error", path),
            qf::testing::run_unprivileged_step("size_or_error", path));
}

TEST_F(TempDir, PathSizeOfUnreadableFolderFailsWithoutPartialSum) {
  write("tree/a.bin", 3);
  write("tree/locked/b.bin", 5);
  lock("tree/locked");
  const auto out = qf::testing::run_unprivileged_step("size_or_error", (root_ / "tree").string());
  // The 3 bytes of a.bin could be read, but a partial sum would pass for the real size, so the
  // whole call fails and names the locked folder.
  EXPECT_EQ(out, "Failed to traverse " + (root_ / "tree").string() + ": IO error for operation on " +
                     (root_ / "tree/locked").string() + ": Permission denied");
}

// This user's work folder in a temporary directory: made 0700, and used only
// as a folder of this user's that nobody else may change. Whatever else is
// planted at its name is not used, not followed and not removed: a fresh
// folder takes its place, the same one for every later call.
TEST(WorkFolder, OnlyAPrivateFolderOfThisUserIsUsed) {
  using quillferry_core::core::is_private_folder;
  using quillferry_core::core::work_folder_in;
  using quillferry_core::core::work_folder_name;
  const bool root = ::geteuid() == 0;
  // Each case plants something at the work folder's name before the first call. `used` says
  // whether that very path must be the answer; when it is false, another folder must be made
  // beside it.
  const struct {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    bool used;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, true},
      {"an own folder that others may read", [](const fs::path& at, const fs::path&) { ::mkdir(at.c_str(), 0755); }, true},
      {"an own folder that others may write",
       [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         ::chmod(at.c_str(), 0777);
       },
       false},
      {"a link to an own folder",
       [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }, false},
      {"a file", [](const fs::path& at, const fs::path&) { qf::testing::write_file(at, "planted"); }, false},
      {"another user's folder",
       [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         // The mode stays 0700, so the owner is the only thing wrong with this folder.
         if (::chown(at.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       false},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "another user's folder" && !root) continue;  // only root can give one away
    qf::testing::TempFolder temp;
    const fs::path at = temp / work_folder_name();
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    struct stat before {};
    c.plant(at, elsewhere);
    // lstat looks at a planted link itself and not at its target. For the "nothing" case it fails,
    // and `before` stays zeroed.
    const bool planted = ::lstat(at.c_str(), &before) == 0;

    auto folder = work_folder_in(temp.path());
    ASSERT_TRUE(folder.ok()) << c.what << ": " << folder.error().message();
    EXPECT_TRUE(is_private_folder(*folder)) << c.what;
    struct stat made {};
    ASSERT_EQ(::stat(folder->c_str(), &made), 0);
    // This holds for the 0755 case too: a folder that others may only read is accepted but
    // tightened to 0700.
    EXPECT_EQ(made.st_mode & 0777, 0700u) << c.what;
    EXPECT_EQ(folder->parent_path(), temp.path()) << c.what;
    // Compares the paths, which tells whether the planted folder was taken or replaced by another
    // in the same parent.
    EXPECT_EQ(*folder == at, c.used) << c.what << ": " << *folder;
    if (!c.used) {
      struct stat after {};
      ASSERT_EQ(::lstat(at.c_str(), &after), 0) << c.what << ": left where it was";
      // An unchanged mode and owner show that the planted item was neither repaired nor replaced
      // by something of another type.
      EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
      EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
      EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what << ": nothing went through the link";
      auto again = work_folder_in(temp.path());
      ASSERT_TRUE(again.ok());
      // The second call must find the folder that the first one made; a new one each time would
      // pile up folders and split the work between them.
      EXPECT_EQ(*again, *folder) << c.what;
    } else {
      EXPECT_TRUE(!planted || before.st_uid == ::geteuid()) << c.what;
    }
  }
}

}  // namespace
