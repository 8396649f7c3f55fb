/*
 * Pins down the JSON text form of FileMetadata by comparing whole strings, so a change in member
 * order, spacing or error wording fails here. Values go through serialize_file_metadata and back
 * through parse_file_metadata, whose result holds either a value or an error with a message. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/file_metadata.hpp"

namespace {

using namespace quillferry_core::core;

TEST(FileMetadataJson, WritesMembersInOrderAndLeavesOutAbsentOnes) {
  // Initialisers are positional: the two nullopt entries are thumbnail and device_name, so
  // reordering the struct's fields would change what this builds.
  FileMetadata m{"clip.mp4", 1048576, std::nullopt, "video/mp4", std::nullopt, "linux", "1.0.2"};
  EXPECT_EQ(serialize_file_metadata(m),
            R"({"file_name":"clip.mp4","size":1048576,"mime_type":"video/mp4","device_os":"linux","app_version":"1.0.2"})");
  // Size 0 is still written, because only the optional members may be left out.
  EXPECT_EQ(serialize_file_metadata({"a", 0}), R"({"file_name":"a","size":0})");
  FileMetadata all{"n", 1, "dGh1bWI=", "image/png", "desk", "linux", "1.0.2"};
  EXPECT_EQ(serialize_file_metadata(all),
            R"({"file_name":"n","size":1,"thumbnail":"dGh1bWI=","mime_type":"image/png","device_name":"desk","device_os":"linux","app_version":"1.0.2"})");
  EXPECT_EQ(*parse_file_metadata(serialize_file_metadata(all)), all);
}

TEST(FileMetadataJson, EscapesAndRoundTrips) {
  FileMetadata m{"say \"hi\"\\\nnext\x01 \xc3\xa9", 18446744073709551615ull};
  const auto text = serialize_file_metadata(m);
  EXPECT_EQ(text, "{\"file_name\":\"say \\\"hi\\\"\\\\\\nnext\\u0001 \xc3\xa9\",\"size\":18446744073709551615}");
  EXPECT_EQ(*parse_file_metadata(text), m);
  // Bytes that are not UTF-8 (a file name on Linux) still give valid JSON.
  auto bad = serialize_file_metadata({"a\xff", 1});
  // The stray 0xff comes back as U+FFFD (ef bf bd), so such a name does not round-trip.
  EXPECT_EQ(parse_file_metadata(bad)->file_name, "a\xef\xbf\xbd");
}

TEST(FileMetadataJson, ReaderIsLenientWhereAllowed) {
  // An unknown member may repeat and hold nested values, and a null thumbnail reads as absent.
  auto m = parse_file_metadata(
      R"( {"app_version":"1.0.2","note":{"x":[1,2,{"y":null}]},"thumbnail":null,"size":5,"file_name":"f","note":1} )");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (FileMetadata{"f", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1.0.2"}));
  EXPECT_EQ(parse_file_metadata(R"({"file_name":"f","size":-0})")->size, 0u);
}

TEST(FileMetadataJson, ReaderRefusals) {
  struct Case {
    const char* text;
    // Null where only the refusal matters and the wording is left open.
    const char* message;
  };
  // 18446744073709551616 is 2^64, one past the largest size. A null thumbnail still counts as
  // seen, so a second one is a duplicate.
  const Case cases[] = {
      {R"({"file_name":"f"})", "missing field `size`"},
      {R"({"size":1})", "missing field `file_name`"},
      {R"({"file_name":"f","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"file_name":"f","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"file_name":"f","size":"1"})", "invalid type: string, expected u64"},
      {R"({"file_name":"f","size":18446744073709551616})", nullptr},
      {R"({"file_name":1,"size":1})", "invalid type: integer `1`, expected a string"},
      {R"({"file_name":"f","size":1,"mime_type":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"file_name":"f","size":1,"file_name":"g"})", "duplicate field `file_name`"},
      {R"({"file_name":"f","size":1,"thumbnail":null,"thumbnail":"x"})", "duplicate field `thumbnail`"},
      {R"("text")", "invalid type: string, expected struct FileMetadata"},
      {"42", "invalid type: integer `42`, expected struct FileMetadata"},
      {R"(["f",1])", "invalid type: sequence, expected struct FileMetadata"},
      {"", nullptr},
      {R"({"file_name":"f","size":1e999})", "invalid JSON: number out of range"},
      {"{", nullptr},
      {R"({"file_name":"f","size":1} x)", nullptr},
      {"{\"file_name\":\"\xff\",\"size\":1}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_file_metadata(c.text);
    // Must stop here on success, since the next check reads the error.
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // A nested duplicate inside an unknown member is not ours to refuse.
  EXPECT_TRUE(parse_file_metadata(R"({"x":{"a":1,"a":2},"file_name":"f","size":1})").ok());
}

TEST(FileMetadataJson, DebugTextListsFieldsInOrder) {
  // The thumbnail's debug text gives its length, 4 for "AAAA", in place of its content.
  FileMetadata m{"a", 3, "AAAA", "text/plain"};
  EXPECT_EQ(m.debug_text(),
            "FileMetadata { file_name: \"a\", size: 3, thumbnail: Some(<4 characters>), mime_type: "
            "Some(\"text/plain\"), device_name: None, device_os: None, app_version: None }");
}

}  // namespace
