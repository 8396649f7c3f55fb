// Reading small files through a ring: each file's answer is what plain calls
// give, in a batch that mixes every kind of file, and an import through the
// ring answers as one with plain calls does, also with rings turned off.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blobs/store.hpp"
#include "platform/blobs/uring.hpp"
#include "support/blob_stores.hpp"

using namespace qf::blobs;
using qf::blobs::test::pattern;
using qf::blobs::test::write_file;
namespace fs = std::filesystem;

namespace {

// What an open, one read of `want` bytes and a close give.
std::int64_t plain_read(const fs::path& p, std::size_t want, std::vector<std::uint8_t>& out) {
  out.assign(want, 0);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t n = ::pread(fd, out.data(), want, 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) return -err;
  out.resize(static_cast<std::size_t>(n));
  return n;
}

struct Case {
  const char* what;
  std::optional<std::size_t> size;  // none: nothing there
  std::size_t seen;                 // the length the caller expects
  bool folder = false;
};

// Every kind of file a batch meets; a batch of more than one ring's worth
// repeats them.
const std::vector<Case> kCases = {
    {"unchanged", 4096, 4096},
    {"empty", 0, 0},
    {"one whole group", kGroupSize, kGroupSize},
    {"grown", 4096, 4000},
    {"shrunk", 4096, 5000},
    {"missing", std::nullopt, 100},
    {"a folder in its place", std::nullopt, 100, true},
};

// Imports `files` as one batch over the store's threads, each with the
// length its caller expects, and checks every answer against the import of
// that file alone (plain calls, nothing expected): the same content, or the
// same error.
void expect_batch_answers_as_alone(Store& store, const std::vector<std::pair<fs::path, std::size_t>>& files) {
  auto out = store.import_files(
      files.size(), [&](std::size_t i) -> const fs::path& { return files[i].first; }, ImportMode::TryReference,
      BlobFormat::Raw, {}, 4,
      [&](std::size_t i) -> std::optional<SeenFile> { return SeenFile{files[i].second, 1}; });
  ASSERT_EQ(out.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto alone = store.import_file(files[i].first, ImportMode::TryReference, BlobFormat::Raw);
    ASSERT_EQ(out[i].ok(), alone.ok()) << files[i].first;
    if (alone.ok()) {
      EXPECT_EQ(out[i]->tag.hash(), alone->tag.hash()) << files[i].first;
      EXPECT_EQ(out[i]->size, alone->size) << files[i].first;
    } else {
      EXPECT_EQ(out[i].error().message(), alone.error().message());
    }
  }
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = qf::blobs::test::fresh_test_dir("qf_ring_"); }
  void TearDown() override { fs::remove_all(dir_); }

  // `copies` of every case, in folders of their own; answers each path and
  // the length its caller expects.
  std::vector<std::pair<fs::path, std::size_t>> make_files(std::size_t copies) {
    std::vector<std::pair<fs::path, std::size_t>> files;
    for (std::size_t c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto path = dir_ / ("d" + std::to_string(c % 3)) / ("f" + std::to_string(c) + "_" + std::to_string(i));
        if (kCases[i].folder) fs::create_directories(path);
        if (kCases[i].size) write_file(path, pattern(*kCases[i].size, static_cast<std::uint32_t>(c * 31 + i)));
        files.emplace_back(path, kCases[i].seen);
      }
    }
    files.emplace_back(dir_ / "d0" / "f0_0" / "below-a-file", 10);  // a file as a folder
    return files;
  }

  fs::path dir_;
};

TEST_F(RingTest, EachFileReadsAsWithPlainCalls) {
  if (!file_ring_ready()) GTEST_SKIP() << "no io_uring here";
  // Two copies fit one ring's batch, eleven take several.
  for (const std::size_t copies : {2, 11}) {
    const auto files = make_files(copies);
    std::vector<std::vector<std::uint8_t>> buffers(files.size());
    std::vector<WholeFileRead> reads;
    for (std::size_t i = 0; i < files.size(); ++i) {
      buffers[i].assign(files[i].second + 1, 0);
      reads.push_back(WholeFileRead{files[i].first.c_str(), buffers[i]});
    }
    ASSERT_TRUE(read_whole_files(reads));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& what = i + 1 == files.size() ? "a file as a folder" : kCases[i % kCases.size()].what;
      std::vector<std::uint8_t> expected;
      const auto result = plain_read(files[i].first, files[i].second + 1, expected);
      ASSERT_EQ(reads[i].result, result) << copies << " " << what;
      if (result >= 0) {
        EXPECT_EQ(std::vector<std::uint8_t>(buffers[i].begin(), buffers[i].begin() + result), expected) << what;
      }
    }
  }
}

// A thread's ring goes with the thread: a long-running process whose stores
// come and go (each with threads of its own) keeps no descriptor of them.
TEST_F(RingTest, ThreadsLeaveNoRingBehind) {
  if (!file_ring_ready()) GTEST_SKIP() << "no io_uring here";
  const auto files = make_files(1);
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_descriptors();
  for (int round = 0; round < 8; ++round) {
    std::thread([&] {
      std::vector<std::uint8_t> buffer(files[0].second + 1);
      std::vector<WholeFileRead> reads{WholeFileRead{files[0].first.c_str(), buffer}};
      EXPECT_TRUE(read_whole_files(reads));
    }).join();
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The import of a batch through the ring, spread over the store's threads,
// answers each file as the import of that file alone with plain calls:
// the same content, or the same error.
TEST_F(RingTest, ImportAnswersAsPlainCallsDo) {
  if (!file_ring_ready()) GTEST_SKIP() << "no io_uring here";
  auto store = Store::load(dir_ / "store");
  ASSERT_TRUE(store.ok()) << store.error().message();
  expect_batch_answers_as_alone(**store, make_files(12));  // more than a parallel import's minimum
}

// Where rings are refused, nothing is read through one and an import takes
// the plain calls, with the same answers.
TEST_F(RingTest, TurnedOffReadsNothingAndImportsAsBefore) {
  turn_file_rings_off(true);
  struct TurnBackOn {
    ~TurnBackOn() { turn_file_rings_off(false); }
  } turn_back_on;
  EXPECT_FALSE(file_ring_ready());
  const auto files = make_files(10);
  std::vector<std::uint8_t> buffer(files[0].second + 1);
  std::vector<WholeFileRead> reads{WholeFileRead{files[0].first.c_str(), buffer}};
  EXPECT_FALSE(read_whole_files(reads));

  auto store = Store::load(dir_ / "store");
  ASSERT_TRUE(store.ok()) << store.error().message();
  expect_batch_answers_as_alone(**store, files);
}

}  // namespace
