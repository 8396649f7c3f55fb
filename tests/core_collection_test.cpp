#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/collection.hpp"
#include "core/file_names.hpp"
#include "core/inbound/export.hpp"
#include "core/outbound/import.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillferry_core::core;
using namespace quillferry_core::core::inbound;
using namespace quillferry_core::core::outbound;
using qf::blobs::BlobFormat;
using qf::blobs::Store;
using qf::blobs::TempTag;
using qf::testing::read_file;
using qf::testing::TempFolder;
using qf::testing::write_file;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The collection header followed by `tail`.
std::vector<std::uint8_t> with_header(std::initializer_list<std::uint8_t> tail) {
  std::string s(kCollectionHeader);
  for (auto b : tail) s.push_back(static_cast<char>(b));
  return bytes_of(s);
}

struct LogLines {
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) { lines.emplace_back(l); }, "trace"};
  bool has(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

// Records the events that reach the user interface, in order; or refuses them.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool failing = false) : failing_(failing) {}
  struct Event {
    std::string name;
    std::optional<std::string> payload;
  };
  qf::Result<void> emit(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (failing_) return qf::Error("window closed");
    events_.push_back({std::string(name), std::nullopt});
    return {};
  }
  qf::Result<void> emit_with_payload(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (failing_) return qf::Error("window closed");
    events_.push_back({std::string(name), std::string(payload)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  bool failing_;
};

std::shared_ptr<Store> open_store(const fs::path& dir) {
  auto store = Store::load(dir);
  if (!store) throw std::runtime_error(store.error().message());
  return *store;
}

// Every file below `root`, relative path → content; links listed as "-> target".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

CoreResult<ShareImport> run_import(std::shared_ptr<Store> store, std::vector<ShareEntry> entries) {
  return qf::runtime::Runtime::global().block_on(import_share_entries(std::move(store), std::move(entries)));
}

CoreResult<ExportedCollection> run_export(std::shared_ptr<Store> store, const ContentHash& hash, const fs::path& out,
                                EventSinkPtr sink = nullptr) {
  return qf::runtime::Runtime::global().block_on(export_collection(std::move(store), hash, out, std::move(sink)));
}

// A collection put together by hand, as a hostile or unusual sender could.
struct HandMade {
  std::vector<TempTag> tags;
  ContentHash root;

  HandMade(Store& store, const std::vector<std::uint8_t>& names_blob,
           const std::vector<std::string>& contents, std::optional<std::vector<std::uint8_t>> seq = {}) {
    auto names = store.add_bytes(names_blob, BlobFormat::Raw);
    std::vector<std::uint8_t> hashes(names->hash().bytes.begin(), names->hash().bytes.end());
    tags.push_back(std::move(*names));
    for (const auto& c : contents) {
      auto t = store.add_bytes(bytes_of(c), BlobFormat::Raw);
      hashes.insert(hashes.end(), t->hash().bytes.begin(), t->hash().bytes.end());
      tags.push_back(std::move(*t));
    }
    auto s = store.add_bytes(seq ? *seq : hashes, BlobFormat::Raw);
    root = s->hash();
    tags.push_back(std::move(*s));
  }
  HandMade(Store& store, const std::vector<std::string>& names, const std::vector<std::string>& contents)
      : HandMade(store, names_blob(names), contents) {}

  static std::vector<std::uint8_t> names_blob(const std::vector<std::string>& names) {
    Collection c;
    for (const auto& n : names) c.push_back({n, {}});
    return encode_collection_names(c);
  }
};

// ---- the two blobs ----

TEST(CollectionBlobs, OneNameLayout) {
  const auto blob = encode_collection_names({{"report.pdf", {}}});
  EXPECT_EQ(blob, bytes_of(std::string("CollectionV0.\x01\x0a") + "report.pdf"));

  // A name of 200 bytes takes a two-byte length; decoding gives the names back.
  const std::string long_name(200, 'x');
  const auto two = encode_collection_names({{long_name, {}}, {"é/ü", {}}});
  EXPECT_EQ(two[14], 0xc8);
  EXPECT_EQ(two[15], 0x01);
  auto names = decode_collection_names(two);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{long_name, "é/ü"}));
}

TEST(CollectionBlobs, HostileNamesBlobsFailWithoutHugeAllocations) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> blob;
    const char* message;
  } cases[] = {
      {"short header", bytes_of("Collection"), "collection names: unexpected end of data"},
      {"no count", with_header({}), "collection names: truncated or overlong number"},
      // 2^60 names in a blob of a few bytes.
      {"2^60 names", with_header({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 'a'}),
       "collection names: unexpected end of data"},
      {"name longer than the blob", with_header({1, 0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}),
       "collection names: unexpected end of data"},
      {"truncated name", with_header({2, 1, 'a', 3, 'b'}), "collection names: unexpected end of data"},
      {"count overflows 64 bits",
       with_header({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "collection names: truncated or overlong number"},
      {"eleven-byte count", with_header({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}),
       "collection names: truncated or overlong number"},
      {"invalid UTF-8", with_header({1, 2, 0xc3, 0x28}), "collection names: name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decode_collection_names(c.blob);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // No names at all, and bytes after the last name, are fine.
  EXPECT_EQ(decode_collection_names(with_header({0}))->size(), 0u);
  EXPECT_EQ(*decode_collection_names(with_header({1, 1, 'a', 9, 9})), std::vector<std::string>{"a"});
}

TEST(CollectionBlobs, HashSequenceChecks) {
  EXPECT_EQ(decode_hash_seq(std::vector<std::uint8_t>(33)).error().message(), "invalid hash sequence");
  EXPECT_EQ(decode_hash_seq(std::vector<std::uint8_t>(31)).error().message(), "invalid hash sequence");
  EXPECT_EQ(decode_hash_seq(std::vector<std::uint8_t>{}).error().message(), "empty hash seq");
  std::vector<std::uint8_t> two(64, 0);
  two[32] = 7;
  auto hashes = decode_hash_seq(two);
  ASSERT_TRUE(hashes.ok());
  ASSERT_EQ(hashes->size(), 2u);
  EXPECT_EQ((*hashes)[1].bytes[0], 7);
  EXPECT_EQ(pair_collection({"a", "b"}, *hashes).error().message(), "names and links length mismatch");
  EXPECT_EQ(pair_collection({}, *hashes).error().message(), "names and links length mismatch");
  auto paired = pair_collection({"a"}, *hashes);
  ASSERT_TRUE(paired.ok());
  EXPECT_EQ((*paired)[0].hash, (*hashes)[1]);
}

// ---- import ----

TEST(ImportTracker, FollowsTheProgressItems) {
  using namespace qf::blobs;
  LogLines log;
  ImportTracker t("dir/a.txt");
  EXPECT_FALSE(t.take(ImportSize{10}).has_value());
  EXPECT_FALSE(t.take(ImportCopyProgress{5}).has_value());
  EXPECT_FALSE(t.take(ImportSize{12}).has_value());  // a later size replaces the first
  EXPECT_FALSE(t.take(ImportOutboardProgress{12}).has_value());
  auto tag = std::make_shared<TempTag>();
  auto done = t.take(ImportDone{tag});
  ASSERT_TRUE(done && done->ok());
  EXPECT_EQ((*done)->size, 12u);
  EXPECT_EQ((*done)->name, "dir/a.txt");
  EXPECT_TRUE(log.has("importing dir/a.txt Size { size: 12 }"));
  EXPECT_TRUE(log.has("quillferry_core::core::outbound"));

  ImportTracker no_size("b");
  EXPECT_EQ((*no_size.take(ImportDone{tag}))->size, 0u);

  ImportTracker failing("c.bin");
  auto failed = failing.take(ImportError{qf::Error("disk on fire")});
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error().message(), "error importing c.bin: disk on fire");
  EXPECT_EQ(failing.end_of_stream().error().message(), "import stream ended without a tag");
}

TEST(Import, FolderBecomesSortedCollectionUnderOneRootTag) {
  TempFolder tmp;
  const fs::path src = tmp / "Photos";
  write_file(src / "b.txt", "bee");
  write_file(src / "a.txt", "a");
  write_file(src / "A.txt", "AAAA");
  write_file(src / "empty", "");
  write_file(src / "dir.txt", "dot");
  write_file(src / "dir" / "x", qf::testing::noise(100'000));
  auto store = open_store(tmp / "store");

  auto imported = run_import(store, collect_share_entries(src, tmp.path()));
  ASSERT_TRUE(imported.ok()) << imported.error().message();

  std::vector<std::string> names;
  for (const auto& e : imported->collection) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Photos/A.txt", "Photos/a.txt", "Photos/b.txt", "Photos/dir.txt",
                                             "Photos/dir/x", "Photos/empty"}));
  EXPECT_EQ(imported->total_size, 4u + 1 + 3 + 3 + 100'000 + 0);
  EXPECT_EQ(imported->root_tag.format(), BlobFormat::HashSeq);
  for (const auto& e : imported->collection) {
    EXPECT_EQ(e.hash, qf::blobs::blake3_hash(bytes_of(read_file(tmp.path() / e.name)))) << e.name;
  }

  // The hash sequence names the names blob first, then the files in order.
  auto seq = store->get_bytes(imported->root_tag.hash());
  ASSERT_TRUE(seq.ok());
  ASSERT_EQ(seq->size(), 32u * 7);
  auto names_blob = store->get_bytes(ContentHash::from_bytes(std::span(*seq).first(32)));
  ASSERT_TRUE(names_blob.ok());
  EXPECT_EQ(*names_blob, encode_collection_names(imported->collection));
  auto loaded = load_collection(*store, imported->root_tag.hash());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, imported->collection);

  // The root tag alone keeps everything: nothing is collectable while it lives.
  EXPECT_EQ(*store->gc(), 0u);
  imported->root_tag.release();
  EXPECT_EQ(*store->gc(), 8u);  // six files, the names blob and the hash sequence
}

TEST(Import, NeverMoreInFlightThanTheParallelism) {
  TempFolder tmp;
  write_file(tmp / "f", "same bytes");
  std::vector<ShareEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"f" + std::to_string(1000 + i), tmp / "f"});
  auto store = open_store(tmp / "store");

  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  FileImporter importer = [&](const fs::path& path, const Store::ProgressFn& progress) {
    const int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    auto r = store->import_file(path, qf::blobs::ImportMode::TryReference, BlobFormat::Raw, progress);
    --in_flight;
    return r;
  };
  auto imported = qf::runtime::Runtime::global().block_on(import_share_entries(store, entries, 8, importer));
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(imported->collection.size(), 300u);
  EXPECT_EQ(imported->total_size, 300u * 10);
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 2);
}

TEST(Import, OneFailingFileFailsTheShareAndReleasesEveryTag) {
  TempFolder tmp;
  write_file(tmp / "a", "aaa");
  write_file(tmp / "c", "ccc");
  auto store = open_store(tmp / "store");
  auto imported = run_import(store, {{"a", tmp / "a"}, {"b", tmp / "missing"}, {"c", tmp / "c"}});
  ASSERT_FALSE(imported.ok());
  EXPECT_TRUE(imported.error().message().starts_with("error importing b: ")) << imported.error().message();
  // The two files that did import are no longer protected; no collection was stored.
  EXPECT_EQ(*store->gc(), 2u);
}

// ---- export ----

TEST(Export, RoundTripThenSecondExportTakesFreeNames) {
  TempFolder tmp;
  const fs::path src = tmp / "share";
  write_file(src / "report.pdf", "pdf bytes");
  write_file(src / "empty.txt", "");
  write_file(src / "README", "read me");
  write_file(src / "sub" / "deep" / "archive.tar.gz", qf::testing::noise(50'000));
  auto store = open_store(tmp / "store");
  auto imported = run_import(store, collect_share_entries(src, src));
  ASSERT_TRUE(imported.ok()) << imported.error().message();

  const fs::path out = tmp / "out";
  auto sink = std::make_shared<RecordingSink>();
  auto folder = run_export(store, imported->root_tag.hash(), out, sink);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(folder->folder, out);
  EXPECT_EQ(tree_of(out), tree_of(src));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "quill:receive-file-names");
  EXPECT_EQ(nlohmann::json::parse(*events[0].payload),
            nlohmann::json({"README", "empty.txt", "report.pdf", "sub/deep/archive.tar.gz"}));
  EXPECT_EQ(events[0].payload->find(' '), std::string::npos);
  EXPECT_EQ(events[1].name, "quill:receive-completed");
  EXPECT_FALSE(events[1].payload.has_value());

  ASSERT_TRUE(run_export(store, imported->root_tag.hash(), out).ok());
  auto second = tree_of(out);
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(second["report (1).pdf"], "pdf bytes");
  EXPECT_EQ(second["empty (1).txt"], "");
  EXPECT_EQ(second["README (1)"], "read me");
  // A folder arrives whole beside the one of its name.
  EXPECT_EQ(second["sub (1)/deep/archive.tar.gz"], read_file(src / "sub/deep/archive.tar.gz"));
  EXPECT_EQ(second["report.pdf"], "pdf bytes");  // the first export is left alone
}

TEST(Export, NamesPayloadIsCompactJson) {
  EXPECT_EQ(file_names_payload({}), "[]");
  EXPECT_EQ(file_names_payload({{"a\"b", {}}, {"c\\d", {}}, {"\x01é", {}}}), R"(["a\"b","c\\d","\u0001é"])");
}

TEST(Export, FailedEmissionsAreLoggedAndTheExportGoesOn) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  HandMade c(*store, {"a.txt"}, {"a"});
  LogLines log;
  auto r = run_export(store, c.root, tmp / "out", std::make_shared<RecordingSink>(true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_file(tmp / "out" / "a.txt"), "a");
  EXPECT_TRUE(log.has("Failed to emit event quill:receive-file-names with payload: window closed"));
  EXPECT_TRUE(log.has("Failed to emit event quill:receive-completed: window closed"));
  EXPECT_TRUE(log.has("quillferry_core::core::inbound"));
}

TEST(Export, LeadingBundleFolderIsDropped) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const std::vector<std::string> names = {".quillferry-bundle-123/a.txt", ".quillferry-bundle-123",
                                          "x/.quillferry-bundle-123/a.txt", ".quillferry-bundle-/y/z"};
  HandMade c(*store, names, {"one", "two", "three", "four"});
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(run_export(store, c.root, tmp / "out", sink).ok());
  EXPECT_EQ(tree_of(tmp / "out"), (std::map<std::string, std::string>{
                                      {"a.txt", "one"},
                                      {".quillferry-bundle-123", "two"},
                                      {"x/.quillferry-bundle-123/a.txt", "three"},
                                      {"y/z", "four"},
                                  }));
  EXPECT_EQ(nlohmann::json::parse(*sink->events().at(0).payload), nlohmann::json(names));
}

TEST(Export, ComponentChecks) {
  const struct {
    std::string component;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"", "empty path component"},
      {"a/b", "contains /"},
      {"a\\b", "contains \\"},
      {"C:x", "contains colon"},
      {"a:\\b", "contains \\"},
      {".", "current directory reference"},
      {"..", "parent directory traversal"},
      {std::string(1, '\0'), "contains null byte"},
      {std::string("a\0b", 3), "contains null byte"},
      {"...", nullptr},
      {".a", nullptr},
      {"a.", nullptr},
      {"résumé (1).pdf", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_path_component(c.component);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.component;
    } else {
      ASSERT_FALSE(r.ok()) << c.component;
      EXPECT_EQ(r.error().message(), c.message) << c.component;
    }
  }
  EXPECT_EQ(std::string(kContainsBackslash).size(), 10u);
}

// A refused name stops the receive before any file of it is written, and the
// error names it.
TEST(Export, BadNamesFailBeforeAnythingIsWritten) {
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"a//b", "empty path component"},
      {"/a", "empty path component"},
      {"a/", "empty path component"},
      {"a/../b", "parent directory traversal"},
      {"./a", "current directory reference"},
      {"a\\b", "contains \\"},
      {"C:x", "contains colon"},
      {"../x/..", "parent directory traversal"},  // the first failing component decides
      {"x/a:\\b", "contains \\"},
      {std::string("d/\0", 3), "contains null byte"},
      {".quillferry-bundle-1/../x", "parent directory traversal"},
      {"d/" + std::string(256, 'n'), "File name too long (os error 36)"},
  };
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  for (const auto& c : cases) {
    HandMade made(*store, {"ok.txt", c.name}, {"fine", "evil"});
    const fs::path out = tmp / "out";
    fs::remove_all(out);
    auto sink = std::make_shared<RecordingSink>();
    auto r = run_export(store, made.root, out, sink);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "error exporting " + c.name + ": " + c.message) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "quill:receive-file-names");
  }
}

// Taken names of the longest kind: the counter shortens the stem (never inside
// a character) and keeps the extension.
TEST(Export, CollisionNamesFitTheNameLimit) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const struct {
    std::string name;
    std::uint64_t n;
    std::string expected;
  } cases[] = {
      {std::string(251, 'a') + ".txt", 1, std::string(247, 'a') + " (1).txt"},
      {std::string(251, 'a') + ".txt", 10, std::string(246, 'a') + " (10).txt"},
      {std::string(200, 'a') + ".txt", 1, std::string(200, 'a') + " (1).txt"},
      // 125 two-byte characters: the 247 bytes left for the stem hold 123 whole ones.
      {[&] { std::string s; for (int i = 0; i < 125; ++i) s += e_acute; return s + ".txt"; }(), 1,
       [&] { std::string s; for (int i = 0; i < 123; ++i) s += e_acute; return s + " (1).txt"; }()},
      {std::string(255, 'b'), 2, std::string(251, 'b') + " (2)"},
      {"x." + std::string(253, 'e'), 1, " (1)." + std::string(250, 'e')},
  };
  for (const auto& c : cases) {
    const std::string got = collision_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), kNameMax);
  }

  // And on disk: the second receive of a 255-byte name gets its " (1)".
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const std::string longest = std::string(251, 'l') + ".bin";
  HandMade c(*store, std::vector<std::string>{longest}, {"long"});
  ASSERT_TRUE(run_export(store, c.root, tmp / "out").ok());
  auto again = run_export(store, c.root, tmp / "out");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(read_file(tmp / "out" / (std::string(247, 'l') + " (1).bin")), "long");
}

// Parts left by a receive that died are removed by the next receive into
// that folder; those of a running receive, and names that only look alike, stay.
TEST(Export, LeftoverPartsOfEndedReceivesAreSwept) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const fs::path out = tmp / "out";
  const std::string dead = std::string(PART_PREFIX) + "2147483646-1-0";  // no such process
  const std::string gone = std::string(PART_PREFIX) + std::to_string(::getpid()) + "-1-7";  // our id, another start
  const std::string live = part_name();
  const std::string other = std::string(PART_PREFIX) + "notes.txt";
  write_file(out / dead, "cut off");
  write_file(out / "sub" / dead, "cut off");
  write_file(out / gone, "cut off");
  write_file(out / live, "being written");
  write_file(out / other, "the user's");
  write_file(out / "untouched" / dead, "not a folder of this receive");
  // Staging folders go whole, without following a link inside them; that
  // of a running receive stays.
  const std::string dead_staging = std::string(PART_PREFIX) + "2147483646-1-1";
  const std::string live_staging = part_name();
  write_file(out / dead_staging / "top" / "d" / "f", "cut off");
  write_file(tmp / "elsewhere" / "keep", "kept");
  fs::create_directory_symlink(tmp / "elsewhere", out / dead_staging / "top" / "link");
  write_file(out / live_staging / "top" / "f", "being written");

  HandMade c(*store, std::vector<std::string>{"a.txt", "sub/b.txt"}, {"a", "b"});
  ASSERT_TRUE(run_export(store, c.root, out).ok());
  // "sub" is there already: the received one arrives beside it, which it
  // does not enter.
  EXPECT_EQ(tree_of(out), (std::map<std::string, std::string>{{"a.txt", "a"},
                                                               {"sub (1)/b.txt", "b"},
                                                               {"sub/" + dead, "cut off"},
                                                               {live, "being written"},
                                                               {live_staging + "/top/f", "being written"},
                                                               {other, "the user's"},
                                                               {"untouched/" + dead, "not a folder of this receive"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / dead_staging)));
  EXPECT_EQ(read_file(tmp / "elsewhere" / "keep"), "kept");
}

// A file gets its name by a rename that never replaces: whatever holds the
// name (a file, a folder, a dangling link) stays, and the part takes the next
// free name; nothing is left under a part name.
TEST(Export, PartsAreNamedWithoutReplacing) {
  TempFolder tmp;
  const fs::path dir = tmp / "d";
  write_file(dir / "a.txt", "old");
  fs::create_directories(dir / "a (1).txt");
  fs::create_symlink(tmp / "nowhere", dir / "a (2).txt");
  const std::string part = part_name();
  write_file(dir / part, "new");
  qf::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto placed = place_part(fd.get(), part, "a.txt");
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(*placed, "a (3).txt");
  EXPECT_EQ(read_file(dir / "a.txt"), "old");
  EXPECT_EQ(read_file(dir / "a (3).txt"), "new");
  EXPECT_FALSE(fs::exists(dir / part));
  EXPECT_TRUE(fs::is_directory(dir / "a (1).txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "a (2).txt"));
  EXPECT_FALSE(place_part(fd.get(), part, "b.txt").ok());  // the part is gone
}

// Many small files are named in batches while the next ones are written:
// every one arrives under its own name and no part stays behind.
TEST(Export, ManySmallFilesInManyFoldersAllGetTheirNames) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  std::vector<std::string> names, contents;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 600; ++i) {
    names.push_back(fmt::format("d{}/f{}.txt", i % 200, i));
    contents.push_back(std::to_string(i));
    expected[names.back()] = contents.back();
  }
  HandMade c(*store, names, contents);
  auto r = run_export(store, c.root, tmp / "out");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(tree_of(tmp / "out"), expected);
}

std::size_t part_files_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().starts_with(PART_PREFIX)) ++n;
  }
  return n;
}

// Waits (up to a minute) until at least `n` part files are below `out`, and
// answers how many there are.
std::size_t wait_for_parts(const fs::path& out, std::size_t n) {
  (void)qf::testing::eventually([&] { return part_files_below(out) >= n; }, std::chrono::minutes(1));
  return part_files_below(out);
}

// `count` small files "<below>d<i % folders>/f<i>.txt" holding their own number, and
// the tree they make once exported.
struct NumberedFiles {
  std::vector<std::string> names, contents;
  std::map<std::string, std::string> tree;
};

NumberedFiles numbered_files(std::size_t count, std::size_t folders, std::string_view below = "") {
  NumberedFiles f;
  for (std::size_t i = 0; i < count; ++i) {
    f.names.push_back(fmt::format("{}d{}/f{}.txt", below, i % folders, i));
    f.contents.push_back(std::to_string(i));
    f.tree[f.names.back()] = f.contents.back();
  }
  return f;
}

// Small files written while the download runs wait under part names: they
// get their names with the rest of the export, in the collection's order (a
// name already taken goes to a collision name, as without writing ahead),
// whether all of them or only some were written before the download ended;
// and when the download fails, none stays behind.
TEST(Export, FilesWrittenAheadAreNamedWithTheRestOrRemoved) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  constexpr std::size_t kFiles = 700;  // several batches in each of the jobs
  auto [names, contents, expected] = numbered_files(kFiles, 9);
  // d0 is there already: the received one arrives beside it, whole.
  {
    std::map<std::string, std::string> moved;
    for (auto& [name, content] : expected) moved[name.starts_with("d0/") ? "d0 (1)" + name.substr(2) : name] = content;
    expected = std::move(moved);
  }
  expected["d0/f0.txt"] = "old";
  HandMade c(*store, names, contents);
  auto& rt = qf::runtime::Runtime::global();
  for (const bool all_ahead : {true, false}) {
    const fs::path out = tmp / (all_ahead ? "all" : "some");
    write_file(out / "d0" / "f0.txt", "old");
    auto ahead = WriteAhead::start(store, c.root, out);
    if (all_ahead) {
      ASSERT_EQ(wait_for_parts(out, kFiles), kFiles);
    }
    auto written = rt.block_on(ahead->finish());
    auto r = rt.block_on(export_collection(store, c.root, out, nullptr, std::move(written)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(tree_of(out), expected) << (all_ahead ? "all" : "some");
  }
  // The download failed: what was written ahead goes with the handed-over files.
  const fs::path out = tmp / "failed";
  auto ahead = WriteAhead::start(store, c.root, out);
  ASSERT_EQ(wait_for_parts(out, kFiles), kFiles);
  (void)rt.block_on(ahead->finish());
  EXPECT_TRUE(tree_of(out).empty());
}

// The writing ahead starts before anything of the collection has arrived
// (with the sizes request): its jobs wait for the hash sequence and the
// names. When the download ends well they write every small file left before
// they hand them over, none of them yet under its own name; when it fails
// after files were written, none stays behind.
TEST(Export, WriteAheadStartedBeforeTheCollectionArrives) {
  TempFolder tmp;
  constexpr std::size_t kFiles = 300;
  const auto [names, contents, expected] = numbered_files(kFiles, 5);
  auto source = open_store(tmp / "source");
  const ContentHash root = HandMade(*source, names, contents).root;
  auto& rt = qf::runtime::Runtime::global();
  for (const bool ended_well : {true, false}) {
    const std::string label = ended_well ? "ended well" : "failed";
    auto store = open_store(tmp / (label + " store"));
    const fs::path out = tmp / label;
    auto ahead = WriteAhead::start(store, root, out);
    HandMade arrived(*store, names, contents);
    ASSERT_EQ(arrived.root, root);
    if (ended_well) {
      auto written = rt.block_on(ahead->finish(true));
      EXPECT_EQ(part_files_below(out), kFiles);
      EXPECT_TRUE(tree_of(out).size() == kFiles) << "only parts so far";
      for (const auto& [name, content] : tree_of(out)) {
        EXPECT_TRUE(fs::path(name).filename().string().starts_with(PART_PREFIX)) << name;
      }
      auto r = rt.block_on(export_collection(store, root, out, nullptr, std::move(written)));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(tree_of(out), expected);
    } else {
      ASSERT_GT(wait_for_parts(out, 1), 0U);
      (void)rt.block_on(ahead->finish());
      EXPECT_TRUE(tree_of(out).empty());
    }
  }
}

// When the download ends well, the files written before it ended are synced
// at once and get their names while those written after are synced: with
// many files in a few folders, names already taken still go to the same
// collision names as in the collection's order, the names come first and
// the completion last, and no part stays behind.
TEST(Export, FilesWrittenBeforeTheEndAreNamedWhileTheRestAreSynced) {
  TempFolder tmp;
  constexpr std::size_t kFiles = 1500;  // named in several jobs
  auto [names, contents, expected] = numbered_files(kFiles, 7);
  names.push_back("d0/f0.txt");  // the same name again, last
  contents.push_back("again");
  // d0 and d6 are there already: those received arrive beside them, whole.
  {
    std::map<std::string, std::string> moved;
    for (auto& [name, content] : expected) {
      const bool taken = name.starts_with("d0/") || name.starts_with("d6/");
      moved[taken ? name.substr(0, 2) + " (1)" + name.substr(2) : name] = content;
    }
    expected = std::move(moved);
  }
  expected["d0 (1)/f0 (1).txt"] = "again";
  expected["d0/f0.txt"] = "old";
  expected["d6/f1497.txt"] = "old too";
  auto source = open_store(tmp / "source");
  const ContentHash root = HandMade(*source, names, contents).root;
  auto& rt = qf::runtime::Runtime::global();
  auto store = open_store(tmp / "store");
  const fs::path out = tmp / "out";
  write_file(out / "d0" / "f0.txt", "old");
  write_file(out / "d6" / "f1497.txt", "old too");
  auto ahead = WriteAhead::start(store, root, out);
  HandMade arrived(*store, names, contents);
  ASSERT_EQ(arrived.root, root);
  // Some are written before the end, however many the jobs get to.
  ASSERT_GT(wait_for_parts(out, 1), 0U);
  auto written = rt.block_on(ahead->finish(true));
  EXPECT_EQ(part_files_below(out), kFiles + 1);
  auto sink = std::make_shared<RecordingSink>();
  auto r = rt.block_on(export_collection(store, root, out, sink, std::move(written)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(tree_of(out), expected);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "quill:receive-file-names");
  EXPECT_EQ(nlohmann::json::parse(*events[0].payload), nlohmann::json(names));
  EXPECT_EQ(events[1].name, "quill:receive-completed");
}

// What the export folder holds below it, folders too ("name/"), each by its
// path relative to it.
std::set<std::string> listing_of(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

// Waits (up to a minute) until at least `n` files are below `out`.
void wait_for_files(const fs::path& out, std::size_t n) {
  (void)qf::testing::eventually([&] { return fs::exists(out) && tree_of(out).size() >= n; }, std::chrono::minutes(1));
}

// A collection below one top folder that the export folder does not hold is
// written ahead into a hidden folder and named by one rename of it: until
// then nothing shows under its own name, the names come first and the
// completion last, and nothing of the staging is left. When the top folder
// appears meanwhile, the files are named one by one into it as usual, beside
// what it holds; when the download fails, nothing stays.
TEST(Export, CollectionBelowOneNewFolderIsNamedByOneRename) {
  TempFolder tmp;
  constexpr std::size_t kFiles = 600;
  const auto [names, contents, expected] = numbered_files(kFiles, 6, "top/");
  auto source = open_store(tmp / "source");
  const ContentHash root = HandMade(*source, names, contents).root;
  auto& rt = qf::runtime::Runtime::global();
  enum class Case { Staged, TopAppears, Failed };
  for (const Case c : {Case::Staged, Case::TopAppears, Case::Failed}) {
    const std::string label = c == Case::Staged ? "staged" : c == Case::TopAppears ? "top appears" : "failed";
    auto store = open_store(tmp / (label + " store"));
    const fs::path out = tmp / label;
    auto ahead = WriteAhead::start(store, root, out);
    HandMade arrived(*store, names, contents);
    ASSERT_EQ(arrived.root, root);
    if (c == Case::Failed) {
      wait_for_files(out, 1);
      (void)rt.block_on(ahead->finish());
      ahead.reset();  // as the receive that ends
      EXPECT_TRUE(fs::is_empty(out)) << label;
      continue;
    }
    auto written = rt.block_on(ahead->finish(true));
    // Every file is written, none of them under its own name yet.
    EXPECT_EQ(tree_of(out).size(), kFiles) << label;
    EXPECT_FALSE(fs::exists(out / "top")) << label;
    auto want = expected;
    if (c == Case::TopAppears) {
      // The received folder arrives beside it, whole.
      write_file(out / "top" / "d0" / "f0.txt", "old");
      std::map<std::string, std::string> moved;
      for (auto& [name, content] : want) moved["top (1)" + name.substr(3)] = content;
      want = std::move(moved);
      want["top/d0/f0.txt"] = "old";
    }
    auto sink = std::make_shared<RecordingSink>();
    auto r = rt.block_on(export_collection(store, root, out, sink, std::move(written)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(tree_of(out), want) << label;
    for (const auto& entry : listing_of(out)) {
      EXPECT_TRUE(entry.starts_with("top/") || entry.starts_with("top (1)/")) << label << ": " << entry;
    }
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u) << label;
    EXPECT_EQ(events[0].name, "quill:receive-file-names");
    EXPECT_EQ(events[1].name, "quill:receive-completed");
  }
}

// A top folder that exists already stays as it is, the received one arriving
// beside it; paths that meet each other within the collection get
// the collision names of the collection's order; several top items, and an
// entry larger than what is written ahead, are exported as before. No part
// or staging folder stays in any case.
TEST(Export, CollectionsThatCannotBeStagedAreExportedAsBefore) {
  TempFolder tmp;
  const std::string big(2 << 20, 'b');
  struct Case {
    std::string label;
    std::vector<std::string> names, contents;
    std::map<std::string, std::string> existing, want;
  };
  const std::vector<Case> cases = {
      {"top exists", {"top/a", "top/d/b"}, {"1", "2"}, {{"top/a", "old"}},
       {{"top/a", "old"}, {"top (1)/a", "1"}, {"top (1)/d/b", "2"}}},
      {"same path twice", {"top/a", "top/d/b", "top/a"}, {"1", "2", "3"}, {},
       {{"top/a", "1"}, {"top/d/b", "2"}, {"top/a (1)", "3"}}},
      {"two tops", {"top/a", "other/b"}, {"1", "2"}, {}, {{"top/a", "1"}, {"other/b", "2"}}},
      {"a large file", {"top/a", "top/big"}, {"1", big}, {}, {{"top/a", "1"}, {"top/big", big}}},
  };
  auto& rt = qf::runtime::Runtime::global();
  for (const auto& c : cases) {
    auto store = open_store(tmp / (c.label + " store"));
    const fs::path out = tmp / c.label;
    for (const auto& [name, content] : c.existing) write_file(out / name, content);
    HandMade made(*store, c.names, c.contents);
    auto ahead = WriteAhead::start(store, made.root, out);
    auto written = rt.block_on(ahead->finish(true));
    auto r = rt.block_on(export_collection(store, made.root, out, nullptr, std::move(written)));
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message();
    EXPECT_EQ(tree_of(out), c.want) << c.label;
    for (const auto& entry : listing_of(out)) {
      EXPECT_EQ(entry.find(PART_PREFIX), std::string::npos) << c.label << ": " << entry;
    }
  }
}

// Batches of entries are written at once into the staging folders of their
// top folders: a name that a file holds in the export folder ("blocked")
// keeps it, the folder of that name arriving as "blocked (1)"; every folder
// arrives whole and no part stays behind in any folder.
TEST(Export, BatchesWrittenAtOnceArriveWholeBesideWhatIsThere) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  std::vector<std::string> names, contents;
  for (int i = 0; i < 1500; ++i) {
    // "blocked" is a file, so no entry can be written below it.
    const bool blocked = i == 300 || i == 600 || i == 1400;
    names.push_back(blocked ? fmt::format("blocked/f{:04}", i) : fmt::format("d{}/f{:04}", i % 7, i));
    contents.push_back(std::to_string(i));
  }
  write_file(tmp / "out" / "blocked", "file");
  HandMade c(*store, names, contents);
  auto r = run_export(store, c.root, tmp / "out");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto tree = tree_of(tmp / "out");
  EXPECT_EQ(tree.size(), names.size() + 1);
  EXPECT_EQ(tree.at("blocked"), "file");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = names[i].starts_with("blocked/") ? "blocked (1)" + names[i].substr(7) : names[i];
    EXPECT_EQ(tree.at(name), contents[i]) << name;
  }
  for (const auto& [name, content] : tree) {
    EXPECT_EQ(fs::path(name).filename().string().find(".quillferry-part-"), std::string::npos) << name;
  }
}

// The output folder is refused before anything is fetched, with a reason.
TEST(Export, ExportFolderIsCheckedFirst) {
  TempFolder tmp;
  write_file(tmp / "file", "x");
  fs::create_directories(tmp / "ok");
  EXPECT_TRUE(check_export_folder(tmp / "ok").ok());
  EXPECT_TRUE(check_export_folder(tmp / "new" / "deeper").ok());  // made by the export

  const struct {
    fs::path folder;
    std::string message;
  } cases[] = {
      {"relative/out", "output folder relative/out: path is not absolute"},
      {tmp / "file", "output folder " + (tmp / "file").string() + ": " + (tmp / "file").string() + " is not a folder"},
      {tmp / "file" / "below",
       "output folder " + (tmp / "file" / "below").string() + ": " + (tmp / "file").string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = check_export_folder(c.folder);
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error().message(), c.message);
  }
  if (::geteuid() != 0) {  // the superuser writes into any folder it may not
    fs::create_directories(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = check_export_folder(tmp / "ro");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "output folder " + (tmp / "ro").string() + ": cannot write to " +
                                       (tmp / "ro").string() + ": Permission denied (os error 13)");
    fs::permissions(tmp / "ro", fs::perms::owner_all);
  }
}

TEST(Export, HostileCollectionsFailWithNothingWritten) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const std::vector<std::uint8_t> one_name = HandMade::names_blob({"a.txt"});
  const struct {
    const char* what;
    std::vector<std::uint8_t> names;
    std::vector<std::string> files;
    std::optional<std::vector<std::uint8_t>> seq;
    const char* message;
  } cases[] = {
      {"more files than names", one_name, {"1", "2"}, {}, "names and links length mismatch"},
      {"more names than files", HandMade::names_blob({"a", "b"}), {"1"}, {}, "names and links length mismatch"},
      {"seq not a multiple of 32", one_name, {}, std::vector<std::uint8_t>(40, 1), "invalid hash sequence"},
      {"empty seq", one_name, {}, std::vector<std::uint8_t>{}, "empty hash seq"},
      {"2^60 names", with_header({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}), {"1"}, {},
       "collection names: unexpected end of data"},
      {"truncated names blob", with_header({2, 5, 'a', 'b'}), {"1", "2"}, {},
       "collection names: unexpected end of data"},
  };
  for (const auto& c : cases) {
    HandMade made(*store, c.names, c.files, c.seq);
    auto sink = std::make_shared<RecordingSink>();
    auto r = run_export(store, made.root, tmp / "out", sink);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_FALSE(fs::exists(tmp / "out")) << c.what;
    EXPECT_TRUE(sink->events().empty()) << c.what;
  }
  // Content the store does not hold: the store's own error.
  auto missing = run_export(store, qf::blobs::blake3_hash(bytes_of("nothing")), tmp / "out");
  EXPECT_FALSE(missing.ok());
}

TEST(Export, LinksInsideTheOutputFolderAreNeverFollowed) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const fs::path out = tmp / "out";
  const fs::path outside = tmp / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out / "x");
  fs::create_symlink(outside / "victim", out / "dangling");

  // A top folder whose name a link holds arrives under the next free name;
  // the link is not entered.
  HandMade through(*store, {"x/evil"}, {"evil"});
  auto r = run_export(store, through.root, out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->saved_names, std::vector<std::string>{"x (1)"});
  EXPECT_EQ(read_file(out / "x (1)" / "evil"), "evil");
  EXPECT_TRUE(fs::is_symlink(out / "x"));
  EXPECT_TRUE(fs::is_empty(outside));

  // A final name held by a link (even a dangling one) counts as taken.
  HandMade onto(*store, {"dangling"}, {"data"});
  ASSERT_TRUE(run_export(store, onto.root, out).ok());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(out / "dangling (1)"), "data");
  EXPECT_TRUE(fs::is_symlink(out / "dangling"));

  // The export folder itself may be a link the user made.
  fs::create_directory_symlink(out, tmp / "out-link");
  HandMade plain(*store, {"p.txt"}, {"p"});
  ASSERT_TRUE(run_export(store, plain.root, tmp / "out-link").ok());
  EXPECT_EQ(read_file(out / "p.txt"), "p");
}

// Folders opened for one entry are reused by the next ones only while their
// names still hold those very folders.
TEST(Export, ReusedFoldersFollowWhatTheirNamesHoldNow) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const fs::path out = tmp / "out";
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  HandMade c(*store, {"a/b/1", "a/b/2", "a/b/3", "a/b/4", "a/b/5"}, {"1", "2", "3", "4", "5"});
  auto collection = load_collection(*store, c.root);
  ASSERT_TRUE(collection.ok());
  const auto& entries = *collection;
  ExportFolders folders(out);
  ASSERT_TRUE(export_entry(*store, folders, entries[0]).ok());

  // A folder on the way swapped for a link to somewhere else is refused.
  fs::rename(out / "a", tmp / "a-moved");
  fs::create_directory_symlink(outside, out / "a");
  auto r = export_entry(*store, folders, entries[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("error exporting a/b/2: " + (out / "a").string() +
                                              " is not a folder inside the export folder: "))
      << r.error().message();
  EXPECT_TRUE(fs::is_empty(outside));

  // A lower folder swapped for a link is refused too.
  fs::remove(out / "a");
  fs::rename(tmp / "a-moved", out / "a");
  ASSERT_TRUE(export_entry(*store, folders, entries[1]).ok());
  fs::rename(out / "a" / "b", tmp / "b-moved");
  fs::create_directory_symlink(outside, out / "a" / "b");
  EXPECT_FALSE(export_entry(*store, folders, entries[2]).ok());
  EXPECT_TRUE(fs::is_empty(outside));

  // A real folder put in the place of one opened before is the one written to,
  // and so is a new export folder at the same path.
  fs::remove(out / "a" / "b");
  fs::create_directory(out / "a" / "b");
  ASSERT_TRUE(export_entry(*store, folders, entries[3]).ok());
  fs::rename(out, tmp / "out-moved");
  ASSERT_TRUE(export_entry(*store, folders, entries[4]).ok());
  EXPECT_EQ(tree_of(out), (std::map<std::string, std::string>{{"a/b/5", "5"}}));
  EXPECT_EQ(tree_of(tmp / "out-moved"), (std::map<std::string, std::string>{{"a/b/4", "4"}}));
  EXPECT_EQ(tree_of(tmp / "b-moved"), (std::map<std::string, std::string>{{"1", "1"}, {"2", "2"}}));
}

// Within a batch the folders are looked at once; a folder swapped for a link
// meanwhile is met by the next batch, and nothing goes through the link.
TEST(Export, BatchedFoldersAreLookedAtAgainByTheNextBatch) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  const fs::path out = tmp / "out";
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  HandMade c(*store, {"a/b/1", "a/b/2", "a/b/3"}, {"1", "2", "3"});
  auto collection = load_collection(*store, c.root);
  ASSERT_TRUE(collection.ok());
  const auto& entries = *collection;
  ExportFolders folders(out);
  folders.start_batch();
  ASSERT_TRUE(export_entry(*store, folders, entries[0]).ok());
  ASSERT_TRUE(export_entry(*store, folders, entries[0]).ok());  // once more: now the walk is known
  fs::rename(out / "a", tmp / "a-moved");
  fs::create_directory_symlink(outside, out / "a");
  // The folder opened in this batch is still the one written to.
  ASSERT_TRUE(export_entry(*store, folders, entries[1]).ok());
  folders.start_batch();
  EXPECT_FALSE(export_entry(*store, folders, entries[2]).ok());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_of(tmp / "a-moved"),
            (std::map<std::string, std::string>{{"b/1", "1"}, {"b/1 (1)", "1"}, {"b/2", "2"}}));
}

TEST(Export, ExportFailuresNameTheEntry) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  HandMade c(*store, {"a.txt"}, {"a"});

  auto relative = run_export(store, c.root, "relative/out");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "error exporting a.txt: path is not absolute");
  EXPECT_FALSE(fs::exists("relative"));

  // A folder one of whose files cannot be exported: nothing of it is left half-made.
  auto held = store->add_bytes(bytes_of("here"), BlobFormat::Raw);
  auto folder_names = store->add_bytes(HandMade::names_blob({"f/a", "f/gone"}), BlobFormat::Raw);
  auto folder_seq = store->add_bytes(
      encode_hash_seq(folder_names->hash(),
                      {{"f/a", held->hash()}, {"f/gone", qf::blobs::blake3_hash(bytes_of("not here either"))}}),
      BlobFormat::Raw);
  auto sink = std::make_shared<RecordingSink>();
  auto r = run_export(store, folder_seq->hash(), tmp / "out", sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("error exporting f/gone: ")) << r.error().message();
  EXPECT_TRUE(fs::is_empty(tmp / "out")) << "nothing of the folder is left half-made";
  ASSERT_EQ(sink->events().size(), 1u);  // the names, no completion

  // Content whose file blob the store does not hold.
  auto names = store->add_bytes(HandMade::names_blob({"gone.txt"}), BlobFormat::Raw);
  auto seq_bytes = encode_hash_seq(names->hash(), {{"gone.txt", qf::blobs::blake3_hash(bytes_of("not here"))}});
  auto seq = store->add_bytes(seq_bytes, BlobFormat::Raw);
  auto gone = run_export(store, seq->hash(), tmp / "out2");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message().starts_with("error exporting gone.txt: ")) << gone.error().message();
  EXPECT_FALSE(fs::exists(tmp / "out2"));
}

TEST(Export, EmptyCollectionOnlyCompletes) {
  TempFolder tmp;
  auto store = open_store(tmp / "store");
  HandMade c(*store, std::vector<std::string>{}, {});
  auto sink = std::make_shared<RecordingSink>();
  auto r = run_export(store, c.root, tmp / "out", sink);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "quill:receive-completed");
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(Export, FolderChoice) {
  TempFolder tmp;
  EXPECT_EQ(choose_export_folder(tmp / "given"), tmp / "given");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::unsetenv("XDG_DOWNLOAD_DIR");
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(choose_export_folder(std::nullopt), fs::current_path());
  fs::create_directories(tmp / "Downloads");
  EXPECT_EQ(choose_export_folder(std::nullopt), tmp / "Downloads");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
