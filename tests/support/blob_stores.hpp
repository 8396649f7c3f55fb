#pragma once
// Helpers of the blob layer's tests: content of a given size, and a fixture
// with a sending and a receiving store in a folder of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/blobs/store.hpp"
#include "platform/blobs/tree.hpp"

namespace qf::blobs::test {

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// `data` as the whole of the file `p`, made with its folders if need be.
inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A folder named after the running test and this process (other checkouts
// may run the same tests at the same time), emptied first.
inline std::filesystem::path fresh_test_dir(const std::string& prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                    std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Writes `data` into a writer group by group, as a verified download would.
inline void fill(BlobWriter& w, const std::vector<std::uint8_t>& data, const RangeSet& groups) {
  std::vector<std::uint8_t> ob;
  hash_tree(data, &ob);
  TreeWalk walk(data.size(), groups, Hash{});
  while (auto item = walk.next()) {
    const auto& n = item->node;
    if (n.is_leaf()) {
      ASSERT_TRUE(w.write_group(n.start, std::span(data).subspan(n.start * kGroupSize, group_len(data.size(), n.start))).ok());
    } else {
      ASSERT_TRUE(w.write_parent(n, std::span(ob).subspan(n.index * kParentSize, kParentSize)).ok());
    }
  }
}

// Writes the groups `groups` of `data` (and the parents that prove them)
// into `store` as a verified download would, and records them: a partial
// blob as a download stopped part-way leaves it.
inline void write_groups(Store& store, const std::vector<std::uint8_t>& data, const RangeSet& groups) {
  auto w = store.open_writer(blake3_hash(data), data.size());
  ASSERT_TRUE(w.ok()) << w.error().message();
  fill(*w, data, groups);
  ASSERT_TRUE(w->finish().ok());
}

// Writes all of `data` into `store` as a whole download would; the blob must
// come out complete.
inline void write_blob(Store& store, const std::vector<std::uint8_t>& data) {
  auto w = store.open_writer(blake3_hash(data), data.size());
  ASSERT_TRUE(w.ok()) << w.error().message();
  fill(*w, data, RangeSet::all(group_count(data.size())));
  auto done = w->finish();
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_TRUE(*done) << "not every group was verified";
}

class TwoStores : public ::testing::Test {
 protected:
  explicit TwoStores(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = fresh_test_dir(prefix_);
    sender_ = *Store::load(dir_ / "send");
    receiver_ = *Store::load(dir_ / "recv");
  }
  void TearDown() override {
    // A provider still answering a closed connection holds its store for a
    // moment after the router stopped; the folder goes once nothing does.
    const std::weak_ptr<Store> sender = sender_, receiver = receiver_;
    sender_.reset();
    receiver_.reset();
    for (int i = 0; i < 1000 && !(sender.expired() && receiver.expired()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sender.expired() && receiver.expired()) << "a store outlived its test by 10 s";
    std::filesystem::remove_all(dir_);
  }
  std::string prefix_;
  std::filesystem::path dir_;
  std::shared_ptr<Store> sender_, receiver_;
};

}  // namespace qf::blobs::test
