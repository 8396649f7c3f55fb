// The blob protocol over async streams: a provider task serving requests and
// a getter fetching sizes and downloading, over an in-memory stream pair.
#include <gtest/gtest.h>

#include <algorithm>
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
  // The chunk last received, with pos counting the bytes of it already handed out. Both start
  // empty, so pos equals the size and the first read waits on the channel.
  std::vector<std::uint8_t> pending;
  std::size_t pos = 0;

  // Hands out bytes from one chunk at a time, so a read may be short: a 10-byte chunk read through
  // a 4-byte buffer gives 4, 4 and then 2.
  Task<qf::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    if (pos == pending.size()) {
      auto next = co_await in.recv();
      // Once the peer has closed its sender and the queue is drained there is no next chunk, and
      // zero bytes tells the caller the stream has ended.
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
    // An empty chunk must not enter the channel: the peer's read would return 0 for it, which
    // means end of stream.
    if (bytes.empty()) co_return qf::Result<void>{};
    const bool sent = co_await out.send(std::move(bytes));  // not in the condition: see transfer.hpp
    if (!sent) co_return qf::Error("stream closed by peer");
    co_return qf::Result<void>{};
  }
  Task<qf::Result<void>> finish() {
    // Closes this direction only; `in` is a separate channel, so a reply can still be read after
    // the request is finished.
    out.close();
    co_return qf::Result<void>{};
  }
};

// Two channels joined crosswise: what one end writes to its `out` arrives at the other end's `in`.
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
  // The first blob fits in one group; the second has five full groups and a sixth of 9 bytes.
  const auto a = pattern(20, 1), b = pattern(5 * kGroupSize + 9, 2);
  auto ta = sender_->add_bytes(a, BlobFormat::Raw);
  auto tb = sender_->add_bytes(b, BlobFormat::Raw);
  std::vector<std::uint8_t> seq;
  // The content of a hash sequence is its children's hashes back to back, so the order here is the
  // order in which sizes are expected below.
  for (auto* t : {&*ta, &*tb}) seq.insert(seq.end(), t->hash().bytes.begin(), t->hash().bytes.end());
  auto root = sender_->add_bytes(seq, BlobFormat::HashSeq);
  Provider provider(sender_, {}, ProviderEventMask{});

  auto [c1, s1] = stream_pair();
  // Serving has to run on the executor while block_on drives the client, since each side waits for
  // bytes from the other.
  auto served = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s1));
  auto sizes = rt_.block_on(fetch_sizes(c1, receiver_, root->hash(), MAX_HASH_SEQ_SIZE));
  ASSERT_TRUE(sizes.ok()) << sizes.error().detailed();
  EXPECT_EQ(sizes->hash_seq, (std::vector<Hash>{ta->hash(), tb->hash()}));
  EXPECT_EQ(sizes->sizes, (std::vector<std::uint64_t>{a.size(), b.size()}));
  EXPECT_TRUE(rt_.block_on(served.join())->ok());

  const HashAndFormat content{root->hash(), BlobFormat::HashSeq};
  // The request is built from what the receiver holds after the size fetch, so data that already
  // arrived is not asked for again.
  const auto request = GetRequest::missing(content, *receiver_->local_info(content));
  auto [c2, s2] = stream_pair();
  auto served2 = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s2));
  std::vector<DownloadItem> items;
  rt_.block_on(download(c2, receiver_, request, [&](DownloadItem item) { items.push_back(std::move(item)); }));
  EXPECT_TRUE(rt_.block_on(served2.join())->ok());

  ASSERT_GE(items.size(), 2U);
  std::uint64_t last = 0;
  // All items but the last must be progress: std::get throws on any other alternative. With `last`
  // starting at 0, the first offset must already be above zero and each later one must rise.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& p = std::get<DownloadProgress>(items[i]);
    EXPECT_GT(p.offset, last);
    last = p.offset;
  }
  EXPECT_EQ(last, 5 * kGroupSize);  // the last group came with the size fetch
  const auto& done = std::get<DownloadDone>(items.back());
  // Counts this download alone: neither the 20-byte blob nor the 9-byte tail of the large one is
  // written a second time.
  EXPECT_EQ(done.stats.bytes_written, 5 * kGroupSize);
  EXPECT_TRUE(receiver_->local_info(content)->complete);
  EXPECT_EQ(*receiver_->get_bytes(tb->hash()), b);
}

TEST_F(TransferTest, OversizedRequestIsRefusedBeforeItsBodyIsRead) {
  Provider provider(sender_, {}, ProviderEventMask{});
  auto [c, s] = stream_pair();
  auto served = qf::runtime::spawn(rt_.executor(), serve_stream(provider, 1, s));
  auto reply = rt_.block_on([](MemStream& client) -> Task<std::vector<std::uint8_t>> {
    // The client sends these five bytes, then neither a body nor an end of stream. A server that
    // waited for the body would never reply, and the test would hang.
    std::uint8_t header[] = {0, 0xff, 0xff, 0xff, 0xff};  // not const: see serve_stream
    (void)co_await client.write_all(header);
    // There is room for more than the single status byte expected, so surplus reply bytes would
    // show up in the comparison instead of going unread.
    std::vector<std::uint8_t> got(4);
    auto n = co_await read_fully(client, got);
    // A failed read becomes an empty reply, which then fails the comparison with the status byte.
    got.resize(n ? *n : 0);
    co_return got;
  }(c));
  EXPECT_EQ(reply, std::vector<std::uint8_t>{static_cast<std::uint8_t>(ResponseStatus::BadRequest)});
  // Refusing a request counts as having served the stream properly, so the task still ends without
  // an error.
  EXPECT_TRUE(rt_.block_on(served.join())->ok());
}

namespace {

// A provider's side of a stream that keeps what it is given and fails the
// write that would take it past `fail_after` bytes. With `Buffers` it takes
// whole buffers, the way QuicStream does.
template <bool Buffers>
struct RecordingStream {
  std::size_t fail_after = SIZE_MAX;
  std::vector<std::uint8_t> bytes;
  bool finished = false;
  std::vector<std::size_t> writes;  // the bytes of each write

  Task<qf::Result<void>> write_all(std::span<const std::uint8_t> data) {
    // Checked before anything is stored, so a refused write leaves no partial bytes. The limit is
    // inclusive: with 8 bytes held and a limit of 10, a write of 2 passes and one of 3 fails.
    if (bytes.size() + data.size() > fail_after) co_return qf::Error("stream stopped by peer");
    writes.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return qf::Result<void>{};
  }
  static std::vector<std::uint8_t> take_buffer()
    requires Buffers
  {
    std::vector<std::uint8_t> b;
    // The buffer is handed out empty with only its capacity set, so its size counts just what the
    // sender appends.
    b.reserve(64 * 1024);
    return b;
  }
  Task<qf::Result<void>> write_buffers(std::deque<std::vector<std::uint8_t>> buffers)
    requires Buffers
  {
    std::size_t n = 0;
    // All the buffers of a call count as one write: they are accepted or refused together and
    // leave a single entry in `writes`.
    for (const auto& b : buffers) n += b.size();
    if (bytes.size() + n > fail_after) co_return qf::Error("stream stopped by peer");
    writes.push_back(n);
    for (const auto& b : buffers) bytes.insert(bytes.end(), b.begin(), b.end());
    co_return qf::Result<void>{};
  }
  Task<qf::Result<void>> finish() {
    finished = true;
    co_return qf::Result<void>{};
  }
};

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> writes;
  bool ok = false;
  std::vector<TransferUpdate> updates;
};

// Sends one whole blob into a recording stream and returns what the stream took, the size of each
// write, the outcome and the updates reported on the way.
template <bool Buffers>
Sent send_blob(qf::runtime::Runtime& rt, std::shared_ptr<Store> store, const Hash& hash, std::size_t fail_after) {
  auto updates = std::make_shared<UpdateStream>();
  RecordingStream<Buffers> stream{fail_after, {}, false};
  Sent sent;
  {
    // The inner scope destroys the response before the updates are drained, so anything it reports
    // as it ends is already queued. The local `updates` pointer keeps the queue alive past that
    // point.
    RequestHandling handling;
    handling.response.emplace(store, GetRequest::blob(hash), updates);
    sent.ok = rt.block_on(send_handling(stream, handling)).ok();
  }
  sent.bytes = std::move(stream.bytes);
  sent.writes = std::move(stream.writes);
  while (auto u = updates->pop()) sent.updates.push_back(std::move(*u));
  return sent;
}

}  // namespace

// Completion is reported only once the last byte was written: a response
// whose last write fails ends aborted, whichever way the stream takes bytes.
TEST_F(TransferTest, ResponseCompletesOnlyAfterItsLastWrite) {
  // Long enough for the writes to grow to full batches, with an odd remainder left for the last
  // one.
  const auto data = pattern(2 * kSendBatch + 5 * kGroupSize + 3, 9);
  auto tag = sender_->add_bytes(data, BlobFormat::Raw);
  const auto whole = send_blob<false>(rt_, sender_, tag->hash(), SIZE_MAX);
  ASSERT_TRUE(whole.ok);
  ASSERT_FALSE(whole.updates.empty());
  EXPECT_TRUE(std::holds_alternative<UpdateCompleted>(whole.updates.back()));
  EXPECT_EQ(std::get<UpdateCompleted>(whole.updates.back()).stats.bytes_sent, data.size());

  const auto buffered = send_blob<true>(rt_, sender_, tag->hash(), SIZE_MAX);
  ASSERT_TRUE(buffered.ok);
  // The two ways of writing may split the response differently, but the bytes on the stream have
  // to be identical.
  EXPECT_EQ(buffered.bytes, whole.bytes);
  EXPECT_TRUE(std::holds_alternative<UpdateCompleted>(buffered.updates.back()));

  // The first bytes go out in a small write, not after a whole batch was
  // gathered; the writes then grow to full batches.
  for (const auto* sent : {&whole, &buffered}) {
    ASSERT_GE(sent->writes.size(), 3u);
    // The first write may overshoot its target by one 64 KiB buffer, the capacity take_buffer
    // reserves, plus one group.
    EXPECT_LE(sent->writes.front(), kFirstSendBatch + 64 * 1024 + kGroupSize);
    EXPECT_GE(*std::max_element(sent->writes.begin(), sent->writes.end()), kSendBatch);
    // The last write is left out because it carries whatever remains and may be smaller than the
    // one before it.
    for (std::size_t i = 1; i + 1 < sent->writes.size(); ++i) EXPECT_GE(sent->writes[i], sent->writes[i - 1]);
  }

  for (const bool buffers : {false, true}) {
    SCOPED_TRACE(buffers ? "buffers" : "spans");
    // One byte short of the full response: every earlier write still fits and only the last is
    // refused, which is the moment completion could be reported too early.
    const std::size_t fail_after = whole.bytes.size() - 1;
    const auto cut = buffers ? send_blob<true>(rt_, sender_, tag->hash(), fail_after)
                             : send_blob<false>(rt_, sender_, tag->hash(), fail_after);
    EXPECT_FALSE(cut.ok);
    ASSERT_FALSE(cut.updates.empty());
    EXPECT_TRUE(std::holds_alternative<UpdateAborted>(cut.updates.back()));
    // Looks at every update, since a completion reported before the abort would be as wrong as one
    // at the end.
    for (const auto& u : cut.updates) EXPECT_FALSE(std::holds_alternative<UpdateCompleted>(u));
  }
}
