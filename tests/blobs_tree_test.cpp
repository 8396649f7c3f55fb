// BLAKE3 tree over 16 KiB chunk groups: roots, outboards, proofs, range sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/blobs/range_set.hpp"
#include "platform/blobs/tree.hpp"
#include "support/blob_stores.hpp"

using namespace qf::blobs;
using qf::blobs::test::pattern;

namespace {

// Hashes the data with the b3sum command line tool and returns its hex output. If the tool cannot
// be run the result is empty, which matches no root, so the calling test fails instead of
// skipping.
std::string b3sum_of(const std::vector<std::uint8_t>& data) {
  const auto dir = qf::blobs::test::fresh_test_dir("qf_blobs_tree_");
  std::filesystem::create_directories(dir);
  const auto file = dir / ("in_" + std::to_string(data.size()));
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before b3sum opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p && fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  if (p) pclose(p);
  std::filesystem::remove_all(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(BlobsTree, RootEqualsStandardBlake3AcrossSizes) {
  // Sizes on and around the places where the tree changes shape: BLAKE3's 64-byte block and
  // 1024-byte chunk, and the 16 KiB group. For example, 16384 bytes are one group and 16385 are
  // two.
  const std::size_t sizes[] = {0,     1,     63,    64,    65,    1023,  1024,
                               1025,  2048,  15 * 1024 + 1,  16383, 16384, 16385,
                               32768, 32769, 49152, 3 * 16384 + 5,  5 * 16384,
                               3 * 1024 * 1024 + 7};
  WorkPool pool(4);
  for (std::size_t n : sizes) {
    const auto data = pattern(n, static_cast<std::uint32_t>(n));
    std::vector<std::uint8_t> outboard;
    const Hash root = hash_tree(data, &outboard);
    EXPECT_EQ(root, blake3_hash(data)) << "size " << n;
    EXPECT_EQ(outboard.size(), outboard_size(n)) << "size " << n;
    // The same root is required when the work is spread over a pool and no outboard is asked for.
    EXPECT_EQ(hash_tree(data, nullptr, &pool), root) << "size " << n;
  }
}

TEST(BlobsTree, AgreesWithTheB3sumTool) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                        std::size_t{16384}, std::size_t{16385}, std::size_t{2 * 1024 * 1024 + 3}}) {
    const auto data = pattern(n, 7);
    // Checks against a separate program, so a mistake shared by hash_tree and blake3_hash would
    // still show.
    EXPECT_EQ(hash_tree(data, nullptr).to_hex(), b3sum_of(data)) << "size " << n;
  }
}

TEST(BlobsTree, SeveralThreadsGiveTheSameRootAndOutboard) {
  // Several 4 MiB segments plus a partial one, so the top of the tree is combined.
  const auto data = pattern(37 * 1024 * 1024 + 12345, 3);
  std::vector<std::uint8_t> one, many;
  WorkPool pool(8);
  const Hash a = hash_tree(data, &one);
  const Hash b = hash_tree(data, &many, &pool);
  EXPECT_EQ(a, blake3_hash(data));
  EXPECT_EQ(a, b);
  // The outboard must match byte for byte, so where a node is stored may not depend on which
  // thread finishes first.
  EXPECT_EQ(one, many);
}

TEST(BlobsTree, ReadErrorsPropagate) {
  ReadAt failing = [](std::uint64_t, std::span<std::uint8_t>) -> qf::Result<void> {
    return qf::Error("disk on fire");
  };
  WorkPool pool(4);
  // 20 MiB is five segments of 4 MiB, so several workers can meet the error; the caller must still
  // get it with its message intact.
  auto r = hash_tree(20 * 1024 * 1024, failing, nullptr, &pool);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk on fire");
}

TEST(BlobsTree, EveryGroupHasAProofAndTamperingFails) {
  // Eight groups: seven full ones and a last one of 100 bytes.
  const std::size_t size = 7 * kGroupSize + 100;
  const auto data = pattern(size, 9);
  std::vector<std::uint8_t> ob;
  const Hash root = hash_tree(data, &ob);
  // Serves proof reads from the outboard in memory, with `off` as a byte offset from its start.
  ReadAt read_ob = [&](std::uint64_t off, std::span<std::uint8_t> out) -> qf::Result<void> {
    std::copy_n(ob.begin() + static_cast<std::ptrdiff_t>(off), out.size(), out.begin());
    return {};
  };
  for (std::uint64_t g = 0; g < group_count(size); ++g) {
    auto proof = group_proof(size, g, read_ob);
    ASSERT_TRUE(proof.ok());
    std::span<const std::uint8_t> bytes(data.data() + g * kGroupSize, group_len(size, g));
    EXPECT_TRUE(verify_group(root, size, g, *proof, bytes)) << g;

    auto bad = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    // A single flipped bit, in the data here and in the proof below, has to be enough to fail the
    // check.
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(verify_group(root, size, g, *proof, bad)) << g;
    auto bad_proof = *proof;
    bad_proof[5] ^= 1;
    EXPECT_FALSE(verify_group(root, size, g, bad_proof, bytes)) << g;
    // The same bytes do not verify at another position.
    if (g + 1 < group_count(size) - 1) {
      // Limited to targets 1 to 6 of the eight groups. Position 7 holds only 100 bytes, so a full
      // group would not even have the right length there.
      EXPECT_FALSE(verify_group(root, size, g + 1, *proof, bytes)) << g;
    }
  }
  // A single-group blob has an empty proof.
  const auto small = pattern(500);
  EXPECT_TRUE(verify_group(blake3_hash(small), 500, 0, {}, small));
}

TEST(BlobsRangeSet, AddMergesAndQueries) {
  RangeSet s;
  s.add(10, 20);
  s.add(30, 40);
  s.add(20, 25);  // touching merges
  // Ranges are half-open, so 10 to 20 and 20 to 25 join into 10 to 25, while 30 to 40 stays apart.
  EXPECT_EQ(s.ranges().size(), 2U);
  EXPECT_TRUE(s.contains(10, 25));
  // The stretch from 24 to 31 crosses the gap between 25 and 30: it is not fully contained, yet it
  // touches both ranges.
  EXPECT_FALSE(s.contains(24, 31));
  EXPECT_TRUE(s.intersects(24, 31));
  // Exactly the gap: 25 is the excluded end of one range and 30 the excluded end of the query.
  EXPECT_FALSE(s.intersects(25, 30));
  s.add(5, 35);
  // The added range reaches from before the first range into the second, so all three collapse
  // into one ending at 40.
  EXPECT_EQ(s, RangeSet::single(5, 40));
  EXPECT_EQ(s.complement(50).ranges(),
            (std::vector<RangeSet::Range>{{0, 5}, {40, 50}}));
  EXPECT_EQ(s.clipped(8), RangeSet::single(5, 8));
  // Counts the values covered, 40 - 5 = 35, not the number of ranges.
  EXPECT_EQ(s.count(), 35U);
}

TEST(BlobsRangeSet, MinusLeavesWhatTheOtherSetLacks) {
  // Builds each set through add, so operands and expected results are in the same merged form and
  // compare directly.
  const auto set = [](std::initializer_list<RangeSet::Range> ranges) {
    RangeSet s;
    for (const auto& r : ranges) s.add(r.start, r.end);
    return s;
  };
  struct Case {
    RangeSet a, b, expected;
  };
  // Covers empty operands, equal sets, holes, and neighbours that touch without overlapping. In
  // the three-range case, 3 to 12 cuts the end of the first range and the start of the second,
  // leaving 0 to 3 and 12 to 15. The last case works at the top of the 64-bit range, where
  // stepping past an end would wrap.
  const Case cases[] = {
      {set({{0, 10}}), set({}), set({{0, 10}})},
      {set({}), set({{0, 10}}), set({})},
      {set({{0, 10}}), set({{0, 10}}), set({})},
      {set({{0, 10}}), set({{3, 5}}), set({{0, 3}, {5, 10}})},
      {set({{0, 10}}), set({{0, 3}, {8, 20}}), set({{3, 8}})},
      // One range of the other set across two of the first.
      {set({{0, 5}, {10, 15}, {20, 25}}), set({{3, 12}, {24, 30}}), set({{0, 3}, {12, 15}, {20, 24}})},
      {set({{5, 6}, {7, 8}}), set({{0, 5}, {6, 7}, {8, 9}}), set({{5, 6}, {7, 8}})},
      {set({{0, UINT64_MAX}}), set({{1, UINT64_MAX - 1}}), set({{0, 1}, {UINT64_MAX - 1, UINT64_MAX}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.minus(c.b), c.expected);
  }
}

TEST(BlobsRangeSet, EncodingRoundTripsAndRefusesHostileInput) {
  RangeSet s;
  s.add(0, 3);
  s.add(100, 101);
  // Ends at the largest 64-bit value, so decoding has to rebuild it without taking it for an
  // overflow.
  s.add(UINT64_MAX - 5, UINT64_MAX);
  auto bytes = s.encode();
  // decode advances this span past what it reads, so an empty span afterwards shows that the whole
  // encoding was consumed.
  std::span<const std::uint8_t> in(bytes);
  auto back = RangeSet::decode(in, 16);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(in.empty());

  const std::vector<std::vector<std::uint8_t>> hostile = {
      {},                                   // nothing
      {0x05, 0x00, 0x01},                   // claims 5 ranges, holds 1
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // count overflows
      {0x01, 0x00, 0x00},                   // empty range
      {0x02, 0x00, 0x01, 0x00, 0x01},       // second range touching the first
      {0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x01, 0x05, 0x01},  // overflow
      {0x03, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01},  // more ranges than allowed below
      {0x01, 0x80},                         // truncated varint
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    std::span<const std::uint8_t> h(hostile[i]);
    // The limit of 2 still admits the cases that hold two ranges, so those must be refused for
    // their own defect and not for their count.
    EXPECT_FALSE(RangeSet::decode(h, 2).ok()) << "case " << i;
  }
}
