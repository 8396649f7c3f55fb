// The blob protocol over async streams: a provider task serving requests and
// a getter fetching sizes and downloading, over an in-memory stream pair.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/blobs/transfer.hpp"
#include "platform/runtime/sync.hpp"
#include "support/blob_stores.hpp"

using namespace qf::blobs;
using qf::blobs::test::pattern;
using qf::runtime::Task;
namespace fs = std::filesystem;

namespace {

// One end of an in-memory bidirectional stream.
struct MemStream {
  qf::runtime::Sender<std::vector<std::uint8_t>> out;
  qf::runtime::Receiver<std::vector<std::uint8_t>> in;
  std::vector<std::uint8_t> pending;
  std::size_t pos = 0;

  Task<qf::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    if (pos == pending.size()) {
      auto next = co_await in.recv();
      if (!next) co_return std::size_t{0};
      pending = std::move(*next);
      pos = 0;
    }
    const std::size_t n = std::min(buf.size(), pending.size() - pos);
    std::memcpy(buf.data(), pending.data() + pos, n);
    pos += n;
    co_return n;
  }
  // Copies the bytes at once, like a stream that queues what it is given.
  Task<qf::Result<void>> write_all(std::span<const std::uint8_t> data) {
    return send(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  Task<qf::Result<void>> send(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) co_return qf::Result<void>{};
    const bool sent = co_await out.send(std::move(bytes));  // not in the condition: see transfer.hpp
    if (!sent) co_return qf::Error("stream closed by peer");
    co_return qf::Result<void>{};
  }
  Task<qf::Result<void>> finish() {
    out.close();
    co_return qf::Result<void>{};
  }
};

std::pair<MemStream, MemStream> stream_pair() {
  auto [a_out, b_in] = qf::runtime::channel<std::vector<std::uint8_t>>(8);
  auto [b_out, a_in] = qf::runtime::channel<std::vector<std::uint8_t>>(8);
  return {MemStream{a_out, a_in, {}, 0}, MemStream{b_out, b_in, {}, 0}};
}

class TransferTest : public qf::blobs::test::TwoStores {
 protected:
  TransferTest() : TwoStores("qf_transfer_") {}
  qf::runtime::Runtime rt_{2, 2};
};

}  // namespace

TEST_F(TransferTest, SizeFetchThenDownloadOverStreams) {
  const auto a = pattern(20, 1), b = pattern(5 * kGroupSize + 9, 2);
  auto ta = sender_->add_bytes(a, BlobFormat::Raw);
  auto tb = sender_->add_bytes(b, BlobFormat::Raw);
  std::vector<std::uint8_t> seq;
  for (auto* t : {&*ta, &*tb}) seq.insert(seq.end(), t->hash().bytes.begin(), t->hash().bytes.end());
  auto root = sender_->add_bytes(seq, BlobFormat::HashSeq);
  Provider provider(sender_, {}, ProviderEventMask{});

  auto [c1, s1] = stream_pair();
  auto served = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s1));
  auto sizes = rt_.block_on(fetch_sizes(c1, receiver_, root->hash(), MAX_HASH_SEQ_SIZE));
  ASSERT_TRUE(sizes.ok()) << sizes.error().detailed();
  EXPECT_EQ(sizes->hash_seq, (std::vector<Hash>{ta->hash(), tb->hash()}));
  EXPECT_EQ(sizes->sizes, (std::vector<std::uint64_t>{a.size(), b.size()}));
  EXPECT_TRUE(rt_.block_on(served.join())->ok());

  const HashAndFormat content{root->hash(), BlobFormat::HashSeq};
  const auto request = GetRequest::missing(content, *receiver_->local_info(content));
  auto [c2, s2] = stream_pair();
  auto served2 = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s2));
  std::vector<DownloadItem> items;
  rt_.block_on(download(c2, receiver_, request, [&](DownloadItem item) { items.push_back(std::move(item)); }));
  EXPECT_TRUE(rt_.block_on(served2.join())->ok());

  ASSERT_GE(items.size(), 2U);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& p = std::get<DownloadProgress>(items[i]);
    EXPECT_GT(p.offset, last);
    last = p.offset;
  }
  EXPECT_EQ(last, 5 * kGroupSize);  // the last group came with the size fetch
  const auto& done = std::get<DownloadDone>(items.back());
  EXPECT_EQ(done.stats.bytes_written, 5 * kGroupSize);
  EXPECT_TRUE(receiver_->local_info(content)->complete);
  EXPECT_EQ(*receiver_->get_bytes(tb->hash()), b);
}

TEST_F(TransferTest, OversizedRequestIsRefusedBeforeItsBodyIsRead) {
  Provider provider(sender_, {}, ProviderEventMask{});
  auto [c, s] = stream_pair();
  auto served = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s));
  auto reply = rt_.block_on([](MemStream& client) -> Task<std::vector<std::uint8_t>> {
    std::uint8_t header[] = {0, 0xff, 0xff, 0xff, 0xff};  // not const: see serve_stream
    (void)co_await client.write_all(header);
    std::vector<std::uint8_t> got(4);
    auto n = co_await read_fully(client, got);
    got.resize(n ? *n : 0);
    co_return got;
  }(c));
  EXPECT_EQ(reply, std::vector<std::uint8_t>{static_cast<std::uint8_t>(ResponseStatus::BadRequest)});
  EXPECT_TRUE(rt_.block_on(served.join())->ok());
}
