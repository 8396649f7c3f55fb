// Share setup against a real endpoint and store: the collection it builds,
// its failures, and the online wait.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/outbound/share.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_folder.hpp"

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

}  // namespace
