/*
 * Exercises the packing side: how an archive is named, how a plan announces the total, what the
 * writer puts into the tar, and which events the whole command sends. The fixture points the
 * temporary directory at a folder of its own, so a planned archive lands where the test looks for
 * it. Archives are read back through archive_entries, which checks the container before a test
 * looks at the entries, while progress is read from the RecordingHandle as the text done:total.
 * The writer is handed the total from outside, and its final progress event depends on reaching
 * that number.
 */
#include "src/media/compress.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

#include "src/media/path_names.hpp"
#include "tests/support/recording_handle.hpp"
#include "tests/support/tar_zstd.hpp"
#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quillferry_lib::media;
using qf::testing::read_file;
using qf::testing::RecordingHandle;
using qf::testing::TarEntry;
using qf::testing::TempFolder;
using qf::testing::write_file;

namespace {

// Drives a task to its end on the process-wide runtime, so that a plain test body can call the
// coroutine command and look at its result.
template <class T>
T block_on(qf::runtime::Task<T> task) {
  return qf::runtime::Runtime::global().block_on(std::move(task));
}

// Works only for events whose payload is a string. The done event carries null, which is why the
// command test looks at the events themselves instead.
std::vector<std::string> payloads(const RecordingHandle& handle, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : handle.events_named(event)) out.push_back(e.payload.get<std::string>());
  return out;
}

// The archive's tar entries; also checks that it is exactly one zstd frame.
std::vector<TarEntry> archive_entries(const fs::path& archive) {
  const std::string bytes = read_file(archive);
  // The call measures the first frame alone, so equality with the file size rules out a second
  // frame or trailing bytes. For malformed data it returns an error code, a huge number that fails
  // the comparison too.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size());
  const std::string tar = qf::testing::zstd_decompress(bytes);
  // A tar is a run of 512-byte blocks closed by two blocks of zeros, hence the 1024 zero bytes
  // expected at the end.
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  return qf::testing::read_tar(tar);
}

// Gives the first match as a pointer into the caller's vector, so it lasts only while that vector
// is left alone; nullptr when no entry has the name.
const TarEntry* find_entry(const std::vector<TarEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The order of the members matters: tmpdir takes its path from tmp, so tmp must be declared first,
// and it is then also destroyed last.
class CompressTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  qf::testing::ScopedTmpdir tmpdir{tmp.path()};
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
};

}  // namespace

TEST(CompressName, SanitisedNameAndMillisecondTime) {
  // The name keeps only the last component, with spaces and backslashes turned into underscores.
  // "/" and "/x/.." have no usable last component, so nothing stands between the prefix and "_42".
  // The byte 0xFF is not UTF-8 and becomes the replacement character, EF BF BD.
  const struct {
    const char* path;
    std::uint64_t millis;
    const char* expected;
  } cases[] = {
      {"/home/u/Holiday Photos", 1718000000123,
       ".quillferry-compressed-Holiday_Photos_1718000000123.tar.zst"},
      {"/home/u/Holiday Photos/", 7, ".quillferry-compressed-Holiday_Photos_7.tar.zst"},
      {"rel/a b\\c d.txt", 0, ".quillferry-compressed-a_b_c_d.txt_0.tar.zst"},
      {"/", 42, ".quillferry-compressed-_42.tar.zst"},
      {"/x/..", 42, ".quillferry-compressed-_42.tar.zst"},
      {"/x/bad\xff", 1, ".quillferry-compressed-bad\xEF\xBF\xBD_1.tar.zst"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compressed_archive_name(c.path, c.millis), c.expected) << c.path;
  }
}

TEST_F(CompressTest, PlanNamesTheArchiveInTheTemporaryDirectoryAndAnnouncesTheTotal) {
  write_file(tmp / "Holiday Photos/a.bin", std::string(1000, 'a'));
  write_file(tmp / "Holiday Photos/sub/b.bin", std::string(24, 'b'));
  const std::uint64_t before = unix_millis_now();
  auto plan = plan_compression(handle, (tmp / "Holiday Photos").string());
  const std::uint64_t after = unix_millis_now();
  ASSERT_TRUE(plan.ok()) << plan.error().message();

  EXPECT_EQ(plan->archive.parent_path(), tmp.path());
  const std::string name = plan->archive.filename().string();
  const std::string head = ".quillferry-compressed-Holiday_Photos_";
  ASSERT_TRUE(name.starts_with(head) && name.ends_with(".tar.zst")) << name;
  // stoull stops at the first character that is no digit, so the ".tar.zst" after the number does
  // no harm.
  const std::uint64_t millis = std::stoull(name.substr(head.size()));
  EXPECT_GE(millis, before);
  // The number must lie between the two clock readings, with one millisecond of slack at the upper
  // end.
  EXPECT_LE(millis, after + 1);
  // 1000 bytes in the folder and 24 in its subfolder give 1024; the event carries the same number
  // as decimal text.
  EXPECT_EQ(plan->total, 1024u);
  EXPECT_EQ(payloads(*handle, "quill:compress-started"), std::vector<std::string>{"1024"});

  // A second plan in the same millisecond never takes the same archive.
  auto second = plan_compression(handle, (tmp / "Holiday Photos").string());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->archive, plan->archive);
}

TEST_F(CompressTest, MissingPathFailsWithoutEvents) {
  const std::string path = (tmp / "nope").string();
  auto plan = plan_compression(handle, path);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "Path does not exist: " + path);
  // The path is checked before anything is announced, so a listener never sees a start without a
  // job.
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(CompressTest, FolderEntriesStartWithTheFolderAndSkipLinks) {
  const fs::path root = tmp / "My Folder";
  write_file(root / "top.txt", "top");
  write_file(root / "sub/inner.txt", "inner");
  write_file(root / "sub/deeper/x.bin", qf::testing::noise(70000));
  fs::create_directories(root / "empty");
  // The name field of a tar header holds 100 bytes, so a single component of 150 needs the
  // writer's long-name form.
  const std::string long_name(150, 'n');
  write_file(root / "sub" / long_name, "long");
  // The half second shows that the time is cut to whole seconds and not rounded up: the entry must
  // say 1600000000.
  const timespec when[2] = {{1'600'000'000, 500'000'000}, {1'600'000'000, 500'000'000}};
  ::utimensat(AT_FDCWD, (root / "top.txt").c_str(), when, 0);
  write_file(root / "ro.txt", "read only");
  ::chmod((root / "ro.txt").c_str(), 0444);
  // Both links have "link" in their names and nothing else here does, so one search over the entry
  // names finds either. The folder link points at the parent of the packed folder; following it
  // would lead back into the same tree.
  fs::create_symlink("top.txt", root / "file-link");
  fs::create_directory_symlink(tmp.path(), root / "dir-link");

  const fs::path archive = tmp / "out.tar.zst";
  ASSERT_TRUE(write_compressed_archive(handle, root, archive, compression_total(root)).ok());
  const auto entries = archive_entries(archive);

  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "My Folder/");
  EXPECT_EQ(entries[0].type, AE_IFDIR);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    position[e.name] = i;
    EXPECT_TRUE(e.name.starts_with("My Folder/")) << e.name;
    EXPECT_EQ(e.name.find("link"), std::string::npos) << e.name;
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.perm, e.type == AE_IFDIR ? 0755u : (e.name.ends_with("ro.txt") ? 0444u : 0644u))
        << e.name;
  }
  // Folders come before their content; the tar writer marks them with "/".
  ASSERT_TRUE(position.contains("My Folder/sub/"));
  ASSERT_TRUE(position.contains("My Folder/sub/deeper/"));
  EXPECT_LT(position["My Folder/sub/"], position["My Folder/sub/inner.txt"]);
  EXPECT_LT(position["My Folder/sub/deeper/"], position["My Folder/sub/deeper/x.bin"]);
  EXPECT_TRUE(position.contains("My Folder/empty/"));
  // The top folder, the three folders sub, deeper and empty, and five files: top.txt, inner.txt,
  // x.bin, the long name and ro.txt.
  EXPECT_EQ(entries.size(), 9u);

  EXPECT_EQ(find_entry(entries, "My Folder/top.txt")->content, "top");
  EXPECT_EQ(find_entry(entries, "My Folder/sub/" + long_name)->content, "long");
  EXPECT_EQ(find_entry(entries, "My Folder/sub/deeper/x.bin")->content, qf::testing::noise(70000));
  EXPECT_EQ(find_entry(entries, "My Folder/top.txt")->mtime, 1'600'000'000);
}

TEST_F(CompressTest, ProgressEveryTwoMebibytesAndAtTheEnd) {
  // Equal sizes make the events independent of the listing order.
  const struct {
    std::size_t files;
    std::size_t size;
    std::vector<std::string> expected;
  } cases[] = {
      {3, 2'097'151, {"4194302:6291453", "6291453:6291453"}},
      {2, 2'097'152, {"2097152:4194304", "4194304:4194304"}},
      {2, 0, {"0:0", "0:0"}},
      {0, 0, {}},
  };
  int n = 0;
  // Three files of 2097151 bytes: the first stays one byte short of 2 MiB, the second brings the
  // count to 4194302 and sends an event, the third reaches the total and sends the last one. With
  // two files of exactly 2 MiB the second meets both conditions but sends one event. With a total
  // of 0 each empty file already reaches it, and without files nothing is sent.
  for (const auto& c : cases) {
    const fs::path root = tmp / ("case" + std::to_string(n++));
    fs::create_directories(root);
    for (std::size_t i = 0; i < c.files; ++i) {
      write_file(root / ("f" + std::to_string(i)), std::string(c.size, 'x'));
    }
    auto recorder = std::make_shared<RecordingHandle>();
    const std::uint64_t total = compression_total(root);
    // The archive goes beside the folder, not into it, so it cannot become part of its own
    // content.
    ASSERT_TRUE(write_compressed_archive(recorder, root, root.string() + ".tar.zst", total).ok());
    EXPECT_EQ(payloads(*recorder, "quill:compress-progress"), c.expected) << root;
  }
}

// Progress is counted after whole files: 3 MiB in one file passes the 2 MiB step and still gives a
// single event. The entry has the bare file name, without the folder "dir".
TEST_F(CompressTest, SingleFileIsOneEntryWithOneProgressEvent) {
  const std::string content = qf::testing::noise(3 * 1024 * 1024);
  write_file(tmp / "dir/movie clip.bin", content);
  const fs::path archive = tmp / "single.tar.zst";
  const std::uint64_t total = compression_total(tmp / "dir/movie clip.bin");
  ASSERT_TRUE(write_compressed_archive(handle, tmp / "dir/movie clip.bin", archive, total).ok());

  const auto entries = archive_entries(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "movie clip.bin");
  EXPECT_EQ(entries[0].type, AE_IFREG);
  EXPECT_EQ(entries[0].content, content);
  EXPECT_EQ(payloads(*handle, "quill:compress-progress"),
            std::vector<std::string>{"3145728:3145728"});
}

TEST_F(CompressTest, FileThatCannotBeOpenedIsLeftOut) {
  const fs::path root = tmp / "docs";
  write_file(root / "open.txt", "fine");
  write_file(root / "secret.txt", "hidden");
  ::chmod((root / "secret.txt").c_str(), 0);
  const std::uint64_t total = compression_total(root);
  // 4 bytes of "fine" and 6 of "hidden": the size of a file counts even when its content cannot be
  // read.
  EXPECT_EQ(total, 10u);

  // Root reads anything; act as an unprivileged user for the file system.
  const bool root_user = ::geteuid() == 0;
  // setfsuid changes the file access rights of the calling thread only, so it reaches the writer
  // because that runs in this thread. The temporary folder is opened to everyone first, since the
  // other user has to create the archive there.
  if (root_user) {
    ::chmod(tmp.path().c_str(), 0777);
    ::setfsuid(65534);
  }
  auto result = write_compressed_archive(handle, root, tmp / "docs.tar.zst", total);
  // Restored before the assertion, because a failed ASSERT leaves the test at once and the thread
  // would keep the other user.
  if (root_user) ::setfsuid(0);
  ASSERT_TRUE(result.ok()) << result.error().message();

  const auto entries = archive_entries(tmp / "docs.tar.zst");
  // The folder itself and open.txt. Only 4 of the 10 announced bytes were packed, which is also
  // below the 2 MiB step.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "docs/open.txt");
  // The total is never reached, so no final event.
  EXPECT_TRUE(payloads(*handle, "quill:compress-progress").empty());
}

TEST_F(CompressTest, FailuresOfTheJob) {
  write_file(tmp / "a.txt", "a");
  auto no_folder = write_compressed_archive(handle, tmp / "a.txt", tmp / "missing/x.tar.zst", 1);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message(),
            "Failed to create archive: No such file or directory (os error 2)");

  // Here the archive's folder exists, so the failure can only come from the input.
  auto no_input = write_compressed_archive(handle, tmp / "gone.txt", tmp / "y.tar.zst", 0);
  ASSERT_FALSE(no_input.ok());
  EXPECT_EQ(no_input.error().message(), "Failed to open file: No such file or directory (os error 2)");
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(CompressTest, CommandAnnouncesPacksAndAnswersTheArchivePath) {
  write_file(tmp / "Trip Pics/a.jpg", std::string(3'000'000, 'a'));
  write_file(tmp / "Trip Pics/b.jpg", std::string(3'000'000, 'b'));
  auto result = block_on(compress_for_transfer(handle, (tmp / "Trip Pics").string()));
  ASSERT_TRUE(result.ok()) << result.error().message();

  const fs::path archive(*result);
  EXPECT_EQ(archive.parent_path(), tmp.path());
  EXPECT_TRUE(archive.filename().string().starts_with(".quillferry-compressed-Trip_Pics_"));
  EXPECT_EQ(archive_entries(archive).size(), 3u);

  const auto events = handle->events();
  // Each file of 3000000 bytes is past the 2 MiB step on its own, so there is one progress event
  // per file between start and done.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "quill:compress-started");
  EXPECT_EQ(events[0].payload, "6000000");
  EXPECT_EQ(events[1].payload, "3000000:6000000");
  EXPECT_EQ(events[2].payload, "6000000:6000000");
  EXPECT_EQ(events[3].name, "quill:compress-done");
  EXPECT_TRUE(events[3].payload.is_null());
}

TEST_F(CompressTest, CommandFailuresAnswerTheMessage) {
  const std::string missing = (tmp / "missing").string();
  auto result = block_on(compress_for_transfer(handle, missing));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Path does not exist: " + missing);

  // Failed emissions change nothing.
  write_file(tmp / "one.txt", "1");
  // The handle now refuses every event, and the job must still pack the file and answer the path.
  handle->set_failing(true);
  result = block_on(compress_for_transfer(handle, (tmp / "one.txt").string()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(handle->events().empty());
}
