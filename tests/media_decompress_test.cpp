/*
 * Feeds archives to the unpacker and compares what appears on disk. One archive comes from the
 * real packer; the others are built by hand with write_tar and zstd_compress, so they can hold
 * what the packer would not write. The fixture keeps the archive inside the output folder it is
 * unpacked into, so one listing by tree shows both the unpacked items and whether the archive was
 * removed or kept. Success removes the archive; the failure tests expect it to stay, byte for
 * byte, with nothing else beside it.
 */
#include "src/media/decompress.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

#include "platform/log/log.hpp"
#include "src/media/compress.hpp"
#include "tests/support/tar_zstd.hpp"
#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quillferry_lib::media;
using qf::testing::read_file;
using qf::testing::TarEntry;
using qf::testing::TempFolder;
using qf::testing::write_file;

namespace {

// Has the prefix and suffix that is_received_archive_name asks for.
constexpr const char* kArchive = ".quillferry-compressed-x_1.tar.zst";

// Every item below `root` by relative path: "d" for folders, "l" for links,
// the content for files.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links must be tested first, because is_directory follows them and would report a link to a
    // folder as "d". The iterator does not descend into linked folders by default.
    if (it->is_symlink()) {
      out[rel] = "l";
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// The output folder sits one level below the temporary one, so an entry that climbed out with ".."
// would land where a test can still look for it.
class DecompressTest : public ::testing::Test {
 protected:
  fs::path out() const { return tmp / "out"; }
  void SetUp() override { fs::create_directories(out()); }

  // Puts a hand-made archive into the output folder.
  void place(const std::vector<TarEntry>& entries) {
    write_file(out() / kArchive, qf::testing::zstd_compress(qf::testing::write_tar(entries)));
  }

  // Folds success and failure into one string, so a test can compare either in a single check.
  // Without max_bytes the unpacker is given no announced size.
  std::string unpack_error(std::optional<std::uint64_t> max_bytes = std::nullopt) {
    auto r = unpack_received_archive(out() / kArchive, out(), max_bytes);
    return r.ok() ? std::string("(success)") : r.error().message();
  }

  TempFolder tmp;
};

}  // namespace

TEST_F(DecompressTest, PackedFolderComesBackIdentical) {
  const fs::path src = tmp / "src/Holiday Photos";
  write_file(src / "a.txt", "hello");
  // The 7 bytes beyond 5 MiB leave the last 512-byte tar block partly filled, so the padding must
  // not end up in the file.
  write_file(src / "sub/big.bin", qf::testing::noise(5 * 1024 * 1024 + 7));
  write_file(src / "sub/empty.txt", "");
  write_file(src / "sub/deeper" / (std::string(180, 'x') + ".txt"), "long name");
  write_file(src / "ünïcode ✓.txt", "utf8");
  fs::create_directories(src / "empty-folder");
  // Set after the files are in place, because creating an entry in "sub" would change that
  // folder's own time again.
  const timespec when[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ::utimensat(AT_FDCWD, (src / "a.txt").c_str(), when, 0);
  ::utimensat(AT_FDCWD, (src / "sub").c_str(), when, 0);

  const fs::path archive = out() / ".quillferry-compressed-Holiday_Photos_1718000000000.tar.zst";
  // There is no handle here: the packer has to work without a receiver for its events.
  ASSERT_TRUE(write_compressed_archive(nullptr, src, archive, compression_total(src)).ok());

  std::vector<std::string> lines;
  // The lambda ends the log capture before the lines are checked, so nothing logged later can add
  // to them.
  auto result = [&] {
    qf::log::ScopedCapture capture([&](std::string_view l) { lines.emplace_back(l); }, "info");
    return unpack_received_archive(archive, out());
  }();
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Only names at the top of the output folder are reported, not the items below them.
  EXPECT_EQ(*result, std::vector<std::string>{"Holiday Photos"});

  EXPECT_EQ(tree(out() / "Holiday Photos"), tree(src));
  EXPECT_FALSE(fs::exists(archive));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("decompressing received archive"), std::string::npos);
  EXPECT_NE(lines[0].find("archive=" + archive.string()), std::string::npos);
  EXPECT_NE(lines[0].find("dest=" + out().string()), std::string::npos);
  EXPECT_NE(lines[1].find("archive decompressed and removed"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((out() / "Holiday Photos/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  // A folder's time survives only if it is set after its content has been written, since each new
  // entry would move it.
  ASSERT_EQ(::stat((out() / "Holiday Photos/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
}

TEST(ReceivedArchiveName, OnlyTheArchiveNameRuleIsTaken) {
  EXPECT_TRUE(is_received_archive_name(".quillferry-compressed-a_1.tar.zst"));
  EXPECT_TRUE(is_received_archive_name(".quillferry-compressed-.tar.zst"));
  // Wrong in turn: a missing ".zst", a missing ".tar", other capitals in the prefix, no leading
  // dot, other capitals in the suffix, a byte that is not UTF-8, and no hyphen after the prefix.
  // An empty middle part is accepted, as shown above.
  for (const char* name : {".quillferry-compressed-a_1.tar", ".quillferry-compressed-a_1.zst",
                           ".QuillFerry-compressed-a_1.tar.zst", "quillferry-compressed-a.tar.zst",
                           ".quillferry-compressed-a_1.TAR.ZST", ".quillferry-compressed-\xff.tar.zst",
                           ".quillferry-compressed.tar.zst"}) {
    EXPECT_FALSE(is_received_archive_name(name)) << name;
  }
}

TEST_F(DecompressTest, FailuresBeforeUnpacking) {
  EXPECT_EQ(unpack_received_archive(out() / kArchive, out()).error().message(),
            "Failed to open archive: No such file or directory (os error 2)");
  // Linux lets a folder be opened for reading and fails only on the read, yet the message must
  // still be the one for opening.
  fs::create_directories(out() / kArchive);
  EXPECT_EQ(unpack_error(), "Failed to open archive: Is a directory (os error 21)");
}

TEST_F(DecompressTest, HostileEntriesStayInsideTheOutputFolder) {
  write_file(tmp / "outside/keep.txt", "outside");
  place({
      {.name = "../escape.txt", .content = "x"},
      {.name = "a/../../escape2.txt", .content = "x"},
      {.name = "/abs/inside.txt", .content = "absolute"},
      {.name = "./dot/./file.txt", .content = "dot"},
      {.name = "sym", .type = AE_IFLNK, .link = "../outside"},
      {.name = "sym/planted.txt", .content = "through"},
      {.name = "hard", .type = AE_IFREG, .hard_link = "../outside/keep.txt"},
      {.name = "dev", .type = AE_IFCHR},
      {.name = "fifo", .type = AE_IFIFO},
  });
  ASSERT_EQ(unpack_error(), "(success)");

  EXPECT_EQ(tree(tmp / "outside"), (std::map<std::string, std::string>{{"keep.txt", "outside"}}));
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
  EXPECT_FALSE(fs::exists(tmp / "escape2.txt"));
  // Entries with ".." vanish whole, without even leaving the folder "a". A leading "/" and "."
  // components are dropped from the path. The link is not created, so "sym" becomes a real folder
  // when the file below it arrives; the hard link, device and fifo leave nothing.
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{
                             {"abs", "d"},
                             {"abs/inside.txt", "absolute"},
                             {"dot", "d"},
                             {"dot/file.txt", "dot"},
                             {"sym", "d"},
                             {"sym/planted.txt", "through"},
                         }));
}

// A received folder whose name is taken (by a folder, a file or a link)
// arrives whole under the first free collision name: nothing already there
// is replaced, added to or followed. Entries of the same name within the
// archive take the next free name among themselves.
TEST_F(DecompressTest, ATakenNameGivesWayToTheNextFreeOneAndNothingIsMixed) {
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", out() / "Photos");
  write_file(out() / "Docs/report.txt", "mine");
  write_file(out() / "Docs (1)", "a file");
  write_file(out() / "notes.txt", "mine");
  place({
      {.name = "Photos/", .type = AE_IFDIR},
      {.name = "Photos/a.jpg", .content = "jpg"},
      {.name = "Docs/report.txt", .content = "theirs"},
      {.name = "Docs/report.txt", .content = "theirs again"},
      {.name = "notes.txt", .content = "theirs"},
  });
  auto r = unpack_received_archive(out() / kArchive, out());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Docs is taken by a folder and Docs (1) by a file, so the received one becomes Docs (2); for a
  // file the number goes before the extension. The names come sorted by byte value, capitals
  // first, and not in the archive's order, where Photos leads.
  EXPECT_EQ(*r, (std::vector<std::string>{"Docs (2)", "Photos (1)", "notes (1).txt"}));
  EXPECT_TRUE(fs::is_symlink(out() / "Photos"));
  // The link has been checked and is taken away, so that the listing below holds only folders and
  // files.
  fs::remove(out() / "Photos");
  EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{
                             {"Docs", "d"},
                             {"Docs/report.txt", "mine"},
                             {"Docs (1)", "a file"},
                             {"Docs (2)", "d"},
                             {"Docs (2)/report.txt", "theirs"},
                             {"Docs (2)/report (1).txt", "theirs again"},
                             {"Photos (1)", "d"},
                             {"Photos (1)/a.jpg", "jpg"},
                             {"notes.txt", "mine"},
                             {"notes (1).txt", "theirs"},
                         }));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// An archive may unpack into no more bytes than its contents were announced
// with (or, unknown, than the disk can spare): past that it fails, leaves
// nothing of itself behind and keeps the archive.
TEST_F(DecompressTest, AnArchiveExpandingPastItsAnnouncedSizeFails) {
  const std::string zeros(4 << 20, '\0');
  const struct {
    const char* what;
    std::vector<TarEntry> entries;
    std::uint64_t max_bytes;
    bool fits;
  } cases[] = {
      {"one entry past it", {{.name = "Big/zeros.bin", .content = zeros}}, 1 << 20, false},
      {"entries past it together",
       {{.name = "Big/a.bin", .content = zeros.substr(0, 600'000)}, {.name = "Big/b.bin", .content = zeros.substr(0, 600'000)}},
       1'000'000,
       false},
      {"exactly the size", {{.name = "Big/a.bin", .content = zeros.substr(0, 1000)}, {.name = "Big/empty", .content = ""}}, 1000, true},
  };
  // One entry of 4 MiB breaks a limit of 1 MiB. Two of 600000 bytes fit one by one but make
  // 1200000 against 1000000, so the limit covers the sum. Exactly 1000 bytes pass under a limit of
  // 1000, which shows that only content counts and not the tar's headers and padding.
  for (const auto& c : cases) {
    fs::remove_all(out());
    fs::create_directories(out());
    place(c.entries);
    const std::string archive = read_file(out() / kArchive);
    const std::string outcome = unpack_error(c.max_bytes);
    if (c.fits) {
      EXPECT_EQ(outcome, "(success)") << c.what;
      continue;
    }
    EXPECT_TRUE(outcome.starts_with("Failed to unpack archive: ")) << c.what << ": " << outcome;
    // The archive is the only item left, unchanged: the folder "Big" and any part of its files are
    // gone.
    EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{kArchive, archive}})) << c.what;
  }
}

TEST_F(DecompressTest, DamagedArchivesFailAndKeepTheArchive) {
  // The noise hardly compresses, so it fills nearly the whole frame. Cutting that in half ends
  // inside second.bin, after first.txt has come through complete.
  const std::string good = qf::testing::zstd_compress(qf::testing::write_tar({
      {.name = "first.txt", .content = "first"},
      {.name = "second.bin", .content = qf::testing::noise(1 << 20)},
  }));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated inside the frame", good.substr(0, good.size() / 2)},
      {"cut just before the end", good.substr(0, good.size() - 3)},
      {"an empty file", ""},
      {"not zstd at all", std::string(4096, 'z')},
      {"a frame that asks for a 1 GiB window",
       qf::testing::zstd_compress(qf::testing::write_tar({{.name = "w.txt", .content = "w"}}), 30)},
      {"zstd around a damaged tar", qf::testing::zstd_compress(std::string(2048, 'T'))},
  };
  // The folder is made anew for each case, so no remains of one can hide what the next leaves. The
  // window case passes 30 as the exponent, 2 to the power 30 being 1 GiB; its tar is valid, so
  // only the window can be the reason to refuse. The last case is the reverse, sound zstd around
  // bytes that are no tar.
  for (const auto& c : cases) {
    fs::remove_all(out());
    fs::create_directories(out());
    write_file(out() / kArchive, c.bytes);
    EXPECT_TRUE(unpack_error().starts_with("Failed to unpack archive: ")) << c.what;
    EXPECT_EQ(read_file(out() / kArchive), c.bytes) << c.what;
  }
  // Nothing written before the damage stays.
  fs::remove_all(out());
  fs::create_directories(out());
  write_file(out() / kArchive, good.substr(0, good.size() / 2));
  EXPECT_NE(unpack_error(), "(success)");
  // The one item is the archive, so first.txt was removed again although it had been complete.
  EXPECT_EQ(tree(out()).size(), 1u);
}
