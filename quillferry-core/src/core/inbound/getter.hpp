#pragma once
// The getter side of the blob protocol over one connection to a sender: the
// size fetch and the download of missing ranges, each on a stream of its own.
// Everything received is verified against its hash before the store keeps it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/blobs/protocol.hpp"
#include "platform/blobs/store.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// False in a build without the stream transport of the blob protocol; the
// operations below then fail with a local failure at once.
bool blob_getter_available();

// A QUIC stream pair as the blob protocol's stream coroutines expect it: a
// read of 0 bytes means the end of the stream.
struct QuicBlobStream {
  qf::p2p::BiStream stream;

  qf::runtime::Task<qf::Result<std::size_t>> read(std::span<std::uint8_t> out);
  qf::runtime::Task<qf::Result<void>> write_all(std::span<const std::uint8_t> data);
  qf::runtime::Task<qf::Result<void>> finish();
};

struct FetchedSizes {
  std::vector<qf::blobs::Hash> hash_seq;  // the children of the hash sequence
  std::vector<std::uint64_t> sizes;       // the proven size of each child, in child order
};

// Reads the hash sequence `hash` (refused as a bad request above
// `max_hash_seq_size` bytes) and proves the size of every child.
qf::runtime::Task<qf::Result<FetchedSizes, qf::blobs::DownloadError>> fetch_sizes(
    qf::p2p::Connection connection, std::shared_ptr<qf::blobs::Store> store, qf::blobs::Hash hash,
    std::uint64_t max_hash_seq_size);

// Downloads what `request` asks for into the store. `on_item` sees the running
// offset after each verified group, then Done with the statistics or Failed.
qf::runtime::Task<void> download(qf::p2p::Connection connection, std::shared_ptr<qf::blobs::Store> store,
                                 qf::blobs::GetRequest request,
                                 std::function<void(const qf::blobs::DownloadItem&)> on_item);

}  // namespace quillferry_core::core::inbound
