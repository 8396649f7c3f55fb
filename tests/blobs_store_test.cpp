// The blob store in a folder: imports, bytes, tags, reading, export, local
// information and resumable partial blobs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/blobs/store.hpp"
#include "platform/blobs/store_state.hpp"
#include "support/blob_stores.hpp"

using namespace qf::blobs;
using qf::blobs::test::fill;
using qf::blobs::test::pattern;
using qf::blobs::test::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qf::blobs::test::fresh_test_dir("qf_store_");
    auto s = Store::load(dir_ / "store");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<Store> store_;
};


// A partial blob as a download stopped part-way leaves it: `groups` written and recorded.
void write_partial(Store& store, const std::vector<std::uint8_t>& data, const RangeSet& groups) {
  auto w = store.open_writer(blake3_hash(data), data.size());
  ASSERT_TRUE(w.ok());
  fill(*w, data, groups);
  ASSERT_TRUE(w->flush().ok());
}

// Changes the byte at `offset` of the file `path`, which holds `original` there.
void flip_byte(const fs::path& path, std::uint64_t offset, std::uint8_t original) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(original ^ 1));
}

}  // namespace

TEST_F(StoreTest, LoadCreatesTheFolderLayout) {
  EXPECT_TRUE(fs::is_regular_file(dir_ / "store" / "blobs.db"));
  EXPECT_TRUE(fs::is_directory(dir_ / "store" / "data"));
  EXPECT_TRUE(fs::is_directory(dir_ / "store" / "temp"));
  EXPECT_TRUE(store_->shutdown().ok());
  EXPECT_EQ(store_->add_bytes(pattern(3), BlobFormat::Raw).error().message(), "store is shut down");
}

TEST_F(StoreTest, ImportByReferenceLeavesTheFileWhereItLies) {
  const auto data = pattern(3 * kGroupSize + 17);
  write_file(dir_ / "src" / "a.bin", data);
  std::vector<std::string> items;
  auto out = store_->import_file(dir_ / "src" / "a.bin", ImportMode::TryReference, BlobFormat::Raw,
                                 [&](const ImportProgress& p) { items.push_back(describe(p)); });
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->size, data.size());
  EXPECT_EQ(out->tag.hash(), blake3_hash(data));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front(), "Size { size: " + std::to_string(data.size()) + " }");
  EXPECT_EQ(items.back(), "OutboardProgress { offset: " + std::to_string(data.size()) + " }");
  for (const auto& i : items) EXPECT_EQ(i.find("Copy"), std::string::npos) << i;
  EXPECT_FALSE(fs::exists(dir_ / "store" / "data" / (out->tag.hash().to_hex() + ".data")));
  EXPECT_TRUE(fs::exists(dir_ / "store" / "data" / (out->tag.hash().to_hex() + ".obao")));
  EXPECT_EQ(*store_->get_bytes(out->tag.hash()), data);
  EXPECT_EQ(store_->get_bytes(out->tag.hash(), data.size() - 1).error().message(), "blob too large");
}

TEST_F(StoreTest, ImportByCopyOwnsTheBytes) {
  const auto data = pattern(40 * 1024 * 1024 + 5, 4);  // large enough to hash on several threads
  write_file(dir_ / "b.bin", data);
  bool copy_done = false;
  auto out = store_->import_file(dir_ / "b.bin", ImportMode::Copy, BlobFormat::Raw, [&](const ImportProgress& p) {
    if (std::holds_alternative<ImportCopyDone>(p)) copy_done = true;
  });
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(copy_done);
  EXPECT_EQ(out->tag.hash(), blake3_hash(data));
  fs::remove(dir_ / "b.bin");
  EXPECT_EQ(*store_->get_bytes(out->tag.hash()), data);
  EXPECT_TRUE(fs::is_empty(dir_ / "store" / "temp"));
}

TEST_F(StoreTest, ImportErrors) {
  EXPECT_FALSE(store_->import_file(dir_ / "nope", ImportMode::TryReference, BlobFormat::Raw).ok());
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(store_->import_file(dir_ / "folder", ImportMode::TryReference, BlobFormat::Raw).ok());
  EXPECT_EQ(store_->add_bytes(pattern(33), BlobFormat::HashSeq).error().message(), "invalid hash sequence");
}

// A batch moves between folders, meets content it holds already (from an
// earlier copy, or earlier in the same batch) and files it cannot import;
// each answer stays in its place and what was recorded survives a reopening.
// The tags of one batch share a single entry of the tag table: a sweep keeps
// every blob of the batch while any of its tags is held, and none once all
// are released.
TEST_F(StoreTest, BatchTagsProtectTheBatchUntilTheLastIsReleased) {
  std::vector<fs::path> paths;
  for (std::uint32_t i = 0; i < 100; ++i) {
    paths.push_back(dir_ / "batch" / ("f" + std::to_string(i)));
    write_file(paths.back(), pattern(100 + i, i));
  }
  auto out = store_->import_files(paths.size(), [&](std::size_t i) -> const fs::path& { return paths[i]; },
                                  ImportMode::TryReference, BlobFormat::Raw, {}, 4);
  ASSERT_EQ(out.size(), paths.size());
  for (auto& o : out) ASSERT_TRUE(o.ok()) << o.error().message();
  auto kept = std::move(*out[37]);
  out.clear();
  EXPECT_EQ(*store_->gc(), 0U);
  TempTag moved = std::move(kept.tag);
  EXPECT_EQ(moved.hash(), blake3_hash(pattern(137, 37)));
  EXPECT_EQ(*store_->gc(), 0U);
  moved.release();
  EXPECT_EQ(*store_->gc(), paths.size());
  EXPECT_EQ(store_->entry_status(blake3_hash(pattern(100, 0))).state, EntryState::Missing);
}

TEST_F(StoreTest, ImportFilesAcrossFoldersAndKnownContent) {
  const auto one = pattern(4096, 1), two = pattern(5000, 2), copied = pattern(100, 3);
  write_file(dir_ / "a" / "1.bin", one);
  write_file(dir_ / "b" / "2.bin", two);
  write_file(dir_ / "a" / "same-as-1.bin", one);
  write_file(dir_ / "c" / "copied.bin", copied);
  fs::create_directories(dir_ / "b" / "folder");
  ASSERT_TRUE(store_->import_file(dir_ / "c" / "copied.bin", ImportMode::Copy, BlobFormat::Raw).ok());
  const std::vector<fs::path> paths{dir_ / "a" / "1.bin",        dir_ / "b" / "2.bin", dir_ / "missing" / "x",
                                    dir_ / "a" / "same-as-1.bin", dir_ / "b" / "folder", dir_ / "c" / "copied.bin"};
  std::vector<std::size_t> sized;
  auto out = store_->import_files(paths, ImportMode::TryReference, BlobFormat::Raw,
                                  [&](std::size_t i, const ImportProgress& p) {
                                    if (std::holds_alternative<ImportSize>(p)) sized.push_back(i);
                                  });
  ASSERT_EQ(out.size(), paths.size());
  EXPECT_EQ(sized, (std::vector<std::size_t>{0, 1, 3, 5}));
  const std::vector<std::pair<std::size_t, const std::vector<std::uint8_t>*>> good{
      {0, &one}, {1, &two}, {3, &one}, {5, &copied}};
  for (const auto& [i, data] : good) {
    ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
    EXPECT_EQ(out[i]->tag.hash(), blake3_hash(*data));
    EXPECT_EQ(out[i]->size, data->size());
  }
  for (std::size_t i : {2, 4}) {
    ASSERT_FALSE(out[i].ok()) << i;
    auto alone = store_->import_file(paths[i], ImportMode::TryReference, BlobFormat::Raw);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(out[i].error().message(), alone.error().message());
  }
  // The copy stays the store's own: removing the source loses nothing.
  fs::remove(dir_ / "c" / "copied.bin");
  out.clear();
  store_.reset();
  auto reopened = Store::load(dir_ / "store");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(*(*reopened)->get_bytes(blake3_hash(one)), one);
  EXPECT_EQ(*(*reopened)->get_bytes(blake3_hash(two)), two);
  EXPECT_EQ(*(*reopened)->get_bytes(blake3_hash(copied)), copied);
}

// Many files read on several threads at once: every answer still stays in its
// place (content met twice, files that cannot be imported, a file larger than
// one group among them), every file reports its size once, and the whole
// batch is recorded.
TEST_F(StoreTest, ImportFilesOnSeveralThreadsKeepsEachAnswerInPlace) {
  constexpr std::size_t kFiles = 300;
  std::vector<fs::path> paths;
  std::vector<std::vector<std::uint8_t>> contents(kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    paths.push_back(dir_ / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)));
    if (i % 50 == 13) continue;  // missing
    contents[i] = i == 77 ? pattern(3 * kGroupSize + 5, 7) : pattern(100 + i % 40, static_cast<std::uint8_t>(i % 40));
    write_file(paths[i], contents[i]);
  }
  fs::create_directories(dir_ / "folder");
  paths[200] = dir_ / "folder";
  std::mutex mu;
  std::vector<int> sized(kFiles, 0);
  auto path_at = [&](std::size_t i) -> const fs::path& { return paths[i]; };
  auto out = store_->import_files(
      kFiles, path_at, ImportMode::TryReference, BlobFormat::Raw,
      [&](std::size_t i, const ImportProgress& p) {
        std::lock_guard lock(mu);
        if (std::holds_alternative<ImportSize>(p)) ++sized.at(i);
      },
      4);
  ASSERT_EQ(out.size(), kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i % 50 == 13 || i == 200) {
      EXPECT_FALSE(out[i].ok()) << i;
      EXPECT_EQ(sized[i], 0) << i;
      continue;
    }
    ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
    EXPECT_EQ(out[i]->tag.hash(), blake3_hash(contents[i])) << i;
    EXPECT_EQ(out[i]->size, contents[i].size()) << i;
    EXPECT_EQ(sized[i], 1) << i;
  }
  out.clear();
  store_.reset();
  auto reopened = Store::load(dir_ / "store");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  for (std::size_t i : {0, 1, 40, 77, 299}) EXPECT_EQ(*(*reopened)->get_bytes(blake3_hash(contents[i])), contents[i]) << i;
}

// The length a caller read of a file shortly before spares the import asking
// for it again, but only while the file still has that length: one that grew
// or shrank meanwhile is imported as it is now.
TEST_F(StoreTest, ImportFilesTrustsASeenLengthOnlyWhileTheFileStillHasIt) {
  struct Case {
    std::size_t size;
    std::optional<std::uint64_t> seen;  // the length the caller says it read
  };
  const std::vector<Case> cases = {
      {4096, 4096},                    // unchanged
      {0, 0},                          // empty
      {kGroupSize, kGroupSize},        // exactly one group
      {4096, 4000},                    // grew since it was seen
      {4096, 5000},                    // shrank
      {kGroupSize, kGroupSize - 1},    // grew past the one group
      {3 * kGroupSize + 5, 3 * kGroupSize + 5},  // several groups: the full way
      {300, std::nullopt},             // nothing seen
  };
  std::vector<fs::path> paths;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(dir_ / "seen" / ("f" + std::to_string(i)));
    contents.push_back(pattern(cases[i].size, static_cast<std::uint8_t>(i + 1)));
    write_file(paths[i], contents[i]);
  }
  paths.push_back(dir_ / "seen");  // a folder, said to be a small file
  std::vector<int> sized(paths.size(), 0);
  auto out = store_->import_files(
      paths.size(), [&](std::size_t i) -> const fs::path& { return paths[i]; }, ImportMode::TryReference,
      BlobFormat::Raw,
      [&](std::size_t i, const ImportProgress& p) {
        if (std::holds_alternative<ImportSize>(p)) ++sized.at(i);
      },
      1, [&](std::size_t i) -> std::optional<qf::blobs::SeenFile> {
        if (i == cases.size()) return qf::blobs::SeenFile{100, 1};
        if (!cases[i].seen) return std::nullopt;
        return qf::blobs::SeenFile{*cases[i].seen, 1};
      });
  ASSERT_EQ(out.size(), paths.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
    EXPECT_EQ(out[i]->tag.hash(), blake3_hash(contents[i])) << i;
    EXPECT_EQ(out[i]->size, contents[i].size()) << i;
    EXPECT_EQ(sized[i], 1) << i;
    EXPECT_EQ(*store_->get_bytes(blake3_hash(contents[i])), contents[i]) << i;
  }
  ASSERT_FALSE(out.back().ok());
  EXPECT_NE(out.back().error().message().find("not a regular file"), std::string::npos) << out.back().error().message();
}

TEST_F(StoreTest, ChangedReferencedFileIsDetectedWhenRead) {
  const auto data = pattern(5 * kGroupSize);
  const auto file = dir_ / "c.bin";
  write_file(file, data);
  auto out = store_->import_file(file, ImportMode::TryReference, BlobFormat::Raw);
  ASSERT_TRUE(out.ok());
  const Hash h = out->tag.hash();

  // Same size, same modification time, one byte different: found by the tree check.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto bad = data;
  bad[3 * kGroupSize + 9] ^= 0x40;
  write_file(file, bad);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto bytes = store_->get_bytes(h);
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().message().find("file changed since import"), std::string::npos);
  auto export_result = store_->export_blob(h, dir_ / "out" / "c.bin", ExportMode::Copy);
  EXPECT_FALSE(export_result.ok());
  EXPECT_FALSE(fs::exists(dir_ / "out" / "c.bin"));  // nothing unverified left behind

  // A truncated file is refused when opened.
  write_file(file, std::vector<std::uint8_t>(data.begin(), data.begin() + 100));
  EXPECT_NE(store_->open_reader(h).error().message().find("file changed since import"), std::string::npos);
}

// Readers that leave a small referenced file's size to the read: the file is
// served only while it holds exactly its size, and next() makes the check
// itself when the caller did not.
TEST_F(StoreTest, SizeCheckedByReadRefusesAFileOfAnotherSize) {
  const auto data = pattern(3000);
  const auto file = dir_ / "s.bin";
  write_file(file, data);
  auto out = store_->import_file(file, ImportMode::TryReference, BlobFormat::Raw);
  ASSERT_TRUE(out.ok());
  const Hash h = out->tag.hash();
  const std::vector<std::uint8_t> shorter(data.begin(), data.begin() + 2999);
  auto longer = pattern(3001);
  std::copy(data.begin(), data.end(), longer.begin());
  struct Case {
    const char* label;
    std::vector<std::uint8_t> now;
    bool served;
  };
  const std::vector<Case> cases = {{"same", data, true}, {"shorter", shorter, false}, {"longer", longer, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file, c.now);
    for (const bool checked_first : {true, false}) {
      auto readers = store_->open_readers(std::span(&h, 1), Store::SizeCheck::ByRead);
      ASSERT_TRUE(readers[0].ok()) << "the size is not looked at when opening";
      BlobReader& r = *readers[0];
      qf::Result<void> sized;
      if (checked_first) sized = r.read_sized();
      std::vector<std::uint8_t> got;
      r.start(RangeSet::all(1));
      auto part = sized.ok() ? r.next() : qf::Result<std::optional<BlobReader::Part>>(sized.error());
      if (part.ok() && *part) got.assign((*part)->bytes.begin(), (*part)->bytes.end());
      if (c.served) {
        ASSERT_TRUE(part.ok()) << part.error().message();
        EXPECT_EQ(got, data);
      } else {
        ASSERT_FALSE(part.ok());
        EXPECT_NE(part.error().message().find("file changed since import"), std::string::npos);
      }
    }
  }
}

TEST_F(StoreTest, ExportCopiesIntoANewFile) {
  const auto data = pattern(2 * kGroupSize + 1);
  auto tag = store_->add_bytes(data, BlobFormat::Raw);
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(store_->export_blob(tag->hash(), "relative/x.bin", ExportMode::Copy).error().message(),
            "path is not absolute");
  const auto target = dir_ / "out" / "deep" / "x.bin";
  ASSERT_TRUE(store_->export_blob(tag->hash(), target, ExportMode::Copy).ok());
  EXPECT_EQ(read_file(target), data);
  // Never overwrites.
  EXPECT_FALSE(store_->export_blob(tag->hash(), target, ExportMode::Copy).ok());
  EXPECT_EQ(read_file(target), data);

  const auto other = pattern(3 * kGroupSize, 8);
  auto w = store_->open_writer(blake3_hash(other), other.size());
  ASSERT_TRUE(w.ok());
  fill(*w, other, RangeSet::single(0, 1));
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(store_->export_blob(blake3_hash(other), dir_ / "out" / "p.bin", ExportMode::Copy).error().message(),
            "cannot export partial entry");
  EXPECT_FALSE(store_->export_blob(blake3_hash(pattern(9, 9)), dir_ / "out" / "m.bin", ExportMode::Copy).ok());

  // Into an open folder: a new file only, never through a link at the name.
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_TRUE(store_->export_blob_at(tag->hash(), folder, "at.bin", dir_ / "shown", ExportMode::Copy).ok());
  EXPECT_EQ(read_file(dir_ / "out" / "at.bin"), data);
  EXPECT_EQ(store_->export_blob_at(tag->hash(), folder, "at.bin", dir_ / "shown", ExportMode::Copy).error().message(),
            (dir_ / "shown").string() + ": File exists");
  fs::create_symlink(dir_ / "victim", dir_ / "out" / "link");
  EXPECT_FALSE(store_->export_blob_at(tag->hash(), folder, "link", dir_ / "shown", ExportMode::Copy).ok());
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  EXPECT_FALSE(store_->export_blob_at(tag->hash(), folder, "../up.bin", dir_ / "shown", ExportMode::Copy).ok());
  EXPECT_EQ(store_->export_blob_at(blake3_hash(other), folder, "p.bin", dir_ / "shown", ExportMode::Copy)
                .error()
                .message(),
            "cannot export partial entry");
  ::close(folder);
}

// A file created by its whole path below a folder: through folders only and
// never over anything; what cannot be walked so is left to the caller.
TEST_F(StoreTest, ExportBelowAFolderWalksFoldersOnly) {
  const auto data = pattern(2 * kGroupSize + 1);
  auto tag = store_->add_bytes(data, BlobFormat::Raw);
  ASSERT_TRUE(tag.ok());
  auto reader = store_->open_reader(tag->hash());
  ASSERT_TRUE(reader.ok());
  fs::create_directories(dir_ / "out" / "a" / "b");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out" / "link");
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  bool taken = false;
  int unwalked = 0;
  auto below = [&](const std::string& path) {
    taken = false;
    unwalked = 0;
    return store_->export_reader_below(*reader, folder, path, dir_ / "shown", ExportSync::Caller, &taken, &unwalked);
  };
  auto first = below("a/b/x.bin");
  ASSERT_TRUE(first.ok());
  if (!*first) {
    ::close(folder);
    GTEST_SKIP() << "this system walks no paths in one step: " << std::strerror(unwalked);
  }
  EXPECT_EQ(read_file(dir_ / "out" / "a" / "b" / "x.bin"), data);

  auto again = below("a/b/x.bin");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(taken);
  EXPECT_EQ(again.error().message(), (dir_ / "shown").string() + ": File exists");

  struct Case {
    const char* path;
    int unwalked;
  };
  for (const auto& c : {Case{"link/x.bin", ELOOP}, Case{"a/missing/x.bin", ENOENT}, Case{"a/b/x.bin/y", ENOTDIR}}) {
    auto r = below(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_FALSE(*r) << c.path;
    EXPECT_EQ(unwalked, c.unwalked) << c.path;
    EXPECT_FALSE(taken) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a" / "missing"));
  ::close(folder);
}

// Large blobs are exported by several threads at once; a byte changed in the
// store is still found, and nothing unverified stays behind.
TEST_F(StoreTest, LargeExportChecksEveryByte) {
  const auto data = pattern(17 * 1024 * 1024 + 5, 11);
  const Hash h = blake3_hash(data);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  fill(*w, data, RangeSet::all(group_count(data.size())));
  ASSERT_TRUE(*w->finish());
  const auto good = dir_ / "out" / "good.bin";
  ASSERT_TRUE(store_->export_blob(h, good, ExportMode::Copy, ExportSync::Caller).ok());
  EXPECT_EQ(read_file(good), data);

  flip_byte(dir_ / "store" / "data" / (h.to_hex() + ".data"), 9 * 1024 * 1024 + 3, data[9 * 1024 * 1024 + 3]);
  const auto bad = dir_ / "out" / "bad.bin";
  auto r = store_->export_blob(h, bad, ExportMode::Copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stored data does not match its hash");
  EXPECT_FALSE(fs::exists(bad));

  // The same when the file was created by its path below a folder.
  fs::create_directories(dir_ / "out" / "deep");
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto reader = store_->open_reader(h);
  ASSERT_TRUE(reader.ok());
  auto below = store_->export_reader_below(*reader, folder, "deep/bad.bin", dir_ / "shown", ExportSync::File, nullptr,
                                           nullptr);
  ::close(folder);
  if (below.ok()) {
    EXPECT_FALSE(*below);  // not walked here: nothing was written
  } else {
    EXPECT_EQ(below.error().message(), "stored data does not match its hash");
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "deep" / "bad.bin"));
}

// An index that a crash left empty during its set-up is set up anew, and
// what the store records in it from then on is there when it is reopened.
TEST_F(StoreTest, EmptyIndexLeftByACrashIsSetUpAnew) {
  const fs::path dir = dir_ / "crashed";
  fs::create_directories(dir);
  std::ofstream(dir / "blobs.db").close();
  ASSERT_EQ(fs::file_size(dir / "blobs.db"), 0u);
  const auto data = pattern(3 * kGroupSize + 5, 7);
  {
    auto loaded = Store::load(dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    auto w = (*loaded)->open_writer(blake3_hash(data), data.size());
    ASSERT_TRUE(w.ok());
    fill(*w, data, RangeSet::all(group_count(data.size())));
    ASSERT_TRUE(*w->finish());
    ASSERT_TRUE((*loaded)->shutdown().ok());
  }
  auto reopened = Store::load(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(*(*reopened)->get_bytes(blake3_hash(data)), data);
}

// Finished downloads are synced and recorded together, not one by one; a
// store closed and opened again still holds every one of them.
TEST_F(StoreTest, FinishedBlobsAreRecordedWhenTheStoreCloses) {
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t i = 0; i < 20; ++i) blobs.push_back(pattern(i == 0 ? 5 * kGroupSize + 7 : 100 + i, i));
  for (const auto& data : blobs) {
    auto w = store_->open_writer(blake3_hash(data), data.size());
    ASSERT_TRUE(w.ok());
    fill(*w, data, RangeSet::all(group_count(data.size())));
    ASSERT_TRUE(*w->finish());
    EXPECT_EQ(store_->entry_status(blake3_hash(data)).state, EntryState::Complete);
    EXPECT_FALSE(store_->open_writer(blake3_hash(data), data.size()).ok());
  }
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  for (const auto& data : blobs) {
    EXPECT_EQ(store_->entry_status(blake3_hash(data)).state, EntryState::Complete);
    EXPECT_EQ(*store_->get_bytes(blake3_hash(data)), data);
  }
  // A sweep goes by the index: what no tag protects is removed, recorded or not.
  const auto late = pattern(300, 99);
  auto w = store_->open_writer(blake3_hash(late), late.size());
  ASSERT_TRUE(w.ok());
  fill(*w, late, RangeSet::all(1));
  ASSERT_TRUE(*w->finish());
  EXPECT_EQ(*store_->gc(), blobs.size() + 1);
  EXPECT_EQ(store_->entry_status(blake3_hash(late)).state, EntryState::Missing);
}

// A store about to be removed is closed without recording what waits.
TEST_F(StoreTest, CloseForRemovalRecordsNothingMore) {
  const auto small = pattern(100, 5);
  auto w = store_->open_writer(blake3_hash(small), small.size());
  ASSERT_TRUE(w.ok());
  fill(*w, small, RangeSet::all(1));
  ASSERT_TRUE(*w->finish());
  ASSERT_TRUE(store_->close_for_removal().ok());
  EXPECT_FALSE(store_->get_bytes(blake3_hash(small)).ok());
  EXPECT_TRUE(store_->shutdown().ok());
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  EXPECT_EQ(store_->entry_status(blake3_hash(small)).state, EntryState::Missing);
}

// A download of one group lives in the index: no file is made for it, a
// writer dropped before the end keeps nothing, and an index of an earlier
// layout gains what it needs when opened.
TEST_F(StoreTest, SmallDownloadsLiveInTheIndex) {
  const auto small = pattern(kGroupSize, 21);
  const Hash h = blake3_hash(small);
  {
    auto w = store_->open_writer(h, small.size());
    ASSERT_TRUE(w.ok());
    fill(*w, small, RangeSet::all(1));
    ASSERT_TRUE(w->flush().ok());
  }
  EXPECT_EQ(store_->entry_status(h).state, EntryState::Missing);
  auto w = store_->open_writer(h, small.size());
  ASSERT_TRUE(w.ok());
  fill(*w, small, RangeSet::all(1));
  ASSERT_TRUE(*w->finish());
  EXPECT_FALSE(fs::exists(dir_ / "store" / "data" / (h.to_hex() + ".data")));
  const auto target = dir_ / "out" / "small.bin";
  ASSERT_TRUE(store_->export_blob(h, target, ExportMode::Copy).ok());
  EXPECT_EQ(read_file(target), small);

  store_.reset();
  const auto db = dir_ / "store" / "blobs.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const int rc = sqlite3_exec(raw,
                                "DROP TABLE inline_blobs; CREATE TABLE old(hash BLOB PRIMARY KEY NOT NULL, size INTEGER"
                                " NOT NULL, complete INTEGER NOT NULL, external_path TEXT, external_mtime_ns INTEGER NOT"
                                " NULL DEFAULT 0, verified BLOB, size_proven INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
                                " DROP TABLE blobs; ALTER TABLE old RENAME TO blobs;",
                                nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  {
    auto reopened = Store::load(dir_ / "store");
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    store_ = *reopened;
  }
  EXPECT_EQ(store_->entry_status(h).state, EntryState::Missing);
  auto again = store_->open_writer(h, small.size());
  ASSERT_TRUE(again.ok());
  fill(*again, small, RangeSet::all(1));
  ASSERT_TRUE(*again->finish());
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  auto bytes = store_->get_bytes(h);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, small);
}

// Many small blobs held in memory at once, of sizes from empty to one whole
// group, some writers dropped unfinished in between: each reads back as
// written, before and after the store records them.
TEST_F(StoreTest, ManySmallDownloadsKeepTheirOwnBytes) {
  const std::vector<std::size_t> sizes = {0, 1, 1000, 4096, kGroupSize - 1, kGroupSize};
  std::vector<std::pair<Hash, std::vector<std::uint8_t>>> blobs;
  for (std::size_t i = 0; i < 400; ++i) {
    auto bytes = pattern(sizes[i % sizes.size()], static_cast<std::uint32_t>(i + 1));
    if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(i);  // no two blobs alike
    const Hash h = blake3_hash(bytes);
    if (std::any_of(blobs.begin(), blobs.end(), [&](const auto& b) { return b.first == h; })) continue;
    if (i % 7 == 3) {
      auto dropped = store_->open_writer(h, bytes.size());
      ASSERT_TRUE(dropped.ok());
      fill(*dropped, bytes, RangeSet::all(1));
    }
    auto w = store_->open_writer(h, bytes.size());
    ASSERT_TRUE(w.ok()) << w.error().message();
    fill(*w, bytes, RangeSet::all(1));
    ASSERT_TRUE(*w->finish());
    blobs.emplace_back(h, std::move(bytes));
  }
  ASSERT_GT(blobs.size(), 300u);
  auto check_all = [&] {
    for (const auto& [h, bytes] : blobs) {
      auto got = store_->get_bytes(h);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(*got, bytes);
    }
  };
  check_all();
  const auto target = dir_ / "out" / "some.bin";
  ASSERT_TRUE(store_->export_blob(blobs[5].first, target, ExportMode::Copy).ok());
  EXPECT_EQ(read_file(target), blobs[5].second);
  store_.reset();
  auto reopened = Store::load(dir_ / "store");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  store_ = *reopened;
  check_all();
}

// A verified blob of one group is kept in one call: once, whatever record of
// it the store has (none, complete, partial under another size, one in an
// index opened again), and never while a writer has it open.
TEST_F(StoreTest, VerifiedGroupsAreKeptOnce) {
  const auto a = pattern(4096, 31);
  const auto b = pattern(kGroupSize, 32);
  const auto c = pattern(700, 33);
  const Hash ha = blake3_hash(a), hb = blake3_hash(b), hc = blake3_hash(c);

  auto put = store_->put_verified_group(ha, a);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_FALSE(*put);
  EXPECT_EQ(store_->entry_status(ha).state, EntryState::Complete);
  EXPECT_EQ(*store_->get_bytes(ha), a);
  EXPECT_EQ(*store_->put_verified_group(ha, a), std::optional<std::uint64_t>(a.size()));

  {
    auto open = store_->open_writer(hc, c.size());
    ASSERT_TRUE(open.ok());
    EXPECT_FALSE(store_->put_verified_group(hc, c).ok());
  }
  ASSERT_TRUE(store_->put_verified_group(hc, c).ok());

  // A peer once claimed `b` larger: its partial record gives way to the bytes.
  {
    auto w = store_->open_writer(hb, 3 * kGroupSize);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->flush().ok());
  }
  EXPECT_EQ(store_->entry_status(hb).state, EntryState::Partial);
  put = store_->put_verified_group(hb, b);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_FALSE(*put);
  EXPECT_EQ(*store_->get_bytes(hb), b);

  ASSERT_TRUE(store_->shutdown().ok());
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  for (const auto& [h, bytes] : {std::pair{ha, a}, std::pair{hb, b}, std::pair{hc, c}}) {
    EXPECT_EQ(*store_->put_verified_group(h, bytes), std::optional<std::uint64_t>(bytes.size()));
    EXPECT_EQ(*store_->get_bytes(h), bytes);
  }
  EXPECT_FALSE(store_->put_verified_group(ha, {}).ok());
}

// Blobs kept together answer as one by one would: a repeat within the run is
// held already, a partial record gives way, and the run stops at the first
// failure with nothing after it kept.
TEST_F(StoreTest, RunsOfVerifiedGroupsStopAtTheFirstFailure) {
  const auto a = pattern(4096, 41), b = pattern(kGroupSize, 42), c = pattern(700, 43), d = pattern(90, 44);
  const Hash ha = blake3_hash(a), hb = blake3_hash(b), hc = blake3_hash(c), hd = blake3_hash(d);
  {
    auto w = store_->open_writer(hb, 3 * kGroupSize);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->flush().ok());
  }
  const std::vector<Store::VerifiedGroup> run = {{ha, a}, {hb, b}, {ha, a}, {hc, {}}, {hd, d}};
  auto puts = store_->put_verified_groups(run);
  ASSERT_EQ(puts.size(), 4U);
  EXPECT_EQ(*puts[0], std::nullopt);
  EXPECT_EQ(*puts[1], std::nullopt);
  EXPECT_EQ(*puts[2], std::optional<std::uint64_t>(a.size()));
  EXPECT_FALSE(puts[3].ok());
  EXPECT_EQ(*store_->get_bytes(ha), a);
  EXPECT_EQ(*store_->get_bytes(hb), b);
  EXPECT_EQ(store_->entry_status(hd).state, EntryState::Missing);
}

TEST_F(StoreTest, TempTagsKeepBlobsAlive) {
  const auto a = pattern(100, 1), b = pattern(20000, 2), c = pattern(300, 3);
  auto ta = store_->add_bytes(a, BlobFormat::Raw);
  auto tb = store_->add_bytes(b, BlobFormat::Raw);
  auto tc = store_->add_bytes(c, BlobFormat::Raw);
  std::vector<std::uint8_t> seq;
  for (auto* t : {&*ta, &*tb}) seq.insert(seq.end(), t->hash().bytes.begin(), t->hash().bytes.end());
  auto ts = store_->add_bytes(seq, BlobFormat::HashSeq);
  ASSERT_TRUE(ts.ok());
  const Hash ha = ta->hash(), hb = tb->hash(), hc = tc->hash();
  ta->release();
  tb->release();
  tc->release();
  EXPECT_EQ(*store_->gc(), 1U);  // only c: a and b are children of the tagged sequence
  EXPECT_EQ(store_->entry_status(hc).state, EntryState::Missing);
  EXPECT_EQ(store_->entry_status(ha).state, EntryState::Complete);
  ts->release();
  EXPECT_EQ(*store_->gc(), 3U);
  EXPECT_EQ(store_->entry_status(hb).state, EntryState::Missing);
  EXPECT_TRUE(fs::is_empty(dir_ / "store" / "data"));
}

TEST_F(StoreTest, LocalInfoReportsChildrenAndMissingRanges) {
  const auto a = pattern(100, 1), b = pattern(5 * kGroupSize + 3, 2), c = pattern(2 * kGroupSize, 3);
  auto ta = store_->add_bytes(a, BlobFormat::Raw);
  std::vector<std::uint8_t> seq;
  for (const auto* d : {&a, &b, &c}) {
    const Hash h = blake3_hash(*d);
    seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
  }
  const Hash seq_hash = blake3_hash(seq);
  auto info = store_->local_info({seq_hash, BlobFormat::HashSeq});
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->complete);
  EXPECT_FALSE(info->children.has_value());
  EXPECT_EQ(info->root_missing, RangeSpec::all());

  auto ts = store_->add_bytes(seq, BlobFormat::HashSeq);
  {
    auto w = store_->open_writer(blake3_hash(b), b.size());
    ASSERT_TRUE(w.ok());
    RangeSet have;
    have.add(1, 3);
    fill(*w, b, have);
  }  // dropping the writer saves what it verified
  info = store_->local_info({seq_hash, BlobFormat::HashSeq});
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->complete);
  EXPECT_EQ(info->children, 3U);
  EXPECT_TRUE(info->root_missing.is_empty());
  RangeSet b_missing;
  b_missing.add(0, 1);
  b_missing.add(3, 6);
  ASSERT_EQ(info->children_missing.size(), 2U);
  EXPECT_EQ(info->children_missing[0].first, 1U);
  EXPECT_EQ(info->children_missing[0].second, RangeSpec::of(b_missing));
  EXPECT_EQ(info->children_missing[1].first, 2U);
  EXPECT_EQ(info->children_missing[1].second, RangeSpec::all());

  auto raw = store_->local_info({ta->hash(), BlobFormat::Raw});
  EXPECT_TRUE(raw->complete);

  // Given the proven sizes, a child of one group counts as held, a partial
  // one lacks what its record lacks, and a record under another size holds
  // nothing of the proven one.
  const std::vector<Hash> children{blake3_hash(pattern(100, 9)), blake3_hash(b), blake3_hash(c), blake3_hash(b)};
  const std::vector<std::uint64_t> sizes{100, b.size(), c.size(), b.size() + kGroupSize};
  auto given = store_->missing_given_sizes(children, sizes);
  ASSERT_TRUE(given.ok());
  EXPECT_FALSE(given->complete);
  EXPECT_EQ(given->children, 4U);
  ASSERT_EQ(given->children_missing.size(), 3U);
  EXPECT_EQ(given->children_missing[0], (std::pair<std::uint64_t, RangeSpec>{1, RangeSpec::of(b_missing)}));
  EXPECT_EQ(given->children_missing[1], (std::pair<std::uint64_t, RangeSpec>{2, RangeSpec::all()}));
  EXPECT_EQ(given->children_missing[2], (std::pair<std::uint64_t, RangeSpec>{3, RangeSpec::all()}));
  EXPECT_FALSE(store_->missing_given_sizes(children, std::span(sizes).first(2)).ok());
  auto none = store_->missing_given_sizes(std::span(children).first(1), std::span(sizes).first(1));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->complete);
}

TEST_F(StoreTest, PartialBlobResumesAfterReopening) {
  const auto data = pattern(9 * kGroupSize + 100, 5);
  const Hash h = blake3_hash(data);
  {
    auto w = store_->open_writer(h, data.size());
    ASSERT_TRUE(w.ok());
    fill(*w, data, RangeSet::single(0, 4));
    ASSERT_TRUE(w->flush().ok());
    EXPECT_FALSE(store_->open_writer(h, data.size()).ok());  // one writer at a time
  }
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  auto status = store_->entry_status(h);
  EXPECT_EQ(status.state, EntryState::Partial);
  EXPECT_EQ(status.verified, RangeSet::single(0, 4));
  EXPECT_FALSE(status.size_proven);

  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->verified(), RangeSet::single(0, 4));
  // The same content cannot be added while its download runs.
  EXPECT_FALSE(store_->add_bytes(data, BlobFormat::Raw).ok());
  fill(*w, data, RangeSet::single(4, 10));
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);  // the earlier groups were kept, not fetched again

  // A claimed size that differs from an unproven one starts over.
  const auto other = pattern(3 * kGroupSize, 6);
  const Hash ho = blake3_hash(other);
  {
    auto w1 = store_->open_writer(ho, 100 * kGroupSize);
    ASSERT_TRUE(w1.ok());
    ASSERT_TRUE(w1->write_group(0, std::span(other).first(kGroupSize)).ok());
  }
  auto w2 = store_->open_writer(ho, other.size());
  ASSERT_TRUE(w2.ok());
  EXPECT_TRUE(w2->verified().empty());
}

// A resumed writer keeps only the recorded groups whose bytes still match
// the tree: a record may outlive bytes that never reached the disk.
TEST_F(StoreTest, ResumeKeepsOnlyGroupsThatStillMatch) {
  const auto data = pattern(9 * kGroupSize + 100, 12);
  const Hash h = blake3_hash(data);
  write_partial(*store_, data, RangeSet::single(0, 6));
  flip_byte(dir_ / "store" / "data" / (h.to_hex() + ".data"), 2 * kGroupSize + 5, data[2 * kGroupSize + 5]);
  const auto outboard = dir_ / "store" / "data" / (h.to_hex() + ".obao");
  ASSERT_GT(fs::file_size(outboard), 0U);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  RangeSet expected = RangeSet::single(0, 2);
  expected.add(3, 6);
  EXPECT_EQ(w->verified(), expected);
  RangeSet rest = RangeSet::single(2, 3);
  rest.add(6, group_count(data.size()));
  fill(*w, data, rest);
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);

  // An outboard that lost its parents loses every group below them.
  const auto other = pattern(5 * kGroupSize, 13);
  const Hash ho = blake3_hash(other);
  write_partial(*store_, other, RangeSet::all(group_count(other.size())));
  fs::resize_file(dir_ / "store" / "data" / (ho.to_hex() + ".obao"), 0);
  auto w2 = store_->open_writer(ho, other.size());
  ASSERT_TRUE(w2.ok());
  EXPECT_TRUE(w2->verified().empty());
}

// A resumed writer takes the rest at once while it checks what was recorded:
// a recorded group that no longer matches keeps the blob from completing,
// leaves the record, and is reported for a new download, unless it was
// written again meanwhile.
TEST_F(StoreTest, ResumedWriterReportsRecordedGroupsThatNoLongerMatch) {
  const auto data = pattern(300 * kGroupSize + 100, 14);
  const Hash h = blake3_hash(data);
  const std::uint64_t groups = group_count(data.size());
  write_partial(*store_, data, RangeSet::single(0, 200));
  const auto file = dir_ / "store" / "data" / (h.to_hex() + ".data");
  flip_byte(file, 7 * kGroupSize + 1, data[7 * kGroupSize + 1]);
  flip_byte(file, 150 * kGroupSize + 2, data[150 * kGroupSize + 2]);
  {
    auto w = store_->open_writer(h, data.size());
    ASSERT_TRUE(w.ok());
    RangeSet rest = RangeSet::single(200, groups);
    rest.add(7, 8);  // sent again anyway: it counts as written
    fill(*w, data, rest);
    auto finished = w->finish();
    ASSERT_TRUE(finished.ok());
    EXPECT_FALSE(*finished);
    EXPECT_EQ(w->dropped(), RangeSet::single(150, 151));
  }
  RangeSet recorded = RangeSet::all(groups);
  recorded = recorded.minus(RangeSet::single(150, 151));
  EXPECT_EQ(store_->entry_status(h).verified, recorded);

  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  fill(*w, data, RangeSet::single(150, 151));
  EXPECT_TRUE(*w->finish());
  EXPECT_TRUE(w->dropped().empty());
  EXPECT_EQ(*store_->get_bytes(h), data);
}

// Large runs of groups are written behind the writer's back; dropping the
// writer still records exactly what it was given.
TEST_F(StoreTest, LargePartialBlobKeepsItsGroupsWhenDropped) {
  const auto data = pattern(6 * 1024 * 1024 + 300, 7);
  const Hash h = blake3_hash(data);
  RangeSet given = RangeSet::single(0, 200);
  given.add(250, 300);
  {
    auto w = store_->open_writer(h, data.size());
    ASSERT_TRUE(w.ok());
    fill(*w, data, given);
  }
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  EXPECT_EQ(store_->entry_status(h).verified, given);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  RangeSet rest = RangeSet::single(200, 250);
  rest.add(300, group_count(data.size()));
  fill(*w, data, rest);
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);
}

TEST_F(StoreTest, SeveralThreadsUseOneStore) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto data = pattern(static_cast<std::size_t>(t) * 7000 + 1, static_cast<std::uint32_t>(t));
      const auto file = dir_ / ("t" + std::to_string(t));
      write_file(file, data);
      auto a = store_->import_file(file, t % 2 ? ImportMode::Copy : ImportMode::TryReference, BlobFormat::Raw);
      auto b = store_->add_bytes(data, BlobFormat::Raw);  // the same content again
      if (a.ok() && b.ok() && a->tag.hash() == b->hash() && *store_->get_bytes(b->hash()) == data) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// Stores share the pool passed in their options and leave it running when
// they go. A store shut down while a large download is written records a
// state that a later writer resumes from to the whole blob.
TEST_F(StoreTest, StoresShareAPoolAndShutDownWhileADownloadIsWritten) {
  auto pool = std::make_shared<WorkPool>(2);
  StoreOptions options;
  options.pool = pool;
  auto a = Store::load(dir_ / "a", options);
  auto b = Store::load(dir_ / "b", options);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto data = pattern(12 * 1024 * 1024 + 77, 5);
  const Hash h = blake3_hash(data);
  std::vector<std::uint8_t> ob;
  hash_tree(data, &ob);

  std::thread download([&, store = *a] {
    auto w = store->open_writer(h, data.size());
    if (!w.ok()) return;
    TreeWalk walk(data.size(), RangeSet::all(group_count(data.size())), Hash{});
    while (auto item = walk.next()) {
      const auto& n = item->node;
      const auto r = n.is_leaf()
                         ? w->write_group(n.start, std::span(data).subspan(n.start * kGroupSize, group_len(data.size(), n.start)))
                         : w->write_parent(n, std::span(ob).subspan(n.index * kParentSize, kParentSize));
      if (!r.ok()) return;  // the store was shut down under it
    }
    (void)w->finish();
  });
  // Meanwhile a large import of the other store hashes on the same pool.
  const auto file = dir_ / "big.bin";
  write_file(file, pattern(20 * 1024 * 1024 + 3, 9));
  auto imported = (*b)->import_file(file, ImportMode::Copy, BlobFormat::Raw);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  (void)(*a)->shutdown();
  download.join();
  a->reset();
  b->reset();

  auto reopened = Store::load(dir_ / "a", options);
  ASSERT_TRUE(reopened.ok());
  const EntryStatus status = (*reopened)->entry_status(h);
  if (status.state != EntryState::Complete) {
    auto w = (*reopened)->open_writer(h, data.size());
    ASSERT_TRUE(w.ok()) << w.error().message();
    fill(*w, data, w->verified().complement(group_count(data.size())));
    EXPECT_TRUE(*w->finish());
  }
  EXPECT_EQ(*(*reopened)->get_bytes(h), data);
  reopened->reset();

  std::atomic<bool> ran{false};
  pool->submit([&] { ran = true; }).wait();
  EXPECT_TRUE(ran.load()) << "the pool outlives the stores that used it";
}

// A store emptied by its exports gives up its own files: moved into place on
// the same file system, one copy elsewhere; it still answers for the blob
// (from the moved file, checked) until it closes.
TEST_F(StoreTest, ExportByMoveHandsOverTheStoresFile) {
  const auto data = pattern(5 * kGroupSize + 7, 3);
  const Hash h = blake3_hash(data);
  ASSERT_NO_FATAL_FAILURE(test::write_blob(*store_, data));
  const fs::path stored = dir_ / "store" / "data" / (h.to_hex() + ".data");
  ASSERT_TRUE(fs::exists(stored));
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  fs::create_directories(dir_ / "out");
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);

  // A taken name is never replaced, and the store keeps its file.
  std::ofstream(dir_ / "out" / "taken.bin") << "mine";
  bool taken = false;
  EXPECT_FALSE(store_->export_blob_at(h, folder, "taken.bin", dir_ / "shown", ExportMode::TryMove,
                                      ExportSync::File, &taken).ok());
  EXPECT_TRUE(taken);
  EXPECT_EQ(read_file(dir_ / "out" / "taken.bin"), std::vector<std::uint8_t>({'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(store_->entry_status(h).state, EntryState::Complete);

  ASSERT_TRUE(store_->export_blob_at(h, folder, "a.bin", dir_ / "out" / "a.bin", ExportMode::TryMove).ok());
  struct stat moved {};
  ASSERT_EQ(::stat((dir_ / "out" / "a.bin").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_ino, before.st_ino);  // the very file: no byte written again
  EXPECT_EQ(moved.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(read_file(dir_ / "out" / "a.bin"), data);

  // Named twice in a collection: the second export copies from the moved
  // file, checked, into a file of its own.
  EXPECT_EQ(store_->entry_status(h).state, EntryState::Complete);
  ASSERT_TRUE(store_->export_blob_at(h, folder, "b.bin", dir_ / "out" / "b.bin", ExportMode::TryMove).ok());
  EXPECT_EQ(read_file(dir_ / "out" / "b.bin"), data);
  struct stat second {};
  ASSERT_EQ(::stat((dir_ / "out" / "b.bin").c_str(), &second), 0);
  EXPECT_NE(second.st_ino, before.st_ino);
  // ... and a moved file changed since fails that check.
  flip_byte(dir_ / "out" / "a.bin", 3 * kGroupSize, data[3 * kGroupSize]);
  EXPECT_FALSE(store_->export_blob_at(h, folder, "c.bin", dir_ / "out" / "c.bin", ExportMode::TryMove).ok());
  EXPECT_FALSE(fs::exists(dir_ / "out" / "c.bin"));

  // A blob kept in the index is copied.
  const auto small = pattern(100, 4);
  ASSERT_NO_FATAL_FAILURE(test::write_blob(*store_, small));
  ASSERT_TRUE(store_->export_blob(blake3_hash(small), dir_ / "out" / "s.bin", ExportMode::TryMove).ok());
  EXPECT_EQ(read_file(dir_ / "out" / "s.bin"), small);
  ::close(folder);

  // Reopened, the store no longer claims the moved blob: it is fetched again,
  // never read from a file it gave away.
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  EXPECT_EQ(store_->entry_status(h).state, EntryState::Missing);
  EXPECT_EQ(store_->entry_status(blake3_hash(small)).state, EntryState::Complete);
}

TEST_F(StoreTest, ExportByMoveToAnotherFileSystemCopiesOnce) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path out = shm / ("qf_store_move_" + std::to_string(::getpid()));
  fs::remove_all(out);
  const auto data = pattern(3 * kGroupSize + 11, 6);
  const Hash h = blake3_hash(data);
  ASSERT_NO_FATAL_FAILURE(test::write_blob(*store_, data));
  ASSERT_TRUE(store_->export_blob(h, out / "x.bin", ExportMode::TryMove).ok());
  EXPECT_EQ(read_file(out / "x.bin"), data);
  EXPECT_FALSE(store_->export_blob(h, out / "x.bin", ExportMode::TryMove).ok());  // never overwrites
  EXPECT_EQ(read_file(out / "x.bin"), data);
  fs::remove_all(out);
}

// A download killed part-way (no shut-down, no destructor) keeps what it had
// recorded: everything but the last few MiB, and the hash sequence that names
// the blob, so a new receive asks only for the rest.
TEST_F(StoreTest, KilledDownloadKeepsItsRecordedProgress) {
  const auto data = pattern(48 << 20, 12);
  const Hash h = blake3_hash(data);
  const auto seq = pattern(64, 13);
  const std::uint64_t half = group_count(data.size()) / 2;
  store_.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::load(dir_ / "store");
    if (!store) ::_exit(2);
    auto root = (*store)->open_writer(blake3_hash(seq), seq.size());
    if (!root) ::_exit(3);
    fill(*root, seq, RangeSet::all(1));
    if (!root->finish().ok()) ::_exit(4);
    auto w = (*store)->open_writer(h, data.size());
    if (!w) ::_exit(5);
    fill(*w, data, RangeSet::single(0, half));
    // The checkpoint under way ends, as it would while the next bytes arrive.
    if (!w->drain_for_testing().ok()) ::_exit(7);
    ::kill(::getpid(), SIGKILL);
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

  store_ = *Store::load(dir_ / "store");
  EXPECT_EQ(store_->entry_status(blake3_hash(seq)).state, EntryState::Complete);
  const EntryStatus st = store_->entry_status(h);
  ASSERT_EQ(st.state, EntryState::Partial);
  const std::uint64_t kept = st.verified.count();
  EXPECT_GE(kept * kGroupSize + (8 << 20), half * kGroupSize);
  EXPECT_LE(kept, half);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->verified().count(), kept);  // every recorded group still matches
  fill(*w, data, w->verified().complement(group_count(data.size())));
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);
}

// A download past the bound of unsynced bytes syncs beside its writes, which
// go on into the page cache meanwhile: what it recorded, dropped part-way and
// resumed, still matches byte for byte, and so does the finished blob.
TEST_F(StoreTest, DownloadSyncedWhileItWritesKeepsEveryByte) {
  const auto data = pattern(96 << 20, 16);
  const Hash h = blake3_hash(data);
  const std::uint64_t groups = group_count(data.size());
  auto passed = std::make_shared<std::chrono::steady_clock::duration>();
  StoreOptions stepped;
  stepped.clock = [passed, start = std::chrono::steady_clock::now()] { return start + *passed; };
  store_.reset();
  store_ = *Store::load(dir_ / "store", stepped);
  {
    auto w = store_->open_writer(h, data.size());
    ASSERT_TRUE(w.ok());
    // Past the shortest time between syncs, so the first falls due by bytes.
    *passed = kSyncEvery;
    fill(*w, data, RangeSet::single(0, groups * 7 / 8));
  }
  store_.reset();
  store_ = *Store::load(dir_ / "store");
  const std::uint64_t kept = store_->entry_status(h).verified.count();
  EXPECT_GE(kept, groups / 2);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->verified().count(), kept);  // every recorded group is in the file
  fill(*w, data, w->verified().complement(groups));
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);
}

// A write that fails on the pool's threads fails the download with its error,
// and what was recorded until then covers only bytes that reached the file:
// the file may grow no further than 6 MiB, in a child of its own.
TEST_F(StoreTest, FailedWriteFailsTheDownloadAndKeepsOnlyWrittenProgress) {
  constexpr std::uint64_t kLimit = 6 << 20;
  const auto data = pattern(32 << 20, 15);
  const Hash h = blake3_hash(data);
  store_.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    const struct rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto store = Store::load(dir_ / "store");
    if (!store) ::_exit(3);
    auto w = (*store)->open_writer(h, data.size());
    if (!w) ::_exit(4);
    std::vector<std::uint8_t> ob;
    hash_tree(data, &ob);
    TreeWalk walk(data.size(), RangeSet::all(group_count(data.size())), Hash{});
    qf::Result<void> r;
    while (r.ok()) {
      auto item = walk.next();
      if (!item) break;
      const auto& n = item->node;
      r = n.is_leaf() ? w->write_group(n.start, std::span(data).subspan(n.start * kGroupSize, kGroupSize))
                      : w->write_parent(n, std::span(ob).subspan(n.index * kParentSize, kParentSize));
    }
    if (r.ok()) {
      auto done = w->finish();
      if (done.ok()) ::_exit(5);  // every byte claimed written
      r = done.error();
    }
    if (r.error().message().find("write") == std::string::npos) ::_exit(6);
    w = qf::Error("dropped");  // the writer records what it holds as it goes
    if (!(*store)->shutdown().ok()) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;

  store_ = *Store::load(dir_ / "store");
  const EntryStatus st = store_->entry_status(h);
  ASSERT_NE(st.state, EntryState::Complete);
  const std::uint64_t kept = st.verified.count();
  EXPECT_LE(kept * kGroupSize, kLimit);
  auto w = store_->open_writer(h, data.size());
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->verified().count(), kept);  // every recorded group is in the file
  fill(*w, data, w->verified().complement(group_count(data.size())));
  EXPECT_TRUE(*w->finish());
  EXPECT_EQ(*store_->get_bytes(h), data);
}

// The temporary store of a receive moves its files on the exports that name
// no mode, into a folder below the export folder too.
TEST_F(StoreTest, StoreThatMovesOnExportMovesBelowAFolder) {
  store_.reset();
  StoreOptions options;
  options.reader_exports = ExportMode::TryMove;
  store_ = *Store::load(dir_ / "store", options);
  const auto data = pattern(4 * kGroupSize + 5, 14);
  const Hash h = blake3_hash(data);
  ASSERT_NO_FATAL_FAILURE(test::write_blob(*store_, data));
  const fs::path stored = dir_ / "store" / "data" / (h.to_hex() + ".data");
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  fs::create_directories(dir_ / "out" / "sub");
  const int folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto reader = store_->open_reader(h);
  ASSERT_TRUE(reader.ok());
  bool taken = false;
  int unwalked = 0;
  auto below = store_->export_reader_below(*reader, folder, "sub/x.bin", dir_ / "out" / "sub" / "x.bin",
                                           ExportSync::File, &taken, &unwalked);
  ::close(folder);
  ASSERT_TRUE(below.ok()) << below.error().message();
  if (!*below) GTEST_SKIP() << "no walking of paths here";
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "out" / "sub" / "x.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(read_file(dir_ / "out" / "sub" / "x.bin"), data);
}

namespace {

// A receive's store, whose reader exports move, and the open folder "out".
class ReceivingStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.reset();
    StoreOptions options;
    options.reader_exports = ExportMode::TryMove;
    auto s = Store::load(dir_ / "store", options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    fs::create_directories(dir_ / "out");
    folder = ::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
  }
  void TearDown() override {
    if (folder >= 0) ::close(folder);
    StoreTest::TearDown();
  }
  int folder = -1;
};

// Exports the blob `h` to `name` in `folder` as the write-ahead of a receive does.
qf::Result<void> export_by_reader(Store& store, const Hash& h, int folder, const std::string& name,
                                  const fs::path& shown) {
  auto reader = store.open_reader(h);
  if (!reader) return reader.error();
  return store.export_reader_at(*reader, folder, name, shown, ExportSync::Caller);
}

}  // namespace

// A small blob held in memory gives up its bytes once an export beside the
// download wrote it out; the store answers for it from that file, checked.
// Without such an export, or for content named twice, the bytes stay.
TEST_F(ReceivingStoreTest, HeldBlobExportedBesideADownloadAnswersFromItsFile) {
  ExportLane lane = store_->export_lane();

  struct Case {
    const char* name;
    bool lane;
    bool named_twice;
    bool given_up;
  };
  const Case cases[] = {
      {"beside a download", true, false, true},
      {"named twice", true, true, false},
      {"no export beside", false, false, false},
  };
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = pattern(3000, ++seed);
    const Hash h = blake3_hash(data);
    ASSERT_TRUE(store_->put_verified_group(h, data).ok());
    if (c.named_twice) store_->keep_held(std::span(&h, 1));
    if (!c.lane) lane.end();
    const std::string first = std::string(c.name) + ".a";
    ASSERT_TRUE(export_by_reader(*store_, h, folder, first, dir_ / "out" / first).ok());
    if (!c.lane) lane = store_->export_lane();
    EXPECT_EQ(read_file(dir_ / "out" / first), data);

    // A second export and a read still answer, from the file when given up.
    const std::string second = std::string(c.name) + ".b";
    ASSERT_TRUE(export_by_reader(*store_, h, folder, second, dir_ / "out" / second).ok());
    EXPECT_EQ(read_file(dir_ / "out" / second), data);
    EXPECT_EQ(store_->entry_status(h).state, EntryState::Complete);
    EXPECT_EQ(*store_->get_bytes(h), data);

    // The first file changed: an error where the store reads it, never other bytes.
    flip_byte(dir_ / "out" / first, 100, data[100]);
    const std::string third = std::string(c.name) + ".c";
    auto changed = export_by_reader(*store_, h, folder, third, dir_ / "out" / third);
    auto bytes = store_->get_bytes(h);
    if (c.given_up) {
      EXPECT_FALSE(changed.ok());
      EXPECT_FALSE(fs::exists(dir_ / "out" / third));
      EXPECT_FALSE(bytes.ok());
    } else {
      EXPECT_TRUE(changed.ok());
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, data);
    }
    // ... and gone.
    fs::remove(dir_ / "out" / first);
    EXPECT_EQ(store_->get_bytes(h).ok(), !c.given_up);
  }
}

// While an export runs beside the download, a writer of blobs held in memory
// waits whenever too many of their bytes wait for that export; an export
// waiting for content still to come, the end of the export and the store
// closing each let it go on.
TEST_F(ReceivingStoreTest, HeldBlobsWaitForTheExportBesideTheDownload) {

  const std::size_t held_most = kHeldAheadMax / kGroupSize;  // blobs of one whole group each
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::size_t i = 0; i < 3 * held_most + 4; ++i) {
    auto data = pattern(kGroupSize, static_cast<std::uint32_t>(i + 1));
    std::memcpy(data.data(), &i, sizeof i);  // distinct content
    blobs.push_back(std::move(data));
  }
  std::mutex mu;
  std::condition_variable put_more;
  std::size_t put = 0;
  bool failed = false;
  // The download's writer: puts blobs [from, to) one after another.
  auto writer = [&](std::size_t from, std::size_t to) {
    return std::thread([&, from, to] {
      for (std::size_t i = from; i < to; ++i) {
        const bool ok = store_->put_verified_group(blake3_hash(blobs[i]), blobs[i]).ok();
        std::lock_guard lock(mu);
        if (!ok) {
          failed = true;
          put_more.notify_all();
          return;
        }
        put = i + 1;
        put_more.notify_all();
      }
    });
  };
  auto wait_put = [&](std::size_t n) {
    std::unique_lock lock(mu);
    put_more.wait(lock, [&] { return put >= n || failed; });
    return put;
  };

  // Held to the export's pace: never more waiting for it than the bound.
  ExportLane lane = store_->export_lane();
  std::thread t = writer(0, 2 * held_most);
  for (std::size_t i = 0; i < 2 * held_most; ++i) {
    const std::size_t now = wait_put(i + 1);
    const std::string name = std::to_string(i);
    if (now - i > held_most || !export_by_reader(*store_, blake3_hash(blobs[i]), folder, name, dir_ / "out" / name).ok()) {
      ADD_FAILURE() << "blob " << i << ": " << now - i << " waiting for the export";
      break;
    }
  }
  t.join();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(HasFailure());

  // The bound is reached again with nothing exported: an export that waits
  // for a blob still to come lets one more in.
  const std::size_t full = 3 * held_most;
  t = writer(2 * held_most, full + 2);
  ASSERT_EQ(wait_put(full), full);
  const std::uint64_t seen = lane.arrivals();
  lane.await_arrival(seen, std::chrono::minutes(5));
  EXPECT_NE(lane.arrivals(), seen);
  // The end of the export lets the rest in.
  lane.end();
  t.join();
  EXPECT_EQ(put, full + 2);
  EXPECT_FALSE(failed);

  // A writer waiting when the store closes fails.
  ExportLane again = store_->export_lane();
  t = writer(full + 2, full + 4);
  ASSERT_TRUE(store_->shutdown().ok());
  t.join();
  EXPECT_TRUE(failed);
}
