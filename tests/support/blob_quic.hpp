#pragma once
// Two real endpoints on loopback: a provider (router + BlobProtocolHandler
// over a store) and getter endpoints, all driven from a plain test body.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/blobs/net.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "blob_stores.hpp"
#include "p2p_harness.hpp"

namespace qf::blobs::test {

// A hash sequence over `children`, stored with every child in `store`.
struct StoredCollection {
  std::vector<TempTag> tags;
  std::vector<Hash> children;
  std::vector<std::vector<std::uint8_t>> contents;
  Hash root;
};

inline StoredCollection store_collection(Store& store, std::vector<std::vector<std::uint8_t>> contents) {
  StoredCollection c;
  std::vector<std::uint8_t> seq;
  for (auto& bytes : contents) {
    auto tag = store.add_bytes(bytes, BlobFormat::Raw);
    c.children.push_back(tag->hash());
    seq.insert(seq.end(), tag->hash().bytes.begin(), tag->hash().bytes.end());
    c.tags.push_back(std::move(*tag));
  }
  auto root = store.add_bytes(seq, BlobFormat::HashSeq);
  c.root = root->hash();
  c.tags.push_back(std::move(*root));
  c.contents = std::move(contents);
  return c;
}

// Reads every item of a download; answers them in order.
inline runtime::Task<std::vector<DownloadItem>> drain(Download download) {
  std::vector<DownloadItem> items;
  for (;;) {
    auto receiving = download.next();
    auto item = co_await std::move(receiving);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

class BlobQuicTest : public TwoStores {
 protected:
  BlobQuicTest() : TwoStores("qf_blobs_quic_") {}

  // Starts the provider over the sending store; with `events`, it reports to
  // them what `mask` asks for (by default connections and get requests with
  // their transfer log).
  void start_provider(std::optional<runtime::Sender<ProviderEvent>> events = std::nullopt,
                      ProviderEventMask mask = {.connected = ProviderEventMask::Connected::Notify,
                                                .get = ProviderEventMask::Get::NotifyLog}) {
    auto ep = p2p::Endpoint::bind(p2p::testing::loopback_config({std::string(BLOB_PROTOCOL_ALPN)}));
    ASSERT_TRUE(ep.ok());
    provider_addr_ = p2p::testing::loopback_addr(*ep);
    router_.emplace(p2p::Router::Builder(*ep)
                        .accept(std::string(BLOB_PROTOCOL_ALPN),
                                BlobProtocolHandler::create(sender_, std::move(events), mask))
                        .spawn(rt_.executor()));
  }

  // A new getter endpoint connected to the provider.
  p2p::Connection connect() {
    auto ep = p2p::Endpoint::bind(p2p::testing::loopback_config());
    EXPECT_TRUE(ep.ok());
    getters_.push_back(*ep);
    auto conn = rt_.block_on(ep->connect(*provider_addr_, std::string(BLOB_PROTOCOL_ALPN)));
    EXPECT_TRUE(conn.ok()) << conn.error().detailed();
    return *conn;
  }

  void stop_provider() {
    if (!router_) return;
    auto r = rt_.block_on(router_->shutdown());
    (void)r;
    router_.reset();
  }

  void TearDown() override {
    stop_provider();
    for (auto& g : getters_) rt_.block_on(g.close());
    getters_.clear();
    TwoStores::TearDown();
  }

  runtime::Runtime rt_{4, 4};
  std::optional<p2p::Router> router_;
  std::optional<p2p::EndpointAddr> provider_addr_;
  std::vector<p2p::Endpoint> getters_;
};

}  // namespace qf::blobs::test
