// The blob protocol between two real endpoints on loopback: provider handler,
// size fetch and download, with the provider's events.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "support/blob_quic.hpp"

namespace qf::blobs::test {
namespace {

using namespace std::chrono_literals;

class BlobsQuic : public BlobQuicTest {};

// A wait of more than five seconds gives nullopt, so an event that never comes fails an assertion
// instead of hanging the test. The receiver is taken by value while callers pass the same rx
// repeatedly, so its copies must read from one queue.
runtime::Task<std::optional<ProviderEvent>> next_event(runtime::Receiver<ProviderEvent> rx) {
  auto receiving = rx.recv();
  auto r = co_await runtime::timeout(5s, std::move(receiving));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Popping consumes the stream, so keep the returned vector; the same updates cannot be read a
// second time.
std::vector<TransferUpdate> all_updates(UpdateStream& updates) {
  std::vector<TransferUpdate> out;
  while (auto u = updates.pop()) out.push_back(std::move(*u));
  return out;
}

// Looks at the last item only, so null means the download ended in another way, had no end item,
// or gave no items at all. The pointer leads into the vector, which must outlive it.
const DownloadDone* done_of(const std::vector<DownloadItem>& items) {
  return items.empty() ? nullptr : std::get_if<DownloadDone>(&items.back());
}
const DownloadFailed* failure_of(const std::vector<DownloadItem>& items) {
  return items.empty() ? nullptr : std::get_if<DownloadFailed>(&items.back());
}

// The 32 bytes are used as the hash itself rather than computed from content, so in practice no
// store holds a blob under it.
Hash random_hash() {
  std::vector<std::uint8_t> b = pattern(32, std::random_device{}());
  return Hash::from_bytes(b);
}

TEST_F(BlobsQuic, CollectionFetchedEndToEndWithEventsAsTheWatcherReadsThem) {
  // The events are read only after the transfers, so the channel must hold them until then; 32
  // slots are ample for the four expected.
  auto [tx, rx] = runtime::channel<ProviderEvent>(32);
  // The sizes cover a blob of many groups with a 5-byte excess over 3 MiB, one within a single
  // group, an empty one, and one a little over a single group.
  auto c = store_collection(*sender_, {pattern(3 * 1024 * 1024 + 5, 1), pattern(100, 2), {}, pattern(70000, 3)});
  start_provider(tx);
  { auto drop = std::move(tx); }  // the handler holds the only sender now
  auto conn = connect();

  const HashAndFormat content{c.root, BlobFormat::HashSeq};
  auto sizes = rt_.block_on(get_sizes(conn, receiver_, c.root));
  ASSERT_TRUE(sizes.ok()) << sizes.error().detailed();
  EXPECT_EQ(sizes->hash_seq, c.children);
  EXPECT_EQ(sizes->sizes, (std::vector<std::uint64_t>{3 * 1024 * 1024 + 5, 100, 0, 70000}));

  // Taken after the size fetch, so the store already knows the children and holds their last
  // groups. The request built from it leaves out what has arrived, and its list of missing
  // children is compared with the provider's updates further down.
  auto info = receiver_->local_info(content);
  ASSERT_TRUE(info.ok());
  ASSERT_FALSE(info->complete);
  auto items = rt_.block_on(drain(start_download(rt_.executor(), conn, receiver_, GetRequest::missing(content, *info))));
  ASSERT_NE(done_of(items), nullptr);
  std::uint64_t last = 0;
  // Stops before the last item, which is the end item checked above. Since last begins at 0, even
  // the first progress must report some bytes.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    auto* p = std::get_if<DownloadProgress>(&items[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->offset, last);
    last = p->offset;
  }
  // The two large blobs total 3,145,733 + 70,000 bytes, but their last groups came with the size
  // fetch, so only a lower bound of 3,145,728 is checked.
  EXPECT_GT(done_of(items)->stats.bytes_written, 3u * 1024 * 1024);
  EXPECT_TRUE(receiver_->local_info(content)->complete);
  for (std::size_t i = 0; i < c.children.size(); ++i) EXPECT_EQ(*receiver_->get_bytes(c.children[i]), c.contents[i]);

  conn.close(0, "done");
  // Opened, the size request, the content request, closed; nothing else.
  auto opened = rt_.block_on(next_event(rx));
  ASSERT_TRUE(opened && std::holds_alternative<ConnectionOpened>(*opened));
  EXPECT_EQ(std::get<ConnectionOpened>(*opened).peer, getters_.front().id().as_bytes());
  std::vector<GetRequestReceived> requests;
  for (int i = 0; i < 2; ++i) {
    auto e = rt_.block_on(next_event(rx));
    ASSERT_TRUE(e && std::holds_alternative<GetRequestReceived>(*e));
    // The event is copied because e ends with this pass, while the update stream it carries is
    // read after the loop.
    requests.push_back(std::get<GetRequestReceived>(*e));
    ASSERT_NE(requests.back().updates, nullptr);
    EXPECT_EQ(requests.back().connection_id, std::get<ConnectionOpened>(*opened).connection_id);
  }
  EXPECT_NE(requests[0].request_id, requests[1].request_id);
  // Requests are reported in the order they were made, which is why requests[1] can be taken as
  // the content request below.
  EXPECT_EQ(requests[0].request, GetRequest::sizes(c.root));
  auto closed = rt_.block_on(next_event(rx));
  ASSERT_TRUE(closed && std::holds_alternative<ConnectionClosed>(*closed));

  // The content request: every missing blob started in order, progress
  // rising within each blob, then completed.
  auto updates = all_updates(*requests[1].updates);
  ASSERT_FALSE(updates.empty());
  ASSERT_TRUE(std::holds_alternative<UpdateCompleted>(updates.back()));
  // State of the walk over the updates: current is the blob last started, end the highest offset
  // reported for it. Both change when the next blob starts.
  std::optional<UpdateStarted> current;
  std::uint64_t end = 0, started = 0, progress_updates = 0;
  // Runs when a following blob starts and once more after the loop, because no later start closes
  // off the last blob.
  auto check_blob_end = [&] {
    // Each missing blob ends with progress up to the end of what was asked
    // (the last group came with the size fetch already).
    if (current && current->size > 0) {
      EXPECT_GT(end, 0u) << "blob " << current->index;
      EXPECT_LE(end, current->size) << "blob " << current->index;
    }
  };
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
    if (auto* s = std::get_if<UpdateStarted>(&updates[i])) {
      check_blob_end();
      // A strictly larger index rules out both a wrong order and a blob started twice.
      if (current) {
        EXPECT_GT(s->index, current->index);
      }
      // Index 0 is the hash sequence itself, which the size fetch already brought, so children
      // count from 1: index 4 is c.children[3], the 70,000-byte blob.
      ASSERT_GE(s->index, 1u);
      EXPECT_EQ(s->hash, c.children[s->index - 1]);
      current = *s;
      // Offsets count from the start of each blob, so without this reset the first progress of the
      // smaller blob would be compared with the end of the 3 MiB one.
      end = 0;
      ++started;
    } else {
      auto& p = std::get<UpdateProgress>(updates[i]);
      ASSERT_TRUE(current) << "progress before any started";
      EXPECT_GT(p.end_offset, end);
      end = p.end_offset;
      ++progress_updates;
    }
  }
  check_blob_end();
  EXPECT_EQ(started, info->children_missing.size());
  // The 100-byte and the empty blob were whole after the size fetch, so the provider never starts
  // them here.
  EXPECT_EQ(started, 2u);  // the two blobs larger than one group
  EXPECT_GE(progress_updates, 4u);  // the 3 MiB blob reports on its way
  EXPECT_GE(std::get<UpdateCompleted>(updates.back()).stats.bytes_sent, 3u * 1024 * 1024);
}

// How a getter leaves a transfer half way: its connection closes, or it drops
// the download (its stream is reset and stopped) and keeps the connection.
enum class Interruption { ConnectionClosed, DownloadDropped };

// The parameter lets one test body run for both ways of breaking off.
class BlobsQuicInterrupted : public BlobQuicTest, public ::testing::WithParamInterface<Interruption> {};

// Collects items until progress reaches stop_at, then interrupts in the chosen way. The connection
// and store are taken by value, so the coroutine keeps its own handles while suspended. After a
// drop the last item is a progress; after a close the loop reads on to the end item.
runtime::Task<std::vector<DownloadItem>> download_until(p2p::Connection conn, std::shared_ptr<Store> store, Hash hash,
                                                        asio::any_io_executor ex, std::uint64_t stop_at,
                                                        Interruption how) {
  std::optional<Download> download(start_download(ex, conn, store, GetRequest::blob(hash)));
  std::vector<DownloadItem> items;
  for (;;) {
    auto receiving = download->next();
    auto item = co_await std::move(receiving);
    if (!item) break;
    items.push_back(std::move(*item));
    auto* p = std::get_if<DownloadProgress>(&items.back());
    if (p && p->offset >= stop_at) {
      if (how == Interruption::DownloadDropped) break;
      // There is no break here, so the loop goes on to receive the failure. Progress still
      // arriving at or past stop_at closes the connection again.
      conn.close(1, "dropped");
    }
  }
  // Awaited in both cases before returning, so that callers can read from the store what the
  // partial download saved.
  auto stopping = download->stop();
  co_await std::move(stopping);
  co_return items;
}

TEST_P(BlobsQuicInterrupted, ResumeFetchesOnlyWhatWasMissingAndTheProviderSawAnAbort) {
  auto [tx, rx] = runtime::channel<ProviderEvent>(32);
  constexpr std::uint64_t kSize = 32ULL * 1024 * 1024;
  auto tag = sender_->add_bytes(pattern(kSize, 7), BlobFormat::Raw);
  const Hash hash = tag->hash();
  start_provider(tx);
  { auto drop = std::move(tx); }

  auto conn = connect();
  // Stopping at 4 of 32 MiB leaves a wide margin, since items already on their way may carry the
  // download past the mark before it stops.
  auto first = rt_.block_on(download_until(conn, receiver_, hash, rt_.executor(), 4 * 1024 * 1024, GetParam()));
  ASSERT_EQ(done_of(first), nullptr) << "the whole blob arrived before the interruption";
  // Only a closed connection yields a failure item; a dropped download is left before any end item
  // is read.
  if (GetParam() == Interruption::ConnectionClosed) {
    ASSERT_NE(failure_of(first), nullptr);
  }

  // What the first download verified was saved when it stopped.
  const EntryStatus partial = receiver_->entry_status(hash);
  ASSERT_EQ(partial.state, EntryState::Partial);
  // Counts whole groups, so the figure is exact only while no shorter last group is among those
  // verified.
  const std::uint64_t held = partial.verified.count() * kGroupSize;
  EXPECT_GE(held, 4u * 1024 * 1024);
  EXPECT_LT(held, kSize);

  // A dropped download ends only its own stream, so the same connection must still serve the
  // second request. A closed one has to be replaced.
  auto again = GetParam() == Interruption::ConnectionClosed ? connect() : conn;
  auto info = receiver_->local_info({hash, BlobFormat::Raw});
  ASSERT_TRUE(info.ok());
  auto second = rt_.block_on(
      drain(start_download(rt_.executor(), again, receiver_, GetRequest::missing({hash, BlobFormat::Raw}, *info))));
  ASSERT_NE(done_of(second), nullptr);
  // Nothing already held is written again: with 5 MiB held, the second download writes exactly 27
  // MiB.
  EXPECT_EQ(done_of(second)->stats.bytes_written, kSize - held);
  EXPECT_EQ(*receiver_->get_bytes(hash), pattern(kSize, 7));

  again.close(0, "done");
  std::vector<GetRequestReceived> requests;
  // Skips events of other kinds, such as connections opening and closing, whose number differs
  // between the two ways. A timeout ends the test through the assertion.
  while (requests.size() < 2) {
    auto e = rt_.block_on(next_event(rx));
    ASSERT_TRUE(e);
    if (auto* g = std::get_if<GetRequestReceived>(&*e)) requests.push_back(*g);
  }
  auto aborted = all_updates(*requests[0].updates);
  ASSERT_FALSE(aborted.empty());
  EXPECT_TRUE(std::holds_alternative<UpdateAborted>(aborted.back()));
  EXPECT_TRUE(std::holds_alternative<UpdateCompleted>(all_updates(*requests[1].updates).back()));
}

// A resumed download asks for what the store recorded missing; recorded
// groups whose bytes were damaged meanwhile (a torn or changed file) are
// found by the writer and fetched in a request of their own, within the
// same download, and the blob ends whole and right.
TEST_F(BlobsQuic, ResumeFetchesRecordedGroupsThatNoLongerMatch) {
  auto [tx, rx] = runtime::channel<ProviderEvent>(32);
  constexpr std::uint64_t kSize = 32ULL * 1024 * 1024;
  // Kept for two uses: working out the damaged byte and comparing the final blob.
  const auto content = pattern(kSize, 9);
  auto tag = sender_->add_bytes(content, BlobFormat::Raw);
  const Hash hash = tag->hash();
  start_provider(tx);
  { auto drop = std::move(tx); }

  auto conn = connect();
  // The download is dropped rather than the connection closed, so conn carries all the requests of
  // this test.
  auto first =
      rt_.block_on(download_until(conn, receiver_, hash, rt_.executor(), 8 * 1024 * 1024, Interruption::DownloadDropped));
  ASSERT_EQ(done_of(first), nullptr) << "the whole blob arrived before the interruption";
  const EntryStatus partial = receiver_->entry_status(hash);
  ASSERT_EQ(partial.state, EntryState::Partial);
  // Groups 0 to 2 must be on record; otherwise the byte changed below could lie in a group that
  // the resume fetches anyway.
  ASSERT_TRUE(partial.verified.contains(0, 3));
  const std::uint64_t held = partial.verified.count() * kGroupSize;

  // One byte of the third group changes on disk; the record still claims it.
  {
    const auto data = receiver_->dir() / "data" / (hash.to_hex() + ".data");
    // Opening for both reading and writing keeps the existing content instead of truncating it.
    // The stream closes at the end of the block, so the change is written out before the download
    // resumes.
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(2 * kGroupSize + 7));
    // Flipping one bit guarantees a byte that differs from the right one, whatever the pattern
    // holds there.
    f.put(static_cast<char>(content[2 * kGroupSize + 7] ^ 0x40));
  }
  auto info = receiver_->local_info({hash, BlobFormat::Raw});
  ASSERT_TRUE(info.ok());
  // The missing ranges are still the plain complement of the record, so the first request cannot
  // include the damaged group.
  ASSERT_EQ(info->root_missing, RangeSpec::of(partial.verified.complement(group_count(kSize))));
  auto second = rt_.block_on(
      drain(start_download(rt_.executor(), conn, receiver_, GetRequest::missing({hash, BlobFormat::Raw}, *info))));
  ASSERT_NE(done_of(second), nullptr) << (failure_of(second) ? failure_of(second)->error.display() : "no end");
  // The damaged group counts as held but is written once more: with 9 MiB held, that makes 23 MiB
  // plus one group.
  EXPECT_EQ(done_of(second)->stats.bytes_written, kSize - held + kGroupSize);
  EXPECT_EQ(receiver_->entry_status(hash).state, EntryState::Complete);
  EXPECT_EQ(*receiver_->get_bytes(hash), content);
  // The progress went on counting through the second request.
  std::uint64_t last = 0;
  for (const auto& item : second) {
    if (const auto* p = std::get_if<DownloadProgress>(&item)) {
      EXPECT_GE(p->offset, last);
      last = p->offset;
    }
  }
  // The last offset equals the bytes written, so offsets count what this download fetched over
  // both requests, not a position in the blob.
  EXPECT_EQ(last, kSize - held + kGroupSize);

  conn.close(0, "done");
  std::vector<GetRequest> requests;
  // Three requests are expected: the dropped download, the resume, and the one for the damaged
  // group.
  while (requests.size() < 3) {
    auto e = rt_.block_on(next_event(rx));
    ASSERT_TRUE(e);
    if (auto* g = std::get_if<GetRequestReceived>(&*e)) requests.push_back(g->request);
  }
  // The range end is exclusive, so this is group 2 alone, the third group, where the byte was
  // changed.
  EXPECT_EQ(requests[2].root, RangeSpec::of(RangeSet::single(2, 3)));
}

INSTANTIATE_TEST_SUITE_P(Ways, BlobsQuicInterrupted,
                         ::testing::Values(Interruption::ConnectionClosed, Interruption::DownloadDropped));

TEST_F(BlobsQuic, ConcurrentGettersOfOneProvider) {
  auto c = store_collection(*sender_, {pattern(2 * 1024 * 1024, 11), pattern(300000, 12), pattern(1, 13)});
  start_provider();
  constexpr int kGetters = 4;
  std::vector<std::shared_ptr<Store>> stores;
  std::vector<runtime::JoinHandle<std::vector<DownloadItem>>> runs;
  for (int i = 0; i < kGetters; ++i) {
    // Each getter has its own store directory, so none can find blobs that another has fetched.
    stores.push_back(*Store::load(dir_ / ("getter" + std::to_string(i))));
    auto request = GetRequest::hash_seq_all(c.root);
    // Every getter gets its own connection, and all runs are spawned before the first join, so
    // they can overlap.
    runs.push_back(runtime::spawn(rt_.executor(), drain(start_download(rt_.executor(), connect(), stores.back(), request))));
  }
  for (int i = 0; i < kGetters; ++i) {
    auto items = rt_.block_on(runs[i].join());
    ASSERT_TRUE(items.ok());
    ASSERT_NE(done_of(*items), nullptr) << "getter " << i;
    for (std::size_t k = 0; k < c.children.size(); ++k) EXPECT_EQ(*stores[i]->get_bytes(c.children[k]), c.contents[k]);
  }
}

TEST_F(BlobsQuic, SizeFetchAcceptsExactly32MiBOfHashSequence) {
  // 1,048,576 entries naming one small blob: exactly MAX_HASH_SEQ_SIZE bytes.
  auto child = sender_->add_bytes(pattern(10, 21), BlobFormat::Raw);
  std::vector<std::uint8_t> seq;
  seq.reserve(MAX_HASH_SEQ_SIZE);
  while (seq.size() < MAX_HASH_SEQ_SIZE) seq.insert(seq.end(), child->hash().bytes.begin(), child->hash().bytes.end());
  auto exact = sender_->add_bytes(seq, BlobFormat::HashSeq);
  // One byte more gives 33,554,433 bytes, just past the limit. The length is also no longer a
  // multiple of 32, yet the error expected below is the one about size.
  seq.push_back(0);
  auto over = sender_->add_bytes(seq, BlobFormat::Raw);
  start_provider();
  auto conn = connect();

  auto ok = rt_.block_on(get_sizes(conn, receiver_, exact->hash()));
  ASSERT_TRUE(ok.ok()) << ok.error().detailed();
  // One size comes back per entry, 33,554,432 / 32 = 1,048,576 of them, though all name the same
  // child; repeats are not merged.
  EXPECT_EQ(ok->sizes.size(), MAX_HASH_SEQ_SIZE / 32);
  EXPECT_EQ(ok->sizes.back(), 10u);

  auto too_large = rt_.block_on(get_sizes(conn, receiver_, over->hash()));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, DownloadErrorKind::BadRequest);
  // The cause carries the specific reason, while display() gives only the general kind.
  EXPECT_EQ(too_large.error().cause.message(), "size too large");
  EXPECT_EQ(too_large.error().display(), "bad request");
}

TEST_F(BlobsQuic, FailuresMapToTheirKinds) {
  start_provider();
  auto conn = connect();
  const Hash unknown = random_hash();

  // A provider lacking the blob answers and ends: the header never comes.
  auto sizes = rt_.block_on(get_sizes(conn, receiver_, unknown));
  ASSERT_FALSE(sizes.ok());
  EXPECT_EQ(sizes.error().kind, DownloadErrorKind::ReadingBlobHeader);
  // Uses the connection on which the size fetch just failed: a missing blob ends the request, not
  // the connection.
  auto items = rt_.block_on(drain(start_download(rt_.executor(), conn, receiver_, GetRequest::blob(unknown))));
  ASSERT_NE(failure_of(items), nullptr);
  EXPECT_EQ(failure_of(items)->error.kind, DownloadErrorKind::ReadingBlobHeader) << failure_of(items)->error.detailed();
  // The failed attempts must not leave a partial entry behind for a blob of which nothing arrived.
  EXPECT_EQ(receiver_->entry_status(unknown).state, EntryState::Missing);

  // No stream can be opened on a closed connection.
  conn.close(0, "gone");
  // The same call with the same hash now fails at an earlier stage, so the kind tells a lost
  // connection from a blob the provider lacks.
  sizes = rt_.block_on(get_sizes(conn, receiver_, unknown));
  ASSERT_FALSE(sizes.ok());
  EXPECT_EQ(sizes.error().kind, DownloadErrorKind::InitialConnection);
  items = rt_.block_on(drain(start_download(rt_.executor(), conn, receiver_, GetRequest::blob(unknown))));
  ASSERT_NE(failure_of(items), nullptr);
  EXPECT_EQ(failure_of(items)->error.kind, DownloadErrorKind::InitialConnection);
}

}  // namespace
}  // namespace qf::blobs::test
