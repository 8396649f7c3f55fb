#pragma once
// A sender for receive tests: a blob store holding a collection, served over
// the blob protocol by an endpoint on loopback. It can be told to corrupt the
// bytes of its download answers, as a dishonest or broken sender would.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "core/collection.hpp"
#include "core/ticket.hpp"
#include "platform/blobs/net.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/blobs/store.hpp"
#include "platform/blobs/transfer.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace qf::testing {

struct SenderFile {
  std::string name;
  std::string content;
};

// Flips one byte of everything written past the first kept bytes.
struct CorruptingStream {
  blobs::QuicStream inner;
  std::uint64_t written = 0;

  runtime::Task<Result<std::size_t>> read(std::span<std::uint8_t> out) {
    auto reading = inner.read(out);
    auto n = co_await std::move(reading);
    co_return n;
  }
  runtime::Task<Result<void>> write_all(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    if (written + copy.size() > 4096) copy.back() ^= 0x5a;
    written += copy.size();
    auto writing = inner.write_all(copy);
    auto r = co_await std::move(writing);
    co_return r;
  }
  runtime::Task<Result<void>> finish() {
    auto finishing = inner.finish();
    auto r = co_await std::move(finishing);
    co_return r;
  }
};

// How the sender answers every stream after a connection's first (the size fetch).
// Hangup: the sender closes the connection instead, as one that stops sharing does.
enum class Downloads { Served, Corrupted, Stalled, Hangup };

class BlobSender {
 public:
  BlobSender(const std::filesystem::path& dir, const std::vector<SenderFile>& files,
             Downloads downloads = Downloads::Served)
      : downloads_(downloads) {
    store_ = std::move(*blobs::Store::load(dir));
    quillferry_core::core::Collection collection;
    for (const auto& f : files) {
      auto tag = store_->add_bytes(std::span(reinterpret_cast<const std::uint8_t*>(f.content.data()), f.content.size()),
                                   blobs::BlobFormat::Raw);
      collection.push_back({f.name, tag->hash()});
      tags_.push_back(std::move(*tag));
    }
    auto names = store_->add_bytes(quillferry_core::core::encode_collection_names(collection), blobs::BlobFormat::Raw);
    auto seq = quillferry_core::core::encode_hash_seq(names->hash(), collection);
    tags_.push_back(std::move(*names));
    auto root = store_->add_bytes(seq, blobs::BlobFormat::HashSeq);
    hash_ = root->hash();
    tags_.push_back(std::move(*root));

    provider_ = std::make_shared<blobs::Provider>(store_, [](blobs::ProviderEvent) {}, blobs::ProviderEventMask{});
    p2p::EndpointConfig config;
    config.alpns = {std::string(blobs::BLOB_PROTOCOL_ALPN)};
    config.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    config.bind_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0);
    endpoint_ = std::move(*p2p::Endpoint::bind(std::move(config)));
    loop_ = runtime::spawn(accept_loop(endpoint_, provider_, downloads_));
  }
  ~BlobSender() { loop_.abort(); }

  const blobs::Hash& hash() const { return hash_; }
  std::shared_ptr<blobs::Store> store() const { return store_; }

  // The ticket names the IPv4 loopback socket only.
  p2p::EndpointAddr addr() const {
    p2p::EndpointAddr a{endpoint_.id(), {}, {}};
    for (const auto& s : endpoint_.bound_sockets()) {
      if (s.address().is_v4()) a.direct_addresses.push_back(s);
    }
    return a;
  }
  std::string ticket() const {
    return quillferry_core::core::TransferTicket(addr(), hash_, blobs::BlobFormat::HashSeq).to_string();
  }

 private:
  // Reads the request side to its end before the stream is dropped: dropping
  // an unfinished receiving side asks the peer to stop, and the peer layer
  // can then lose the answer still in flight.
  static runtime::Task<void> drain(blobs::QuicStream& stream) {
    std::uint8_t rest[64];
    for (;;) {
      auto reading = stream.read(rest);
      auto n = co_await std::move(reading);
      if (!n || *n == 0) co_return;
    }
  }

  static runtime::Task<void> serve_connection(std::shared_ptr<blobs::Provider> provider, p2p::Connection conn,
                                              std::uint64_t id, Downloads downloads) {
    for (unsigned n = 0;; ++n) {
      auto accepting = conn.accept_bi();
      auto accepted = co_await std::move(accepting);
      if (!accepted) co_return;
      blobs::QuicStream stream(std::move(*accepted));
      if (downloads == Downloads::Stalled && n > 0) {
        auto waiting = conn.closed();
        co_await std::move(waiting);
        co_return;
      }
      if (downloads == Downloads::Hangup && n > 0) {
        conn.close(0, "shutting down");
        co_return;
      }
      if (downloads == Downloads::Corrupted && n > 0) {
        CorruptingStream bad{std::move(stream)};
        auto serving = blobs::serve_stream(*provider, id, bad);
        auto served = co_await std::move(serving);
        if (!served) {
          bad.inner.reset(1);
          continue;
        }
        auto draining = drain(bad.inner);
        co_await std::move(draining);
        bad.inner.mark_done();
      } else {
        auto serving = blobs::serve_stream(*provider, id, stream);
        auto served = co_await std::move(serving);
        if (!served) {
          stream.reset(1);
          continue;
        }
        auto draining = drain(stream);
        co_await std::move(draining);
        stream.mark_done();
      }
    }
  }

  static runtime::Task<void> accept_loop(p2p::Endpoint endpoint, std::shared_ptr<blobs::Provider> provider,
                                         Downloads downloads) {
    for (std::uint64_t id = 1;; ++id) {
      auto accepting = endpoint.accept();
      auto conn = co_await std::move(accepting);
      if (!conn) co_return;
      runtime::spawn(serve_connection(provider, std::move(*conn), id, downloads));
    }
  }

  Downloads downloads_ = Downloads::Served;
  std::shared_ptr<blobs::Store> store_;
  std::vector<blobs::TempTag> tags_;
  blobs::Hash hash_;
  std::shared_ptr<blobs::Provider> provider_;
  p2p::Endpoint endpoint_;
  runtime::JoinHandle<void> loop_;
};

}  // namespace qf::testing
