// The blob protocol end to end over an in-memory pipe: request codec, provider
// events and update streams, size fetch, verified download, tampering,
// truncation and resume.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/blobs/protocol.hpp"
#include "support/blob_stores.hpp"

using namespace qf::blobs;
using qf::blobs::test::pattern;
namespace fs = std::filesystem;

namespace {

// What a provider stream carried: its bytes, and whether it was reset.
struct Served {
  std::vector<std::uint8_t> bytes;
  bool reset = false;
};

Served serve(Provider& provider, const std::vector<std::uint8_t>& request, std::uint64_t conn = 1) {
  Served s;
  auto header = decode_request_header(std::span(request).first(kRequestHeaderSize));
  if (!header) {
    s.reset = true;
    return s;
  }
  auto handling = provider.on_request(conn, *header, std::span(request).subspan(kRequestHeaderSize));
  s.bytes = handling.reply;
  if (!handling.response) return s;
  for (;;) {
    auto more = handling.response->next(s.bytes);
    if (!more) {
      s.reset = true;
      return s;
    }
    if (!*more) {
      handling.response->complete();
      return s;
    }
  }
}

// Feeds a response to a decoder the way a stream reader would.
qf::Result<void, DownloadError> fetch(GetDecoder& d, const Served& s, std::size_t limit = SIZE_MAX) {
  const std::size_t end = std::min(limit, s.bytes.size());
  std::size_t pos = 0;
  while (std::size_t want = d.wanted()) {
    if (end - pos < want) {
      return d.ended_early(s.reset ? std::optional<qf::Error>(qf::Error("stream reset by peer")) : std::nullopt);
    }
    auto r = d.consume(std::span(s.bytes).subspan(pos, want));
    if (!r) return r;
    pos += want;
  }
  return {};
}

// Feeds a response as the stream readers do: whole pieces in runs over reads
// of `read` bytes, a piece split between two reads joined first. The offsets
// reported are added to `offsets`.
qf::Result<void, DownloadError> fetch_runs(GetDecoder& d, const Served& s, std::size_t read,
                                           std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint8_t> carry;
  for (std::size_t at = 0; d.wanted() > 0; at += read) {
    if (at >= s.bytes.size()) return d.ended_early();
    // A copy of its own, as each read lands in a buffer used again later.
    const std::vector<std::uint8_t> got(s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        s.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + read, s.bytes.size())));
    std::span<const std::uint8_t> chunk(got);
    auto r = d.consume_chunk(chunk, carry, offsets);
    if (!r) return r;
  }
  return {};
}

struct Collection {
  std::vector<std::vector<std::uint8_t>> files;
  Hash root;
  std::vector<TempTag> tags;
};

// A collection as a share stores it: a names blob, then the files, in one hash sequence.
Collection make_collection(Store& store, std::vector<std::size_t> sizes) {
  Collection c;
  std::vector<std::uint8_t> names = {'C', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', 'n', 'V', '0', '.'};
  put_varint(names, sizes.size());
  std::vector<std::uint8_t> seq;
  auto names_tag = store.add_bytes(names, BlobFormat::Raw);
  seq.insert(seq.end(), names_tag->hash().bytes.begin(), names_tag->hash().bytes.end());
  c.tags.push_back(std::move(*names_tag));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    c.files.push_back(pattern(sizes[i], static_cast<std::uint32_t>(i + 100)));
    put_varint(names, 1);
    auto t = store.add_bytes(c.files.back(), BlobFormat::Raw);
    seq.insert(seq.end(), t->hash().bytes.begin(), t->hash().bytes.end());
    c.tags.push_back(std::move(*t));
  }
  auto root = store.add_bytes(seq, BlobFormat::HashSeq);
  c.root = root->hash();
  c.tags.push_back(std::move(*root));
  return c;
}

ProviderEventMask log_mask() {
  ProviderEventMask m;
  m.connected = ProviderEventMask::Connected::Notify;
  m.get = ProviderEventMask::Get::NotifyLog;
  return m;
}

class ProtocolTest : public qf::blobs::test::TwoStores {
 protected:
  ProtocolTest() : TwoStores("qf_proto_") {}
};

}  // namespace

TEST(BlobsRequest, RoundTripsAndRefusesHostileInput) {
  GetRequest r;
  r.hash = blake3_hash(pattern(5));
  r.hash_seq = true;
  r.root = RangeSpec::empty();
  RangeSet g;
  g.add(3, 9);
  g.add(12, 13);
  r.child_ranges = {{0, RangeSpec::all()}, {4, RangeSpec::of(g)}, {1000000, RangeSpec::last()}};
  for (const GetRequest& req : {r, GetRequest::blob(r.hash), GetRequest::sizes(r.hash), GetRequest::hash_seq_all(r.hash)}) {
    auto bytes = encode_request(req);
    auto header = decode_request_header(std::span(bytes).first(kRequestHeaderSize));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->kind, 0);
    EXPECT_EQ(header->body_size, bytes.size() - kRequestHeaderSize);
    auto back = decode_get_request(std::span(bytes).subspan(kRequestHeaderSize));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, req);
  }

  const std::uint8_t too_big[] = {0, 0xff, 0xff, 0xff, 0x7f};
  EXPECT_EQ(decode_request_header(too_big).error().message(), "request too large");

  const auto good = encode_request(r);
  const std::vector<std::uint8_t> body(good.begin() + kRequestHeaderSize, good.end());
  auto with = [&](std::size_t at, std::vector<std::uint8_t> replacement, std::size_t erase = 0) {
    auto b = body;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + erase));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    return b;
  };
  const std::vector<std::vector<std::uint8_t>> hostile = {
      std::vector<std::uint8_t>(body.begin(), body.begin() + 20),   // truncated hash
      std::vector<std::uint8_t>(body.begin(), body.end() - 1),      // truncated ranges
      with(body.size(), {0}),                                       // trailing byte
      with(32, {7}, 1),                                             // unknown flags
      with(33, {9}, 1),                                             // unknown range kind
      with(35, {0xff, 0xff, 0xff, 0x0f}, 1),                        // absurd count of child ranges
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_FALSE(decode_get_request(hostile[i]).ok()) << "case " << i;
  }
  // Child ranges make sense only for a hash sequence.
  GetRequest plain = GetRequest::blob(r.hash);
  plain.child_ranges = {{1, RangeSpec::all()}};
  auto pb = encode_request(plain);
  EXPECT_FALSE(decode_get_request(std::span(pb).subspan(kRequestHeaderSize)).ok());
}

TEST_F(ProtocolTest, SizeFetchThenDownloadOfWhatIsMissing) {
  auto c = make_collection(*sender_, {5, 0, 3 * kGroupSize + 11, 40000});
  Provider provider(sender_, {}, ProviderEventMask{});

  GetDecoder sizes(receiver_, GetRequest::sizes(c.root));
  auto r = fetch(sizes, serve(provider, encode_request(GetRequest::sizes(c.root))));
  ASSERT_TRUE(r.ok()) << r.error().detailed();
  ASSERT_EQ(sizes.children().size(), 5U);
  for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(sizes.child_size(i + 1), c.files[i].size());

  const HashAndFormat content{c.root, BlobFormat::HashSeq};
  auto info = receiver_->local_info(content);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->complete);
  EXPECT_EQ(info->children, 5U);
  // The small blobs came whole with their last group; the larger ones lack their first groups.
  ASSERT_EQ(info->children_missing.size(), 2U);

  const auto request = GetRequest::missing(content, *info);
  GetDecoder download(receiver_, request);
  const Served served = serve(provider, encode_request(request));
  ASSERT_TRUE(fetch(download, served).ok());
  EXPECT_TRUE(download.done());
  EXPECT_EQ(download.offset(), 3 * kGroupSize + 32768);  // only what the size fetch did not bring
  EXPECT_TRUE(receiver_->local_info(content)->complete);
  for (const auto& f : c.files) EXPECT_EQ(*receiver_->get_bytes(blake3_hash(f)), f);
}

TEST_F(ProtocolTest, OneGetRequestReportsItsUpdates) {
  auto c = make_collection(*sender_, {3 * 1024 * 1024 + 5, 100});
  std::vector<ProviderEvent> events;
  Provider provider(sender_, [&](ProviderEvent e) { events.push_back(std::move(e)); }, log_mask());
  provider.on_connection_opened(7, EndpointId{1});
  GetDecoder d(receiver_, GetRequest::hash_seq_all(c.root));
  ASSERT_TRUE(fetch(d, serve(provider, encode_request(GetRequest::hash_seq_all(c.root)), 7)).ok());
  provider.on_connection_closed(7);

  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(std::get<ConnectionOpened>(events[0]).connection_id, 7U);
  const auto& get = std::get<GetRequestReceived>(events[1]);
  EXPECT_EQ(get.connection_id, 7U);
  EXPECT_EQ(get.request_id, 0U);
  EXPECT_EQ(get.request, GetRequest::hash_seq_all(c.root));
  EXPECT_TRUE(std::holds_alternative<ConnectionClosed>(events[2]));

  std::vector<TransferUpdate> updates;
  while (auto u = get.updates->pop()) updates.push_back(*u);
  EXPECT_TRUE(get.updates->closed());
  // started(root) progress, started(names) progress, started(file) progress..., started(file) progress, completed
  std::vector<std::uint64_t> started;
  std::uint64_t last_offset = 0, blob_size = 0;
  for (const auto& u : updates) {
    if (auto* s = std::get_if<UpdateStarted>(&u)) {
      started.push_back(s->index);
      last_offset = 0;
      blob_size = s->size;
    } else if (auto* p = std::get_if<UpdateProgress>(&u)) {
      EXPECT_GT(p->end_offset, last_offset);
      EXPECT_LE(p->end_offset, blob_size);
      last_offset = p->end_offset;
    }
  }
  EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(last_offset, 100U);
  ASSERT_TRUE(std::holds_alternative<UpdateCompleted>(updates.back()));
  const auto& stats = std::get<UpdateCompleted>(updates.back()).stats;
  EXPECT_EQ(stats.blobs, 4U);
  EXPECT_EQ(stats.bytes_sent, d.offset());
  // The large file reported progress more than once, each a later offset.
  EXPECT_GT(updates.size(), 10U);
}

// Updates go out in batches: whatever one call put into the buffer has been
// reported by the time the call returns, before those bytes can be written.
TEST_F(ProtocolTest, UpdatesOfAPieceAreQueuedWhenItIsHandedOut) {
  auto c = make_collection(*sender_, {5, 0, 300, kGroupSize + 1});
  auto updates = std::make_shared<UpdateStream>();
  ProviderResponse response(sender_, GetRequest::hash_seq_all(c.root), updates);
  std::vector<std::uint8_t> out;
  auto more = response.next(out);
  ASSERT_TRUE(more.ok());
  std::vector<std::uint64_t> started;
  while (auto u = updates->try_pop()) {
    if (auto* s = std::get_if<UpdateStarted>(&*u)) started.push_back(s->index);
    EXPECT_FALSE(std::holds_alternative<UpdateCompleted>(*u));
  }
  EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(updates->closed());
  while (*more) more = response.next(out);
  response.complete();
  auto last = updates->try_pop();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<UpdateCompleted>(*last));
  EXPECT_TRUE(updates->closed());
}

// With acknowledgements followed, an update is reported once the getter
// acknowledged the bytes it reports: progress is what arrived, not what was
// queued. A completed response hands on what is still held; an aborted one
// reports nothing the getter did not acknowledge.
TEST_F(ProtocolTest, ProgressFollowsAcknowledgedBytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  const auto data = pattern(3 * MiB + 5, 9);
  auto tag = sender_->add_bytes(data, BlobFormat::Raw);
  ASSERT_TRUE(tag.ok());
  const Hash hash = tag->hash();
  enum class End { None, Complete, Abort };
  struct Case {
    const char* name;
    std::uint64_t stream_base;
    std::vector<std::uint64_t> acks;  // acknowledged stream bytes; UINT64_MAX: the whole response
    End end;
    std::string expected;
  };
  const std::string all = "S P1048576 P2097152 P3145728 P3145733";
  const std::vector<Case> cases = {
      {"nothing acknowledged: nothing reported", 0, {}, End::None, ""},
      {"half of it", 0, {MiB / 2, MiB + MiB / 2}, End::None, "S P1048576"},
      {"acknowledgements only grow", 0, {MiB * 5 / 2, MiB}, End::None, "S P1048576 P2097152"},
      {"all of it", 0, {UINT64_MAX}, End::None, all},
      {"completed after all of it", 0, {UINT64_MAX}, End::Complete, all + " C"},
      {"completed with updates still held (the getter closed before its last acknowledgement)", 0, {MiB},
       End::Complete, all + " C"},
      {"aborted: nothing beyond what was acknowledged", 0, {MiB + MiB / 2}, End::Abort, "S P1048576 A"},
      {"bytes before the response are not its own", MiB, {MiB, MiB + MiB / 2}, End::None, "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updates = std::make_shared<UpdateStream>();
    ProviderResponse response(sender_, GetRequest::blob(hash), updates);
    const auto acknowledged = response.acknowledgements(c.stream_base);
    std::vector<std::uint8_t> out;
    for (;;) {
      auto more = response.next(out);
      ASSERT_TRUE(more.ok());
      if (!*more) break;
    }
    for (std::uint64_t ack : c.acks) acknowledged(ack == UINT64_MAX ? c.stream_base + out.size() : ack);
    if (c.end == End::Complete) response.complete();
    if (c.end == End::Abort) response.abort();
    std::string got;
    while (auto u = updates->try_pop()) {
      if (!got.empty()) got += " ";
      if (std::holds_alternative<UpdateStarted>(*u)) got += "S";
      if (const auto* p = std::get_if<UpdateProgress>(&*u)) got += "P" + std::to_string(p->end_offset);
      if (std::holds_alternative<UpdateCompleted>(*u)) got += "C";
      if (std::holds_alternative<UpdateAborted>(*u)) got += "A";
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(updates->closed(), c.end != End::None);
  }
}

TEST_F(ProtocolTest, TamperedBytesAreRefusedAndNothingUnverifiedStays) {
  const auto data = pattern(6 * kGroupSize + 99, 3);
  auto tag = sender_->add_bytes(data, BlobFormat::Raw);
  Provider provider(sender_, {}, {});
  const Hash h = tag->hash();
  const Served good = serve(provider, encode_request(GetRequest::blob(h)));

  // Offsets into the response: status (1), size (8), root parent (64), left parent (64), ...
  const std::size_t offsets[] = {1 + 8 + 5, 1 + 8 + 64 + 3, good.bytes.size() - 10, 1 + 3};
  for (std::size_t at : offsets) {
    Served bad = good;
    bad.bytes[at] ^= 0x01;
    auto store = *Store::load(dir_ / ("t" + std::to_string(at)));
    GetDecoder d(store, GetRequest::blob(h));
    auto r = fetch(d, bad);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().kind, DownloadErrorKind::Decoding) << at;
    EXPECT_FALSE(store->get_bytes(h).ok());
    // Whatever the store kept verifies: finishing the download from an honest peer gives the content.
    auto info = store->local_info({h, BlobFormat::Raw});
    GetDecoder resume(store, GetRequest::missing({h, BlobFormat::Raw}, *info));
    ASSERT_TRUE(fetch(resume, serve(provider, encode_request(GetRequest::missing({h, BlobFormat::Raw}, *info)))).ok());
    EXPECT_EQ(*store->get_bytes(h), data) << at;
  }
}

// Children of one group are checked and kept as a whole: a tampered one is
// refused with nothing of it kept, and children already held are checked
// again but not written a second time.
TEST_F(ProtocolTest, OneGroupChildrenAreVerifiedAndKeptOnce) {
  auto c = make_collection(*sender_, {5, 4096, kGroupSize});
  Provider provider(sender_, {}, ProviderEventMask{});
  const Served good = serve(provider, encode_request(GetRequest::sizes(c.root)));

  Served bad = good;
  bad.bytes[bad.bytes.size() - 10] ^= 0x01;  // inside the last child
  GetDecoder refused(receiver_, GetRequest::sizes(c.root));
  auto r = fetch(refused, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DownloadErrorKind::Decoding);
  EXPECT_EQ(receiver_->entry_status(blake3_hash(c.files[2])).state, EntryState::Missing);
  EXPECT_EQ(*receiver_->get_bytes(blake3_hash(c.files[1])), c.files[1]);

  GetDecoder sizes(receiver_, GetRequest::sizes(c.root));
  ASSERT_TRUE(fetch(sizes, good).ok());
  for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(sizes.child_size(i + 1), c.files[i].size());
  EXPECT_EQ(sizes.stats().bytes_written, kGroupSize);  // only the child the refused answer did not keep
  EXPECT_TRUE(receiver_->local_info({c.root, BlobFormat::HashSeq})->complete);
  for (const auto& f : c.files) EXPECT_EQ(*receiver_->get_bytes(blake3_hash(f)), f);

  GetDecoder again(receiver_, GetRequest::sizes(c.root));
  ASSERT_TRUE(fetch(again, good).ok());
  EXPECT_EQ(again.stats().bytes_written, 0U);
  EXPECT_EQ(again.child_size(3), kGroupSize);
}

// Many children of one group fed in runs (reads that split pieces and hold
// hundreds of them): the same sizes, bytes and offsets as piece by piece; a
// tampered child stops the run with every child before it kept, none after
// it, and no offset reported past what was kept.
TEST_F(ProtocolTest, RunsOfSmallChildrenAreKeptAsPieceByPiece) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 600; ++i) sizes.push_back(1 + (i * 977) % kGroupSize);
  auto c = make_collection(*sender_, sizes);
  Provider provider(sender_, {}, ProviderEventMask{});
  const Served good = serve(provider, encode_request(GetRequest::sizes(c.root)));

  for (const std::size_t read : {std::size_t{1000}, std::size_t{64} << 10, good.bytes.size()}) {
    auto store = *Store::load(dir_ / ("runs" + std::to_string(read)));
    GetDecoder d(store, GetRequest::sizes(c.root));
    std::vector<std::uint64_t> offsets;
    auto r = fetch_runs(d, good, read, offsets);
    ASSERT_TRUE(r.ok()) << r.error().detailed();
    EXPECT_TRUE(d.done());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      ASSERT_EQ(d.child_size(i + 1), c.files[i].size()) << read;
      ASSERT_EQ(*store->get_bytes(blake3_hash(c.files[i])), c.files[i]) << read;
    }
    ASSERT_FALSE(offsets.empty());
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_EQ(offsets.back(), d.offset());
  }

  // The 400th file's bytes end this far into the response; one of them is
  // changed. A fault later in the same run (the 450th file's size header
  // made too large) does not hide it: the first fault in the response is
  // the one reported.
  std::size_t end = good.bytes.size(), header_450 = 0;
  for (std::size_t i = c.files.size(); i-- > 400;) {
    end -= 8 + c.files[i].size();
    if (i == 450) header_450 = end;
  }
  std::uint64_t kept_offset = 0;
  for (const bool later_fault : {false, true}) {
    Served bad = good;
    bad.bytes[end - 1] ^= 0x01;
    if (later_fault) bad.bytes[header_450 + 7] = 0xff;
    auto store = *Store::load(dir_ / ("tampered" + std::to_string(later_fault)));
    GetDecoder d(store, GetRequest::sizes(c.root));
    std::vector<std::uint64_t> offsets;
    auto r = fetch_runs(d, bad, 64 << 10, offsets);
    ASSERT_FALSE(r.ok()) << later_fault;
    EXPECT_EQ(r.error().kind, DownloadErrorKind::Decoding) << later_fault;
    EXPECT_EQ(r.error().cause.message(),
              fmt::format("group 0 of blob {} does not match its hash", blake3_hash(c.files[399]).to_hex()))
        << later_fault;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(store->entry_status(blake3_hash(c.files[i])).state, i < 399 ? EntryState::Complete : EntryState::Missing)
          << i << " " << later_fault;
    }
    ASSERT_FALSE(offsets.empty());
    EXPECT_LE(offsets.back(), d.offset());
    if (!later_fault) kept_offset = d.offset();
    EXPECT_EQ(d.offset(), kept_offset);  // the same, whatever came after the fault
  }
}

TEST_F(ProtocolTest, TruncatedTransferFailsAndResumesWithOnlyWhatWasMissing) {
  auto c = make_collection(*sender_, {10 * kGroupSize + 1, 7 * kGroupSize});
  Provider provider(sender_, {}, {});
  const HashAndFormat content{c.root, BlobFormat::HashSeq};
  const Served full = serve(provider, encode_request(GetRequest::hash_seq_all(c.root)));

  struct Case {
    std::size_t cut;
    DownloadErrorKind kind;
  };
  const Case cases[] = {{0, DownloadErrorKind::Connected},
                        {1 + 4, DownloadErrorKind::ReadingBlobHeader},
                        {full.bytes.size() / 2, DownloadErrorKind::Decoding}};
  for (const auto& k : cases) {
    GetDecoder d(receiver_, GetRequest::hash_seq_all(c.root));
    auto r = fetch(d, full, k.cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, k.kind) << k.cut;
  }
  // The connection dropped half way; the store is reopened as after a restart.
  receiver_.reset();
  receiver_ = *Store::load(dir_ / "recv");
  auto info = receiver_->local_info(content);
  ASSERT_TRUE(info.ok());
  ASSERT_FALSE(info->complete);
  ASSERT_TRUE(info->children.has_value());
  std::uint64_t held = 0;
  for (const auto& f : c.files) {
    const EntryStatus status = receiver_->entry_status(blake3_hash(f));
    for (const auto& g : status.verified.ranges()) {
      for (std::uint64_t i = g.start; i < g.end; ++i) held += group_len(f.size(), i);
    }
  }
  EXPECT_GT(held, 0U);

  const auto request = GetRequest::missing(content, *info);
  GetDecoder d(receiver_, request);
  const Served rest = serve(provider, encode_request(request));
  ASSERT_TRUE(fetch(d, rest).ok());
  EXPECT_LT(rest.bytes.size(), full.bytes.size() / 2 + 4 * kGroupSize);
  EXPECT_EQ(d.offset() + held, 17 * kGroupSize + 1);  // the names blob came whole before the cut
  for (const auto& f : c.files) EXPECT_EQ(*receiver_->get_bytes(blake3_hash(f)), f);
}

TEST_F(ProtocolTest, ChangedSourceFileAbortsTheRequest) {
  const auto data = pattern(8 * kGroupSize, 4);
  const auto file = dir_ / "shared.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  auto imported = sender_->import_file(file, ImportMode::TryReference, BlobFormat::Raw);
  ASSERT_TRUE(imported.ok());
  const Hash h = imported->tag.hash();

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto changed = data;
  changed[5 * kGroupSize + 1] ^= 0xff;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  std::vector<ProviderEvent> events;
  Provider provider(sender_, [&](ProviderEvent e) { events.push_back(std::move(e)); }, log_mask());
  const Served served = serve(provider, encode_request(GetRequest::blob(h)));
  EXPECT_TRUE(served.reset);
  // Only groups before the changed one went out.
  EXPECT_LT(served.bytes.size(), 5 * kGroupSize + 10 * kParentSize);
  const auto& updates = std::get<GetRequestReceived>(events.at(0)).updates;
  std::optional<TransferUpdate> last;
  while (auto u = updates->pop()) last = u;
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<UpdateAborted>(*last));

  GetDecoder d(receiver_, GetRequest::blob(h));
  auto r = fetch(d, served);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DownloadErrorKind::Decoding);
  EXPECT_EQ(r.error().cause.message(), "stream reset by peer");
  EXPECT_EQ(receiver_->entry_status(h).state, EntryState::Partial);
}

// Children of a long sequence are read ahead of their turn: what goes out is
// still every child in order, and a child that cannot be sent still ends the
// response right there.
TEST_F(ProtocolTest, LongSequencesGoOutInOrderWhateverIsReadAhead) {
  std::vector<std::size_t> sizes;
  const std::size_t cycle[] = {0, 5, kGroupSize, kGroupSize + 1, 5 * kGroupSize + 3};
  for (std::size_t i = 0; i < 150; ++i) sizes.push_back(cycle[i % 5]);
  auto c = make_collection(*sender_, sizes);
  Provider provider(sender_, {}, ProviderEventMask{});
  auto seq = sender_->get_bytes(c.root);
  ASSERT_TRUE(seq.ok());

  // Everything, then a few listed children far apart.
  {
    GetDecoder d(receiver_, GetRequest::hash_seq_all(c.root));
    ASSERT_TRUE(fetch(d, serve(provider, encode_request(GetRequest::hash_seq_all(c.root)))).ok());
    for (const auto& f : c.files) EXPECT_EQ(*receiver_->get_bytes(blake3_hash(f)), f);
  }
  GetRequest listed;
  listed.hash = c.root;
  listed.hash_seq = true;
  listed.root = RangeSpec::all();
  listed.child_ranges = {{4, RangeSpec::all()}, {98, RangeSpec::last()}, {150, RangeSpec::all()}};
  const Served some = serve(provider, encode_request(listed));
  ASSERT_FALSE(some.reset);
  GetDecoder listed_decoder(receiver_, listed);
  ASSERT_TRUE(fetch(listed_decoder, some).ok());
  EXPECT_TRUE(listed_decoder.done());
  EXPECT_EQ(listed_decoder.stats().bytes_read, some.bytes.size());
  EXPECT_EQ(listed_decoder.child_size(98), sizes[97]);

  // A child the sender lacks ends the response cleanly after the ones before it.
  auto gap = *seq;
  const Hash absent = blake3_hash(pattern(7, 999));
  std::copy(absent.bytes.begin(), absent.bytes.end(), gap.begin() + 120 * 32);
  auto gap_root = sender_->add_bytes(gap, BlobFormat::HashSeq);
  ASSERT_TRUE(gap_root.ok());
  const Served cut = serve(provider, encode_request(GetRequest::hash_seq_all(gap_root->hash())));
  EXPECT_FALSE(cut.reset);
  GetDecoder d(receiver_, GetRequest::hash_seq_all(gap_root->hash()));
  auto r = fetch(d, cut);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(d.children().size(), 151U);
  EXPECT_EQ(d.child_size(119), sizes[118]);
  EXPECT_FALSE(d.child_size(121).has_value());

  // A small referenced file that changed resets the stream at its turn.
  const auto small = pattern(300, 5);
  const auto file = dir_ / "small.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(small.data()), 300);
  auto imported = sender_->import_file(file, ImportMode::TryReference, BlobFormat::Raw);
  ASSERT_TRUE(imported.ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto changed_seq = *seq;
  std::copy(imported->tag.hash().bytes.begin(), imported->tag.hash().bytes.end(), changed_seq.begin() + 80 * 32);
  auto changed_root = sender_->add_bytes(changed_seq, BlobFormat::HashSeq);
  ASSERT_TRUE(changed_root.ok());
  auto changed = small;
  changed[7] ^= 0xff;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(changed.data()), 300);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const Served reset = serve(provider, encode_request(GetRequest::hash_seq_all(changed_root->hash())));
  EXPECT_TRUE(reset.reset);
  GetDecoder after(receiver_, GetRequest::hash_seq_all(changed_root->hash()));
  auto failed = fetch(after, reset);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(after.child_size(79), sizes[78]);
  EXPECT_FALSE(after.child_size(80).has_value());
}

// A sequence longer than several look-ahead windows, small children among
// larger ones that are opened only in their turn: the whole content and the
// sizes answer both bring every child, in order.
TEST_F(ProtocolTest, SequencesLongerThanTheLookAheadArriveWhole) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 1100; ++i) sizes.push_back(i % 97 == 3 ? 5 * kGroupSize + 3 : 16 + i % 7);
  auto c = make_collection(*sender_, sizes);
  Provider provider(sender_, {}, ProviderEventMask{});

  const GetRequest sizes_request = GetRequest::sizes_and_first(c.root);
  GetDecoder sized(receiver_, sizes_request);
  ASSERT_TRUE(fetch(sized, serve(provider, encode_request(sizes_request))).ok());
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(sized.child_size(i + 1), sizes[i]) << i;

  GetDecoder d(receiver_, GetRequest::hash_seq_all(c.root));
  ASSERT_TRUE(fetch(d, serve(provider, encode_request(GetRequest::hash_seq_all(c.root)))).ok());
  EXPECT_TRUE(d.done());
  for (const auto& f : c.files) ASSERT_EQ(*receiver_->get_bytes(blake3_hash(f)), f);
}

// The children are asked for by the hash sequence's own verified bytes: a
// tampered or cut sequence gives none, and a sequence fetched whole, after a
// cut or again when already held, gives its children and is kept complete.
TEST_F(ProtocolTest, HashSequenceOfManyGroupsIsUsedOnlyOnceVerified) {
  auto c = make_collection(*sender_, std::vector<std::size_t>(3000, 20));
  Provider provider(sender_, {}, ProviderEventMask{});
  const GetRequest request = GetRequest::sizes(c.root);
  const Served good = serve(provider, encode_request(request));
  const std::uint64_t seq_size = 3001 * 32;
  ASSERT_GT(group_count(seq_size), 2U);
  // Status (1), size (8), the sequence's parents and groups in tree order.
  const std::size_t seq_end = 1 + 8 + (group_count(seq_size) - 1) * kParentSize + seq_size;

  Served tampered = good;
  tampered.bytes[seq_end - 1] ^= 0x01;
  {
    GetDecoder bad(receiver_, request);
    auto r = fetch(bad, tampered);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DownloadErrorKind::Decoding);
    EXPECT_TRUE(bad.children().empty());
  }
  {
    GetDecoder cut(receiver_, request);
    ASSERT_FALSE(fetch(cut, good, seq_end - kGroupSize).ok());
    EXPECT_TRUE(cut.children().empty());
  }
  EXPECT_NE(receiver_->entry_status(c.root).state, EntryState::Complete);

  for (const char* pass : {"after the cut", "held already"}) {
    GetDecoder d(receiver_, request);
    auto r = fetch(d, good);
    ASSERT_TRUE(r.ok()) << pass << ": " << r.error().detailed();
    ASSERT_EQ(d.children().size(), 3001U) << pass;
    for (std::size_t i = 0; i < c.files.size(); ++i) ASSERT_EQ(d.children()[i + 1], blake3_hash(c.files[i])) << pass;
    EXPECT_EQ(d.child_size(3000), 20U) << pass;
    auto seq = receiver_->get_bytes(c.root);
    ASSERT_TRUE(seq.ok()) << pass;
    EXPECT_EQ(seq->size(), seq_size) << pass;
  }
}

TEST_F(ProtocolTest, SizeFetchCapsTheHashSequence) {
  auto empty = sender_->add_bytes({}, BlobFormat::Raw);
  // Exactly 32 MiB: a million children, all the empty blob.
  std::vector<std::uint8_t> seq(MAX_HASH_SEQ_SIZE);
  for (std::size_t i = 0; i < seq.size(); i += 32) std::copy(empty->hash().bytes.begin(), empty->hash().bytes.end(), seq.begin() + static_cast<std::ptrdiff_t>(i));
  auto at_cap = sender_->add_bytes(seq, BlobFormat::HashSeq);
  seq.push_back(0);
  auto over_cap = sender_->add_bytes(seq, BlobFormat::Raw);
  Provider provider(sender_, {}, {});

  GetDecoder ok(receiver_, GetRequest::sizes(at_cap->hash()));
  auto r = fetch(ok, serve(provider, encode_request(GetRequest::sizes(at_cap->hash()))));
  ASSERT_TRUE(r.ok()) << r.error().detailed();
  EXPECT_EQ(ok.children().size(), MAX_HASH_SEQ_SIZE / 32);
  EXPECT_EQ(ok.child_size(MAX_HASH_SEQ_SIZE / 32 - 1), 0U);

  GetDecoder too_big(receiver_, GetRequest::sizes(over_cap->hash()));
  r = fetch(too_big, serve(provider, encode_request(GetRequest::sizes(over_cap->hash()))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DownloadErrorKind::BadRequest);
  EXPECT_EQ(r.error().cause.message(), "size too large");
  EXPECT_EQ(r.error().display(), "bad request");
  EXPECT_EQ(receiver_->entry_status(over_cap->hash()).state, EntryState::Missing);
}

TEST_F(ProtocolTest, RefusedAndMalformedRequests) {
  Provider provider(sender_, {}, {});
  std::vector<std::uint8_t> push = {static_cast<std::uint8_t>(RequestKind::Push), 0, 0, 0, 0};
  std::vector<std::uint8_t> junk = {0, 3, 0, 0, 0, 1, 2, 3};
  for (const auto& req : {push, junk}) {
    GetDecoder d(receiver_, GetRequest::blob(Hash{}));
    auto r = fetch(d, serve(provider, req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DownloadErrorKind::BadRequest);
  }
  // A blob the provider lacks: the response just ends before its header.
  GetDecoder d(receiver_, GetRequest::blob(blake3_hash(pattern(3))));
  auto r = fetch(d, serve(provider, encode_request(GetRequest::blob(blake3_hash(pattern(3))))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DownloadErrorKind::ReadingBlobHeader);
}

TEST_F(ProtocolTest, ConcurrentGettersOfOneProvider) {
  auto c = make_collection(*sender_, {2 * 1024 * 1024 + 3, 70000, 1});
  std::atomic<std::uint64_t> requests{0};
  Provider provider(sender_, [&](ProviderEvent e) { if (std::holds_alternative<GetRequestReceived>(e)) ++requests; },
                    ProviderEventMask{ProviderEventMask::Connected::None, ProviderEventMask::Get::Notify});
  std::vector<std::thread> getters;
  std::atomic<int> complete{0};
  for (int i = 0; i < 6; ++i) {
    getters.emplace_back([&, i] {
      auto store = *Store::load(dir_ / ("getter" + std::to_string(i)));
      const HashAndFormat content{c.root, BlobFormat::HashSeq};
      GetDecoder sizes(store, GetRequest::sizes(c.root));
      if (!fetch(sizes, serve(provider, encode_request(GetRequest::sizes(c.root)), static_cast<std::uint64_t>(i))).ok()) return;
      const auto req = GetRequest::missing(content, *store->local_info(content));
      GetDecoder d(store, req);
      if (!fetch(d, serve(provider, encode_request(req), static_cast<std::uint64_t>(i))).ok()) return;
      bool same = store->local_info(content)->complete;
      for (const auto& f : c.files) same = same && *store->get_bytes(blake3_hash(f)) == f;
      if (same) ++complete;
    });
  }
  for (auto& t : getters) t.join();
  EXPECT_EQ(complete.load(), 6);
  EXPECT_EQ(requests.load(), 12U);
}
