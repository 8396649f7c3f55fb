// The decisions of the export taken without files: which leftovers a sweep
// removes, how files waiting for their names are shared between lanes, and
// which collections can be written into a staging folder.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/inbound/durability.hpp"
#include "core/inbound/part_files.hpp"
#include "core/inbound/staging.hpp"

namespace {

using namespace quillferry_core::core;
using namespace quillferry_core::core::inbound;

std::string part(const std::string& rest) { return std::string(PART_PREFIX) + rest; }

TEST(ExportDecisions, SweepRemovesOnlyPartsOfEndedProcesses) {
  const std::string own = part("77-5-");
  // Process 10 runs since tick 100 and process 11 since tick 7; no other runs.
  const auto start_of = [](pid_t pid) -> std::optional<std::uint64_t> {
    if (pid == 10) return 100;
    if (pid == 11) return 7;
    return std::nullopt;
  };
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {part("10-100-0"), false},             // its process still runs
      {part("10-99-3"), true},               // the id was reused by another process
      {part("11-100-0"), true},              // likewise, another pid's start
      {part("12-100-0"), true},              // no such process
      {part("0-0-0"), true},                 // no process has id 0
      {part("99999999999-1-0"), true},       // beyond any process id
      {part("77-5-4"), false},               // this process's own
      {part("77-6-4"), true},                // this id, but a process that ended
      {part("10-100"), false},               // not a part name: a field missing
      {part("10-100-0-1"), false},           // a field too many
      {part("10--0"), false},                // an empty field
      {part("-10-100-0"), false},            // a sign
      {part("10-100-0x"), false},            // trailing text
      {part("10-100-99999999999999999999999"), false},  // a number out of range
      {part("notes.txt"), false},
      {part(""), false},
      {"10-100-0", false},                   // without the prefix
      {"a.txt", false},
  };
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    names.push_back(c.name);
    if (c.removed) expected.push_back(c.name);
  }
  EXPECT_EQ(stale_parts(names, own, start_of), expected);
}

TEST(ExportDecisions, PartNamesParseBackToTheirFields) {
  const auto f = parse_part_name(part("4242-987654321-17"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pid, 4242u);
  EXPECT_EQ(f->start, 987654321u);
  EXPECT_EQ(f->n, 17u);
  // The names this process makes are of that form.
  EXPECT_TRUE(parse_part_name(part_name()).has_value());
}

// Files of one folder stay in one group, in their order (a taken name then
// goes to the same collision name as when the files are named one by one);
// folders are spread over the lanes by their counts; no group is empty.
TEST(ExportDecisions, NamingLanesKeepEachFolderWholeAndInOrder) {
  using Groups = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* what;
    std::string folders;  // the folder of each file, one letter each
    std::size_t lanes;
    Groups expected;
  };
  const std::vector<Case> cases = {
      {"one folder, many lanes", "aaaa", 3, {{0, 1, 2, 3}}},
      {"interleaved folders", "abab", 2, {{0, 2}, {1, 3}}},
      {"largest folder first fills a lane", "aaabc", 2, {{0, 1, 2}, {3, 4}}},
      {"more folders than lanes", "abcde", 2, {{0, 2, 4}, {1, 3}}},
      {"no lanes is one lane", "abca", 0, {{0, 1, 2, 3}}},
      {"one lane", "abc", 1, {{0, 1, 2}}},
      {"no files", "", 4, {}},
  };
  for (const auto& c : cases) {
    const std::vector<char> folder_of(c.folders.begin(), c.folders.end());
    const Groups got = lanes_by_folder(folder_of, c.lanes);
    EXPECT_EQ(got, c.expected) << c.what;
    std::map<char, std::size_t> group_of;
    for (std::size_t g = 0; g < got.size(); ++g) {
      for (const std::size_t i : got[g]) {
        EXPECT_EQ(group_of.try_emplace(folder_of[i], g).first->second, g) << c.what << ": folder split";
      }
    }
  }
}

TEST(ExportDecisions, StagingNeedsOneNewTopFolderWithDistinctPaths) {
  const std::string bundle = ".quillferry-bundle-x/";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::optional<std::string> top;
  };
  const std::vector<Case> cases = {
      {"all below one folder", {"top/a", "top/d/b", "top/d/e/c"}, "top"},
      {"below the bundle folder", {bundle + "top/a", bundle + "top/b"}, "top"},
      {"one file at the top", {"top/a", "b"}, std::nullopt},
      {"the bundle folder only", {bundle + "a"}, std::nullopt},
      {"two top folders", {"top/a", "other/b"}, std::nullopt},
      {"a name twice", {"top/a", "top/a"}, std::nullopt},
      {"a file where a folder is", {"top/d", "top/d/b"}, std::nullopt},
      {"a folder where a file is", {"top/d/b", "top/d"}, std::nullopt},
      {"no entries", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Collection entries;
    for (const auto& name : c.names) entries.push_back(CollectionEntry{name, ContentHash{}});
    EXPECT_EQ(common_top_folder(entries), c.top) << c.what;
  }
}

}  // namespace
