// Share setup against a real endpoint and store: the collection it builds,
// its failures, the online wait, and shared files touched or changed after
// the share started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "core/inbound/receive.hpp"
#include "core/outbound/share.hpp"
#include "core/outbound/start_share.hpp"
#include "core/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/share_preview.hpp"
#include "support/temp_folder.hpp"
#include "core/work_folder.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quillferry_core::core;
using namespace quillferry_core::core::outbound;
using quillferry_core::core::CoreResult;
using qf::testing::TempFolder;
using qf::testing::write_file;

qf::p2p::EndpointConfig share_config(const qf::p2p::EndpointSecretKey& key, const RelayChoice& relay) {
  qf::p2p::EndpointConfig c;
  c.secret_key = key;
  c.alpns = {std::string(qf::blobs::BLOB_PROTOCOL_ALPN), std::string(METADATA_ALPN)};
  c.relay_mode = endpoint_option_or_default(relay);
  c.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  c.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
  return c;
}

CoreResult<ShareHandle> setup(const fs::path& blobs_dir, const fs::path& path,
                              RelayChoice relay = {RelayChoice::Disabled{}}, ShareSetupOptions options = {},
                              const qf::p2p::EndpointSecretKey& key = qf::p2p::EndpointSecretKey::generate()) {
  auto [tx, rx] = qf::runtime::channel<qf::blobs::ProviderEvent>(32);
  return qf::runtime::Runtime::global().block_on(create_share(share_config(key, relay), relay, blobs_dir, path,
                                                              fs::is_regular_file(path) ? "file" : "directory",
                                                              FileMetadata{"x", 1}, tx, rx, nullptr, options));
}

std::vector<std::string> names(const ShareHandle& h) {
  std::vector<std::string> out;
  for (const auto& e : h.collection) out.push_back(e.name);
  return out;
}

struct ShareSetup : ::testing::Test {
  TempFolder root;
  fs::path blobs = root / "tmp" / ".quillferry-send-test";
};

TEST_F(ShareSetup, NamesFilesFolderAndBundle) {
  write_file(root / "Data" / "report.pdf", "pdf");
  write_file(root / "Data" / "Photos" / "a.jpg", "aa");
  write_file(root / "Data" / "Photos" / "sub" / "b.jpg", "bbb");
  fs::create_directories(root / "Data" / "Photos" / "empty");
  const fs::path bundle = root / "Data" / ".quillferry-bundle-1718000000000";
  write_file(bundle / "x.txt", "x");
  write_file(bundle / "y" / "z.txt", "zz");
  fs::create_symlink(root / "Data" / "report.pdf", root / "Data" / "link.pdf");

  struct Case {
    fs::path path;
    std::vector<std::string> names;
    std::uint64_t total;
  };
  const Case cases[] = {
      {root / "Data" / "report.pdf", {"report.pdf"}, 3},
      {root / "Data" / "Photos", {"Photos/a.jpg", "Photos/sub/b.jpg"}, 5},
      {bundle, {"x.txt", "y/z.txt"}, 3},
      {root / "Data" / "link.pdf", {"report.pdf"}, 3},  // shared under its target's name
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto key = qf::p2p::EndpointSecretKey::generate();
    auto handle = setup(blobs / std::to_string(n++), c.path, {RelayChoice::Disabled{}}, {}, key);
    ASSERT_TRUE(handle.ok()) << handle.error().detailed();
    EXPECT_EQ(names(*handle), c.names);
    EXPECT_EQ(handle->total_size, c.total);
    EXPECT_EQ(handle->root_tag.format(), qf::blobs::BlobFormat::HashSeq);
    EXPECT_EQ(handle->addr().id, key.public_key());
    EXPECT_TRUE(fs::exists(handle->blobs_dir / "blobs.db"));
    // The store holds the collection the ticket will name.
    EXPECT_TRUE(handle->store->get_bytes(handle->root_tag.hash()).ok());
  }
}

TEST_F(ShareSetup, NothingToShareLeavesTheStoreFolder) {
  fs::create_directories(root / "empty" / "inner");
  fs::create_symlink(root / "elsewhere.txt", root / "empty" / "dangling");
  auto handle = setup(blobs, root / "empty");
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().message(), "no valid files to share");
  EXPECT_TRUE(fs::is_directory(blobs));
}

// A file whose name no receiver may write would fail every receive of the
// ticket: the share is refused at once and names it, with the reason, also
// for names the walk itself cannot make (a backslash, bytes that are not
// UTF-8), which are never dropped unseen. With or without the scan ahead.
TEST_F(ShareSetup, NamesNoReceiverCanSaveRefuseTheShare) {
  const fs::path dir = root / "Data";
  write_file(dir / "fine.txt", "ok");
  write_file(dir / "a:b.txt", "colon");
  write_file(dir / "sub" / "back\\slash.txt", "backslash");
  write_file(dir / "bad\xff.txt", "not utf-8");

  auto scanned = scan_share(dir);
  ASSERT_TRUE(scanned.ok());
  ShareSetupOptions ahead;
  ahead.scanned = scanned->scanned;
  for (const bool scan_ahead : {false, true}) {
    SCOPED_TRACE(scan_ahead);
    auto refused = setup(blobs / (scan_ahead ? "scanned" : "walked"), dir, {RelayChoice::Disabled{}},
                         scan_ahead ? ahead : ShareSetupOptions{});
    ASSERT_FALSE(refused.ok());
    const std::string message = refused.error().message();
    for (const char* part : {"3 files cannot be sent, as a receiver could not save them under their names (",
                             "Data/a:b.txt: contains colon", "Data/sub/back\\slash.txt: invalid path component",
                             "Data/bad\xef\xbf\xbd.txt: invalid character in path", "). Rename them and share again"}) {
      EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
    }
  }

  write_file(root / "12:30.png", "png");
  auto single = setup(blobs / "single", root / "12:30.png");
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message(),
            "1 file cannot be sent, as a receiver could not save it under its name (12:30.png: contains colon). "
            "Rename it and share again");

  // Items sent together are named without the folder they were gathered in.
  const fs::path bundle = root / ".quillferry-bundle-1";
  write_file(bundle / "x:y.txt", "xy");
  write_file(bundle / "z.txt", "z");
  auto bundled = setup(blobs / "bundle", bundle);
  ASSERT_FALSE(bundled.ok());
  EXPECT_EQ(bundled.error().message(),
            "1 file cannot be sent, as a receiver could not save it under its name (x:y.txt: contains colon). "
            "Rename it and share again");

  fs::remove(dir / "a:b.txt");
  fs::remove_all(dir / "sub");
  fs::remove(dir / "bad\xff.txt");
  EXPECT_TRUE(setup(blobs / "fine", dir).ok());
}

TEST_F(ShareSetup, PathGoneBeforeSetupFailsWithTheSystemError) {
  auto handle = setup(blobs, root / "gone.txt");
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().message(), "No such file or directory (os error 2)");
}

TEST(ShareRoot, BundleItselfOtherwiseParentAndNoneForRoot) {
  EXPECT_EQ(*share_root("/data/.quillferry-bundle-17"), fs::path("/data/.quillferry-bundle-17"));
  EXPECT_EQ(*share_root("/data/.quillferry-bundle-"), fs::path("/data/.quillferry-bundle-"));
  EXPECT_EQ(*share_root("/data/Photos"), fs::path("/data"));
  EXPECT_EQ(*share_root("/report.pdf"), fs::path("/"));
  auto root = share_root("/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "context get parent");
}

TEST(WorkingDirectory, ComparedComponentByComponent) {
  EXPECT_TRUE(names_working_directory("/a/b", "."));
  EXPECT_TRUE(names_working_directory("/a/b", "./"));
  EXPECT_TRUE(names_working_directory("/a/b", "/a/b"));
  EXPECT_TRUE(names_working_directory("/a/b", "/a//b/."));
  EXPECT_FALSE(names_working_directory("/a/b", ".."));
  EXPECT_FALSE(names_working_directory("/a/b", "c"));
  EXPECT_FALSE(names_working_directory("/a/b", "/a"));
}

// The preview a share serves: the application's describer names the path and
// gives its picture and type; a path it calls a packed folder is described
// as that folder, by the size it unpacks into.
TEST_F(ShareSetup, StartShareServesThePreviewItsDescriberGives) {
  qf::testing::ScopedTmpdir tmpdir(root / "tmp");
  fs::create_directories(root / "tmp");
  write_file(root / "data" / "clip.bin", "12345");
  struct Case {
    std::optional<std::uint64_t> packed;
    std::uint64_t size;
    std::string mime;
  };
  const Case cases[] = {{std::nullopt, 5, "video/x-test"}, {70'000, 70'000, "inode/directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    ShareRequest request;
    request.device_name = "Desk";
    request.relay = RelayChoice{RelayChoice::Disabled{}};
    request.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    request.describer.display_name = [](const fs::path& p) { return "shown " + p.filename().string(); };
    request.describer.thumbnail = [](const fs::path&) { return std::optional<std::string>("thumb"); };
    request.describer.mime_type = [](const fs::path&) { return std::string("video/x-test"); };
    request.describer.packed_content_size = [packed = c.packed](const fs::path&) { return packed; };
    auto handle = qf::runtime::Runtime::global().block_on(start_share(root / "data" / "clip.bin", std::move(request)));
    ASSERT_TRUE(handle.ok()) << handle.error().detailed();
    EXPECT_TRUE(handle->blobs_dir.filename().string().starts_with(SEND_DIR_PREFIX));
    EXPECT_EQ(handle->blobs_dir.parent_path(), *quillferry_core::core::work_folder_in(root / "tmp"));

    const auto preview = qf::testing::fetch_preview(qf::testing::share_loopback_addr(handle->router->endpoint()));
    EXPECT_EQ(preview.file_name, "shown clip.bin");
    EXPECT_EQ(preview.thumbnail, "thumb");
    EXPECT_EQ(preview.size, c.size);
    EXPECT_EQ(preview.mime_type, c.mime);
    EXPECT_EQ(preview.device_name, "Desk");
  }
}

TEST_F(ShareSetup, OnlineWaitSkippedWithoutRelaysAndNeverAnError) {
  write_file(root / "f.txt", "f");
  // With relays disabled, or the default set empty, there is nothing to wait
  // for, however long the limit.
  for (const RelayChoice& none : {RelayChoice{RelayChoice::Disabled{}}, RelayChoice{RelayChoice::Default{}}}) {
    auto handle = setup(blobs / std::to_string(none.value.index()), root / "f.txt", none, {std::chrono::hours(1)});
    ASSERT_TRUE(handle.ok()) << handle.error().detailed();
  }
  // A relay that is never reached: the limit passes and the share starts anyway.
  auto unreachable = setup(blobs / "c", root / "f.txt", {RelayChoice::Custom{"https://127.0.0.1:1"}},
                           {std::chrono::milliseconds(200)});
  ASSERT_TRUE(unreachable.ok()) << unreachable.error().detailed();
  EXPECT_TRUE(unreachable->addr().relay_urls.empty());
}

// ---- shared files touched, replaced or changed after the share started ----

std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Moves a file's times a minute ahead, as `touch` would.
void touch(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec += 60;
  times[1].tv_sec += 60;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// What an editor's atomic save does: a new file renamed over the old one.
void replace_with(const fs::path& file, const std::string& bytes) {
  const fs::path next = file.string() + ".new";
  write_file(next, bytes);
  fs::rename(next, file);
}

// The lines live in a state the capture's sink shares: a thread that picked
// up the sink just before the capture ended (an endpoint closing in the
// background) may still write through it afterwards.
class WarningLines {
 public:
  WarningLines()
      : state_(std::make_shared<State>()), capture_([state = state_](std::string_view line) {
          std::lock_guard lock(state->mu);
          if (line.find("WARN") != std::string_view::npos) state->lines.emplace_back(line);
        }) {}
  bool has(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    for (const auto& l : state_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  qf::log::ScopedCapture capture_;
};

struct TouchedSource : ::testing::Test {
  TempFolder root;
  qf::testing::ScopedTmpdir tmpdir{root.path()};

  CoreResult<inbound::ReceiveSummary> receive(const ShareHandle& share, const fs::path& out) {
    fs::create_directories(out);
    inbound::ReceiveOptions o;
    o.relay.value = RelayChoice::Disabled{};
    o.output_dir = out;
    o.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    o.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    const std::string ticket = TransferTicket(share.addr(), share.root_tag.hash(), BlobFormat::HashSeq).to_string();
    return qf::runtime::Runtime::global().block_on(inbound::receive_with_cancel(ticket, o, nullptr));
  }
};

// A source whose times or inode changed but whose bytes did not is still
// served; one whose bytes changed ends the receive with an error that says
// so, on both sides. For a file shared alone and for one inside a folder,
// small (one group) and large (several groups, checked group by group).
TEST_F(TouchedSource, ServedWhileTheBytesMatchRefusedOnceTheyChange) {
  enum class Change { Touch, SameBytesReplace, NewBytes, NewBytesSameTimes, Shorter, Longer };
  struct Case {
    const char* label;
    bool in_folder;
    std::size_t size;
    Change change;
  };
  const Case cases[] = {
      {"single touched", false, 200'000, Change::Touch},
      {"single replaced, same bytes", false, 200'000, Change::SameBytesReplace},
      {"single replaced, new bytes", false, 200'000, Change::NewBytes},
      {"single rewritten, times kept", false, 200'000, Change::NewBytesSameTimes},
      {"single cut short", false, 200'000, Change::Shorter},
      {"folder file touched", true, 3'000, Change::Touch},
      {"folder file replaced, same bytes", true, 3'000, Change::SameBytesReplace},
      {"folder file replaced, new bytes", true, 3'000, Change::NewBytes},
      {"folder file cut short", true, 3'000, Change::Shorter},
      {"folder file grown", true, 3'000, Change::Longer},
      {"large folder file replaced, new bytes", true, 200'000, Change::NewBytes},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = root / ("case" + std::to_string(n++));
    const std::string bytes = noise(c.size, static_cast<unsigned>(n));
    const fs::path file = c.in_folder ? dir / "share" / "Photos" / "a.bin" : dir / "share" / "a.bin";
    write_file(file, bytes);
    if (c.in_folder) write_file(dir / "share" / "Photos" / "b.txt", "unchanged");
    auto share = setup(dir / "store", c.in_folder ? dir / "share" / "Photos" : file);
    ASSERT_TRUE(share.ok()) << share.error().detailed();

    std::string changed = bytes;
    changed[changed.size() / 2] ^= 0x5a;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    switch (c.change) {
      case Change::Touch: touch(file); break;
      case Change::SameBytesReplace: replace_with(file, bytes); break;
      case Change::NewBytes: replace_with(file, changed); break;
      case Change::NewBytesSameTimes: {
        write_file(file, changed);
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        break;
      }
      case Change::Shorter: replace_with(file, bytes.substr(0, bytes.size() - 1)); break;
      case Change::Longer: replace_with(file, bytes + "!"); break;
    }

    WarningLines warnings;
    const fs::path out = dir / "out";
    // Twice: a source that is served once is served again.
    for (int round = 0; round < 2; ++round) {
      auto received = receive(*share, out / std::to_string(round));
      const fs::path got = out / std::to_string(round) / (c.in_folder ? fs::path("Photos") / "a.bin" : "a.bin");
      if (c.change == Change::Touch || c.change == Change::SameBytesReplace) {
        ASSERT_TRUE(received.ok()) << received.error().message();
        EXPECT_EQ(qf::testing::read_file(got), bytes);
      } else {
        ASSERT_FALSE(received.ok());
        EXPECT_NE(received.error().message().find("the shared file changed"), std::string::npos)
            << received.error().message();
        EXPECT_FALSE(fs::exists(got));
        EXPECT_TRUE(warnings.has("the shared file changed")) << "the sender says why it ended the request";
        EXPECT_TRUE(warnings.has(file.string())) << "and names the file";
      }
    }
  }
}

}  // namespace
