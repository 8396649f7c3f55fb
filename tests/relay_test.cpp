// The relay protocol's codec, the relay server and the relay client, on
// loopback.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "platform/p2p/relay_client.hpp"
#include "platform/p2p/relay_proto.hpp"
#include "platform/p2p/relay_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/server.hpp"
#include "tests/support/dead_ports.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace qf::p2p;
using namespace qf::p2p::relay;
using namespace std::chrono_literals;
using qf::testing::eventually;
using Bytes = std::vector<std::uint8_t>;
using Taken = qf::runtime::ByteBuffer;  // what a frame queue's writer takes
// The queue's writer gets a ByteBuffer; copying it into a plain vector lets the checks compare it
// with the frames the encoders return.
Bytes bytes_of(const Taken& t) { return Bytes(t.begin(), t.end()); }
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Writes the type byte and then the length, most significant byte first; each cast keeps the low 8
// bits. header(7, 1025) gives {7, 0, 0, 4, 1}, since 1025 is 0x0401. The length is only announced,
// so a test can claim more payload than it sends.
Bytes header(std::uint8_t type, std::uint32_t length) {
  return {type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}
// `a` is taken by value, so a caller's own vector stays as it was and the result is a new one.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- codec -----------------------------------------------------------------

TEST(RelayProto, EveryMessageRoundTripsAndSurvivesByteWiseFeeding) {
  // The key is only needed for a valid id and a valid signature, as the decoder rejects an id in
  // the authentication message that is not a point.
  const auto key = EndpointSecretKey::generate();
  const auto challenge = make_challenge();
  // Besides one of each kind, the list holds the edges: both address families, an empty datagram,
  // one of the largest size, and a ping whose eight bytes all differ, so that a byte lost or
  // swapped on one side shows.
  const std::vector<Message> messages = {
      challenge,
      answer_challenge(challenge, key),
      AuthOk{},
      AuthFailed{"authentication failed"},
      ObservedAddr{udp::endpoint(asio::ip::make_address("203.0.113.7"), 40000)},
      ObservedAddr{udp::endpoint(asio::ip::make_address("2001:db8::1"), 1)},
      SendDatagram{key.public_key().as_bytes(), Bytes{1, 2, 3}},
      RecvDatagram{key.public_key().as_bytes(), Bytes(kMaxDatagramSize, 0xab)},
      SendDatagram{key.public_key().as_bytes(), {}},
      PeerGone{key.public_key().as_bytes()},
      Ping{0x0102030405060708},
      Pong{~0ull},
  };
  // The encodings follow each other with nothing between them, so only the length in each header
  // tells a decoder where the next message begins.
  Bytes stream;
  for (const auto& m : messages) stream = concat(stream, encode(m));

  // Two decoders see the same bytes: this one gets the full stream before it is first asked for a
  // message, the other is asked after each single byte.
  FrameDecoder whole;
  whole.feed(stream);
  FrameDecoder bytewise;
  std::vector<Message> from_bytewise;
  for (auto b : stream) {
    bytewise.feed(std::span<const std::uint8_t>(&b, 1));
    // One byte can complete one message at most, so a single next() per byte misses none. Most of
    // these calls succeed with an empty optional, which means that more bytes are needed and is
    // not an error.
    auto next = bytewise.next();
    ASSERT_TRUE(next.ok()) << next.error().message();
    if (*next) from_bytewise.push_back(std::move(**next));
  }
  for (const auto& expected : messages) {
    auto next = whole.next();
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(**next, expected);
  }
  // Both ways of feeding must give the same messages, and the decoder that was given everything
  // must have no byte left over once the last message is out.
  EXPECT_EQ(from_bytewise, messages);
  EXPECT_EQ(whole.buffered(), 0u);
}

TEST(RelayProto, HostileFramesAreRejectedWithoutAllocating) {
  const auto key = EndpointSecretKey::generate();
  Bytes bad_point(32, 0);
  bad_point[0] = 1;  // the identity point's encoding: small order, never a valid id
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The first four entries are bare headers, so they have to fail before any payload is there. The
  // others carry exactly the payload they announce, so the decoder cannot put its verdict off by
  // waiting: the fault lies in the content or in a length that does not suit the type, such as 31
  // bytes where a 32-byte id must fit.
  const std::vector<Case> cases = {
      {"type zero", header(0, 0)},
      {"type beyond the last", header(11, 0)},
      {"length 4 GiB", header(6, 0xffffffff)},
      {"length one over the limit", header(6, kMaxFramePayload + 1)},
      {"challenge short", concat(header(1, 32), Bytes(32, 1))},
      {"challenge from a future version", concat(header(1, 33), concat({2}, Bytes(32, 0)))},
      {"auth with a key that is not a point", concat(header(2, 96), concat(bad_point, Bytes(64, 0)))},
      {"auth ok with payload", concat(header(3, 1), {0})},
      {"reason with a line break", concat(header(4, 3), {'a', '\n', 'b'})},
      {"reason too long", concat(header(4, kMaxReasonSize + 1), Bytes(kMaxReasonSize + 1, 'a'))},
      {"address family 5", concat(header(5, 7), {5, 1, 2, 3, 4, 0, 1})},
      {"v4 address with v6 length", concat(header(5, 19), concat({4}, Bytes(18, 0)))},
      {"datagram without a full id", concat(header(6, 31), Bytes(31, 0))},
      {"peer gone with 33 bytes", concat(header(8, 33), Bytes(33, 0))},
      {"ping of 7 bytes", concat(header(9, 7), Bytes(7, 0))},
  };
  for (const auto& c : cases) {
    // A decoder that failed once stays failed, so each case needs a new one.
    FrameDecoder decoder;
    decoder.feed(c.bytes);
    auto next = decoder.next();
    EXPECT_FALSE(next.ok()) << c.name;
    // The stream stays failed: nothing after a bad frame is trusted.
    decoder.feed(encode(Ping{1}));
    // The ping fed after the bad frame is well formed, so it is the earlier failure that makes
    // this call fail too.
    EXPECT_FALSE(decoder.next().ok()) << c.name;
  }
  // A header that announces a huge frame fails on its 5 bytes alone, before
  // any payload arrives.
  FrameDecoder decoder(1024);
  // The decoder was built with a payload limit of 1024 bytes. Type 7 is a known type, so the
  // length of 1025, one over the limit, is what fails here.
  decoder.feed(header(7, 1025));
  EXPECT_FALSE(decoder.next().ok());

  // A truncated frame just waits for more.
  FrameDecoder waiting;
  // A ping is 5 header bytes and 8 of payload. With 12 of the 13 fed, next() must succeed and hold
  // no message, which callers tell apart from an error.
  const auto ping = encode(Ping{9});
  waiting.feed(std::span<const std::uint8_t>(ping.data(), ping.size() - 1));
  auto next = waiting.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  (void)key;
}

// verify_auth has to tie together the claimed id, the signature and the challenge this connection
// was sent. Each rejected case below changes just one of them and leaves the others as they were
// in the accepted answer.
TEST(RelayProto, AuthenticationNeedsTheRightKeyAndTheSameChallenge) {
  const auto a = EndpointSecretKey::generate();
  const auto b = EndpointSecretKey::generate();
  const auto challenge = make_challenge();
  const auto good = answer_challenge(challenge, a);
  EXPECT_TRUE(verify_auth(challenge, good));
  // Claiming another id with our signature.
  EXPECT_FALSE(verify_auth(challenge, ClientAuth{b.public_key(), good.signature}));
  // An answer to another challenge.
  EXPECT_FALSE(verify_auth(make_challenge(), good));
  // A signature of the bare challenge, without the domain prefix.
  EXPECT_FALSE(verify_auth(challenge, ClientAuth{a.public_key(), a.sign(challenge.nonce)}));
}

using RawFrames = std::vector<std::pair<std::uint8_t, Bytes>>;

// Feeds `stream` to consume() in pieces of `chunk` bytes and collects the frames.
qf::Result<RawFrames> consume_in_chunks(FrameDecoder& decoder, const Bytes& stream, std::size_t chunk) {
  // `chunk` must not be 0, or the loop below would never advance. The decoder belongs to the
  // caller, so bytes it already holds from an earlier feed() come out in front of those in
  // `stream`.
  RawFrames got;
  // The payload is copied because the collected frames are compared long after the handler has
  // returned, while the span only points at bytes held elsewhere.
  const auto collect = [&](std::uint8_t type, std::span<const std::uint8_t> payload) -> qf::Result<void> {
    got.emplace_back(type, Bytes(payload.begin(), payload.end()));
    return {};
  };
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // The last piece may be shorter than the others: 10 bytes in chunks of 4 go in as 4, 4 and 2.
    const auto piece = std::span<const std::uint8_t>(stream).subspan(at, std::min(chunk, stream.size() - at));
    // A failing call ends the function with its error, and the frames collected until then are
    // dropped with `got`.
    QF_TRY(decoder.consume(piece, collect));
  }
  return got;
}

TEST(RelayProto, ConsumeCutsTheSameFramesHoweverTheBytesArrive) {
  const auto key = EndpointSecretKey::generate();
  const auto id = key.public_key().as_bytes();
  // Sizes and kinds are mixed so that a piece can end in a header, in an id, in a payload or right
  // between two frames. The datagram without data has only its 32-byte id as payload.
  const std::vector<Bytes> frames = {
      encode_datagram(FrameType::SendDatagram, id, Bytes(1280, 0x11)),
      encode(Ping{7}),
      encode_datagram(FrameType::RecvDatagram, id, Bytes(kMaxDatagramSize, 0x22)),
      encode_datagram(FrameType::SendDatagram, id, {}),
      encode(PeerGone{id}),
      encode_datagram(FrameType::SendDatagram, id, Bytes(3, 0x33)),
  };
  Bytes stream;
  RawFrames expected;
  for (const auto& f : frames) {
    stream = concat(stream, f);
    // consume() hands out raw frames, not decoded messages, so the expected payload of a datagram
    // still begins with the peer's id.
    expected.emplace_back(f[0], Bytes(f.begin() + kFrameHeaderSize, f.end()));
  }
  // The chunk sizes aim at the seams: 4 is one byte short of a header, 5 is a header, 37 is a
  // header and an id, and 1317 is exactly the first frame (5 + 32 + 1280). The last one hands over
  // the stream in one call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{37}, std::size_t{1317},
                            std::size_t{4096}, std::size_t{65536}, stream.size()}) {
    FrameDecoder decoder;
    auto got = consume_in_chunks(decoder, stream, chunk);
    ASSERT_TRUE(got.ok()) << chunk << ": " << got.error().message();
    EXPECT_EQ(*got, expected) << "chunk " << chunk;
    // Nothing may stay buffered after the last frame, or bytes would have been counted wrongly
    // somewhere even if the frames look right.
    EXPECT_EQ(decoder.buffered(), 0u) << "chunk " << chunk;
  }
  // Bytes a message read left behind (one whole frame and part of the next)
  // come out first, in order.
  FrameDecoder mixed;
  // The split is at 1317 + 13 + 10 = 1340 bytes. After next() has taken the first datagram, the
  // decoder still holds the whole ping and 10 bytes of the third frame: its header and 5 bytes of
  // the id.
  const std::size_t split = frames[0].size() + frames[1].size() + 10;
  mixed.feed(std::span<const std::uint8_t>(stream).first(split));
  auto first = mixed.next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_TRUE(std::holds_alternative<SendDatagram>(**first));
  // From here on the decoder is driven by consume() alone. The first piece of 999 bytes has to be
  // joined to what feed() left in the buffer.
  auto rest = consume_in_chunks(mixed, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()), 999);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  // The first frame was already taken through next(), so consume() must not hand it out again.
  EXPECT_EQ(*rest, RawFrames(expected.begin() + 1, expected.end()));
}

TEST(RelayProto, ConsumeStopsAtABadHeaderOrAHandlerError) {
  // This handler accepts whatever it is given, so an error in the cases below can only come from
  // the decoder.
  const auto ok = [](std::uint8_t, std::span<const std::uint8_t>) -> qf::Result<void> { return {}; };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each bad header follows a valid ping, so the decoder is in the middle of a stream when it
  // meets it, not at its start.
  const std::vector<Case> cases = {
      {"unknown type", concat(encode(Ping{1}), header(0, 0))},
      {"length 4 GiB, no payload yet", concat(encode(Ping{1}), header(6, 0xffffffff))},
      {"length over the limit, header split", concat(encode(Ping{1}), header(7, kMaxFramePayload + 1))},
  };
  for (const auto& c : cases) {
    // Byte by byte, the header arrives in five calls and can be judged only on a later one; in one
    // piece, the ping and the bad header are seen in the same call.
    for (std::size_t chunk : {std::size_t{1}, c.bytes.size()}) {
      FrameDecoder decoder;
      qf::Result<void> r;
      // The loop ends at the first error, so `r` keeps that error and a later call cannot
      // overwrite it.
      for (std::size_t at = 0; at < c.bytes.size() && r.ok(); at += chunk)
        r = decoder.consume(std::span<const std::uint8_t>(c.bytes).subspan(at, std::min(chunk, c.bytes.size() - at)), ok);
      EXPECT_FALSE(r.ok()) << c.name << " chunk " << chunk;
      // The stream stays failed.
      EXPECT_FALSE(decoder.consume(encode(Ping{2}), ok).ok()) << c.name;
    }
  }
  // The handler's error ends the call; later frames are not handed out.
  FrameDecoder decoder;
  int seen = 0;
  // Both pings are in the one piece, so the decoder could hand out the second without another
  // call. `seen` staying at 1 shows that it stops at the handler's error, which reaches the caller
  // with its message unchanged.
  auto r = decoder.consume(concat(encode(Ping{1}), encode(Ping{2})),
                           [&](std::uint8_t, std::span<const std::uint8_t>) -> qf::Result<void> {
                             ++seen;
                             return qf::Error("unexpected frame");
                           });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected frame");
  EXPECT_EQ(seen, 1);
}

TEST(RelayQueue, FramesGoOutTogetherInOrderWithinTheBounds) {
  qf::runtime::Runtime rt(1, 0);
  const auto id = EndpointSecretKey::generate().public_key().as_bytes();
  const Bytes data(100, 0x5a);
  const auto datagram = encode_datagram(FrameType::RecvDatagram, id, data);
  const auto ping = encode(Ping{3});

  // The two arguments bound the frames and the bytes that may wait. With 1 MiB of room for bytes,
  // only the bound of two frames can be reached here.
  FrameQueue by_frames(2, 1 << 20);
  EXPECT_TRUE(by_frames.push_datagram(FrameType::RecvDatagram, id, data));
  EXPECT_TRUE(by_frames.push(ping));
  EXPECT_FALSE(by_frames.push(ping));  // a third frame
  // Headers and ids count too: 5 + 32 + 100 for the datagram and 13 for the ping make 150 bytes.
  EXPECT_EQ(by_frames.bytes(), datagram.size() + ping.size());
  // The buffer starts with other content, to show that take() replaces what is in it and does not
  // append.
  Taken out{9, 9, 9};
  ASSERT_TRUE(rt.block_on(by_frames.take(out)));
  EXPECT_EQ(bytes_of(out), concat(datagram, ping));  // built in place as encode_datagram builds it
  EXPECT_EQ(by_frames.bytes(), 0u);
  EXPECT_TRUE(by_frames.push(ping));  // taking made room

  // Now the byte bound is the tight one, at 149 bytes. The datagram takes 137 and leaves 12, so
  // the 13-byte ping is refused while a frame of exactly 12 bytes still fits.
  FrameQueue by_bytes(100, datagram.size() + ping.size() - 1);
  EXPECT_TRUE(by_bytes.push_datagram(FrameType::RecvDatagram, id, data));
  EXPECT_FALSE(by_bytes.push(ping));
  EXPECT_TRUE(by_bytes.push(Bytes(ping.size() - 1, 0)));
  EXPECT_FALSE(by_bytes.push_datagram(FrameType::RecvDatagram, id, Bytes(kMaxDatagramSize + 1, 0)));

  // Closing drops what waits, says how much, and ends the writer's wait.
  EXPECT_EQ(by_bytes.close(), datagram.size() + ping.size() - 1);
  EXPECT_EQ(by_bytes.close(), 0u);
  EXPECT_FALSE(by_bytes.push(ping));
  // A take() on a closed queue ends with false instead of waiting, which is how a writer learns
  // that it should stop.
  EXPECT_FALSE(rt.block_on(by_bytes.take(out)));
}

TEST(RelayQueue, ABurstOfDatagramsIsQueuedAsSinglePushesWouldQueueIt) {
  qf::runtime::Runtime rt(1, 0);
  const auto id = EndpointSecretKey::generate().public_key().as_bytes();
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The sizes cut the nine bytes of `data` into consecutive datagrams: {1, 2}, {3, 4, 5} and {6,
  // 7, 8, 9}.
  const std::vector<std::size_t> sizes{2, 3, 4};
  Bytes expected;
  std::size_t off = 0;
  for (auto n : sizes) {
    expected = concat(expected, encode_datagram(FrameType::SendDatagram, id, std::span(data).subspan(off, n)));
    off += n;
  }
  FrameQueue q(16, 1 << 20);
  // push_datagrams returns how many datagrams it queued, so a caller can tell from the count where
  // a burst was cut.
  EXPECT_EQ(q.push_datagrams(FrameType::SendDatagram, id, data, sizes), 3u);
  Taken out;
  ASSERT_TRUE(rt.block_on(q.take(out)));
  EXPECT_EQ(bytes_of(out), expected);

  // The bounds cut a burst short: the first ones that fit go, the rest are dropped.
  FrameQueue by_frames(2, 1 << 20);
  EXPECT_EQ(by_frames.push_datagrams(FrameType::SendDatagram, id, data, sizes), 2u);
  // The first two frames take 39 and 40 bytes and the bound is 3 more, 82. The third needs 41, so
  // it is dropped whole: a frame is never queued in part.
  FrameQueue by_bytes(16, kFrameHeaderSize + 32 + 2 + kFrameHeaderSize + 32 + 3 + 3);
  EXPECT_EQ(by_bytes.push_datagrams(FrameType::SendDatagram, id, data, sizes), 2u);
  EXPECT_EQ(by_bytes.bytes(), 2 * (kFrameHeaderSize + 32) + 5);
  // Sizes that run past the data end the burst there.
  FrameQueue short_data(16, 1 << 20);
  // The first datagram takes 4 of the 9 bytes; the second asks for 6 where 5 are left. It is not
  // shortened to fit, and the count stays at 1.
  EXPECT_EQ(short_data.push_datagrams(FrameType::SendDatagram, id, data, std::vector<std::size_t>{4, 6}), 1u);
  short_data.close();
  EXPECT_EQ(short_data.push_datagrams(FrameType::SendDatagram, id, data, sizes), 0u);
}

TEST(RelayQueue, ATakeWaitsForTheNextFrameAndIdleBuffersAreLetGo) {
  qf::runtime::Runtime rt(1, 0);
  FrameQueue queue(1000, 1 << 20);
  // The lambda captures nothing and takes the queue as a parameter. The closure is a temporary
  // that is gone after this statement, so the coroutine could not use its captures later, while
  // parameters live on in the coroutine's own frame. The queue itself outlives the task, which is
  // joined below.
  auto writer = qf::runtime::spawn(rt.executor(), [](FrameQueue& q) -> qf::runtime::Task<Bytes> {
    Taken out;
    Bytes all;
    while (all.size() < 3 * 1000) {
      auto op = q.take(out);
      // False means that the queue was closed; the task then returns what it has instead of
      // waiting for bytes that cannot come.
      if (!co_await std::move(op)) break;
      // Each take() replaces the content of `out`, so the frames have to be gathered in a buffer
      // of their own.
      all.insert(all.end(), out.begin(), out.end());
    }
    co_return all;
  }(queue));
  // Each frame comes while the writer waits for it, and the writer takes it
  // before the next one comes.
  for (int i = 0; i < 3; ++i) {
    // Both conditions matter. An empty queue alone could mean that the writer has taken a frame
    // and not come back yet, or has not started at all; only a waiting taker shows that the next
    // push has to wake it.
    ASSERT_TRUE(eventually([&] { return queue.bytes() == 0 && queue.taker_waits(); }));
    EXPECT_TRUE(queue.push(Bytes(1000, static_cast<std::uint8_t>(i))));
  }
  auto all = rt.block_on(writer.join());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3000u);
  // Frame i is filled with the value i, so the first byte of all and the last one show that the
  // frames kept their order.
  EXPECT_EQ((*all)[0], 0);
  EXPECT_EQ((*all)[2999], 2);
  // Trimming an idle queue loses nothing that is queued later.
  queue.trim_if_idle();
  queue.trim_if_idle();
  EXPECT_TRUE(queue.push(encode(Ping{1})));
  Taken out;
  ASSERT_TRUE(rt.block_on(queue.take(out)));
  EXPECT_EQ(bytes_of(out), encode(Ping{1}));
}

TEST(RelayQueue, ABurstUpToTheBoundGoesOutWholeAndNoBufferOutgrowsTheBound) {
  qf::runtime::Runtime rt(1, 0);
  const auto id = EndpointSecretKey::generate().public_key().as_bytes();
  // Bounds below, at and above the room a burst gets in one step; bursts
  // cross that step in the middle of a batch of datagrams.
  for (const std::size_t bound : {std::size_t{300} << 10, std::size_t{3} << 20, std::size_t{4} << 20,
                                  std::size_t{6} << 20}) {
    SCOPED_TRACE(bound);
    // The frame bound of about a million is far out of reach: four frames take some 14 kB, so even
    // 6 MiB hold fewer than 2000 of them. The byte bound is what ends the filling.
    FrameQueue q(1 << 20, bound);
    Bytes data(7000);
    // The pattern repeats only after 256 bytes, so data copied from a wrong offset shows up in the
    // comparison in nearly every case.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The three sizes add up to the 7000 bytes of `data`, so a batch and a single datagram carry
    // the same bytes, cut differently.
    const std::vector<std::size_t> sizes{1000, 2500, 3500};
    Bytes expected;
    Taken out;
    for (int round = 0; round < 2; ++round) {  // the second reuses the buffers of the first
      expected.clear();
      for (std::size_t n = 0;; ++n) {
        // Even steps push a batch of three, odd steps one datagram of 7000 bytes. The bool of the
        // single push becomes 0 or 1, so both kinds give a count of queued datagrams.
        const std::size_t queued = n % 2 == 0 ? q.push_datagrams(FrameType::SendDatagram, id, data, sizes)
                                              : static_cast<std::size_t>(q.push_datagram(FrameType::SendDatagram, id, data));
        std::size_t off = 0;
        const std::vector<std::size_t> pushed = n % 2 == 0 ? sizes : std::vector<std::size_t>{data.size()};
        // Only the datagrams that were really queued are expected. If a batch is cut after two of
        // three, two frames are added here before the loop ends.
        for (std::size_t k = 0; k < queued; ++k) {
          const Bytes frame = encode_datagram(FrameType::SendDatagram, id, std::span(data).subspan(off, pushed[k]));
          expected.insert(expected.end(), frame.begin(), frame.end());
          off += pushed[k];
        }
        if (queued < pushed.size()) break;  // full
      }
      EXPECT_EQ(q.bytes(), expected.size());
      // The frame that was refused had at most 5 + 32 + 7000 bytes. Had the queue stopped with
      // more room than that, it would have refused a frame that fits.
      EXPECT_GT(expected.size(), bound - kFrameHeaderSize - 32 - data.size());
      ASSERT_TRUE(rt.block_on(q.take(out)));
      EXPECT_EQ(bytes_of(out), expected);
      // It is the capacity that counts here, not the size: growing by doubling, for instance,
      // could reserve far more than the bound while holding less.
      EXPECT_LE(out.capacity(), bound);
    }
  }
}

TEST(RelayProto, ProbeAnswersNeverOutgrowTheRequest) {
  ProbeTxId txid{};
  txid.fill(7);
  const auto request = encode_probe_request(txid);
  EXPECT_EQ(request.size(), kProbeRequestSize);
  EXPECT_EQ(parse_probe_request(request), txid);
  // A v4 address, a v6 address and a v4 address in its mapped v6 form: the response has to stay
  // within the request's size for the longest of them too.
  for (const auto* ip : {"192.0.2.1", "2001:db8::ffff:1", "::ffff:192.0.2.1"}) {
    const udp::endpoint observed(asio::ip::make_address(ip), 65535);
    const auto response = encode_probe_response(txid, observed);
    // The source address of a UDP packet can be forged. If answers were longer than requests, the
    // relay would multiply the traffic sent to whoever owns that address.
    EXPECT_LE(response.size(), request.size()) << ip;
    auto parsed = parse_probe_response(response);
    ASSERT_TRUE(parsed) << ip;
    EXPECT_EQ(parsed->txid, txid);
    EXPECT_EQ(parsed->observed.port(), 65535);
  }
  // A mapped v4 address comes back as plain v4.
  EXPECT_EQ(parse_probe_response(encode_probe_response(
                                     txid, udp::endpoint(asio::ip::make_address("::ffff:192.0.2.1"), 1)))
                ->observed.address(),
            asio::ip::make_address("192.0.2.1"));

  // Each of the bad requests differs from a good one in one respect: a byte missing, a byte too
  // many, one bit of the magic flipped, or a response sent where a request belongs. The parser
  // must hold the size to be exact, not just sufficient.
  Bytes short_request(request.begin(), request.end() - 1);
  Bytes long_request = concat(request, {0});
  Bytes wrong_magic = request;
  wrong_magic[0] ^= 1;
  Bytes response_as_request = encode_probe_response(txid, udp::endpoint(asio::ip::make_address("2001:db8::1"), 1));
  for (const auto& bad : {short_request, long_request, wrong_magic, response_as_request, Bytes{}}) {
    EXPECT_FALSE(parse_probe_request(bad));
  }
  // A request is not accepted as a response either, so neither side can mistake its own kind of
  // packet, sent back to it, for the other's.
  for (const auto& bad : {request, Bytes(24, 0), Bytes{0x2a, 'Q', 'F', 'P', 2}}) {
    EXPECT_FALSE(parse_probe_response(bad));
  }
  // QUIC packets always have the fixed bit (0x40) set; the probe never does.
  EXPECT_EQ(kProbeMagic[0] & 0xc0, 0);
}

TEST(RelayProto, RelayUrls) {
  struct Good {
    const char* url;
    RelayUrl expected;
  };
  // The expected values are TLS, host and port. Without a port the scheme decides, 443 for https
  // and 80 for http; the brackets around a v6 address are not part of the host, and a single slash
  // at the end is let through.
  for (const auto& c : std::vector<Good>{
           {"http://127.0.0.1:3340", {false, "127.0.0.1", 3340}},
           {"https://relay.example.net", {true, "relay.example.net", 443}},
           {"https://relay.example.net/", {true, "relay.example.net", 443}},
           {"http://[::1]:8080", {false, "::1", 8080}},
           {"https://[2001:db8::1]", {true, "2001:db8::1", 443}},
           {"http://localhost", {false, "localhost", 80}},
       }) {
    auto parsed = parse_relay_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
  // A URL here may name a scheme, a host and a port and nothing else, so user names, paths and
  // queries fail. Ports must lie in 1 to 65535 with no other characters behind them, and brackets
  // must close around a real v6 address.
  for (const char* bad : {"", "ftp://host", "relay.example.net", "https://", "http://host:", "http://host:0",
                          "http://host:65536", "http://host:12ab", "http://[::1", "http://[zz::1]:3",
                          "http://[::1]x", "https://user@host", "https://host/path", "https://host?q",
                          "http://ho st", "http://host:1:2"}) {
    EXPECT_FALSE(parse_relay_url(bad).ok()) << bad;
  }
}

// ---- stream ----------------------------------------------------------------

TEST(RelayStream, AWriteTheSocketCannotTakeAtOnceArrivesWholeAndInOrder) {
  qf::runtime::Runtime rt{2, 1};
  // This context is never run. The test's side of the connection uses only blocking calls, while
  // the stream under test works on the runtime's executor.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket socket(rt.executor());
  socket.open(tcp::v4());
  // Small buffers on both ends: most of the write has to wait for the reader.
  socket.set_option(asio::socket_base::send_buffer_size(16384));
  // Connecting before accept() works on one thread because the kernel completes the connection
  // from the listener's backlog.
  socket.connect(acceptor.local_endpoint());
  tcp::socket reader(io);
  acceptor.accept(reader);
  reader.set_option(asio::socket_base::receive_buffer_size(16384));
  auto stream = Stream::plain(std::move(socket));

  // 4 MiB is far more than the small socket buffers hold, so the write must go on in many parts as
  // the reader makes room.
  Bytes payload(4 << 20);
  // Adding i >> 12 shifts the pattern by one every 4096 bytes. With i * 7 alone it would repeat
  // every 256 bytes, and a lost or swapped block of such a length could go unseen.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  Bytes got(payload.size());
  // The reader needs a thread of its own, since block_on below holds this one until the write is
  // done, and the write cannot finish unless somebody reads.
  std::thread reading([&] { asio::read(reader, asio::buffer(got)); });
  auto written = rt.block_on(stream->write_all(payload));
  // Joined before the check, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  reading.join();
  ASSERT_TRUE(written.ok()) << written.error().detailed();
  EXPECT_TRUE(got == payload);

  // A peer that is gone fails the write instead of leaving it waiting.
  reader.close();
  Bytes more(1 << 20, 1);
  qf::Result<void> failed;
  // The first writes after the peer is gone may still succeed, as the kernel takes the bytes
  // before it learns of the reset. The loop goes on until one fails, and gives up after 64 MiB.
  for (int i = 0; i < 64 && failed.ok(); ++i) failed = rt.block_on(stream->write_all(more));
  EXPECT_FALSE(failed.ok());
}

// ---- loopback --------------------------------------------------------------

// A protocol client by hand, blocking, for the cases the real client never
// produces.
class RawConn {
 public:
  // Uses asio's throwing connect, so a server that is not there ends the test with an exception
  // instead of leaving a half-made connection.
  explicit RawConn(const tcp::endpoint& server) : socket_(io_) { socket_.connect(server); }
  // From another loopback address, with a receive buffer of `rcvbuf` bytes
  // when not 0 (a small one makes a client that never reads fill up fast).
  RawConn(const tcp::endpoint& server, const char* from, int rcvbuf = 0) : socket_(io_) {
    // The order matters: the socket must be open before options and an address can be set on it,
    // and the receive buffer has to be small before connecting for the window offered to the
    // server to be small from the start.
    socket_.open(tcp::v4());
    if (rcvbuf) socket_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket_.connect(server);
  }

  // The next message, or an error once the server closed the connection or
  // sent something malformed.
  qf::Result<Message> read() {
    // Asks the decoder before the socket: one read may bring several messages, and going back to
    // the socket while one of them is still buffered could block forever.
    for (;;) {
      auto next = decoder_.next();
      if (!next.ok()) return next.error();
      if (*next) return std::move(**next);
      std::array<std::uint8_t, 4096> buf;
      std::error_code ec;
      const auto n = socket_.read_some(asio::buffer(buf), ec);
      // The end of the stream is reported as an error code as well, so an orderly close by the
      // server ends up here too.
      if (ec) return qf::Error("closed: " + ec.message());
      decoder_.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
  }
  void write(const Bytes& bytes) {
    // The error is dropped on purpose: the server may already have closed the connection, and the
    // read that follows in the tests is what shows it.
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  Challenge challenge() {
    // An ASSERT cannot be used in a function that returns a value. A wrong first message is
    // recorded as a failure and a default challenge is returned, so the caller goes on and fails
    // at its next step.
    auto m = read();
    EXPECT_TRUE(m.ok() && std::holds_alternative<Challenge>(*m));
    return m.ok() && std::holds_alternative<Challenge>(*m) ? std::get<Challenge>(*m) : Challenge{};
  }
  // Authenticates and takes the observed address; reads the challenge
  // first unless it was read already.
  void authenticate(const EndpointSecretKey& key, std::optional<Challenge> read_already = {}) {
    // The challenge is read only when none was passed in. The server sends one per connection, so
    // reading for a second one would wait for a message that does not come.
    write(encode(answer_challenge(read_already ? *read_already : challenge(), key)));
    auto ok = read();
    // A failing ASSERT leaves only this method; the test that called it goes on.
    ASSERT_TRUE(ok.ok() && std::holds_alternative<AuthOk>(*ok));
    auto addr = read();
    ASSERT_TRUE(addr.ok() && std::holds_alternative<ObservedAddr>(*addr));
  }
  // True when the server closes the connection without sending more than
  // `allowed` messages first.
  bool closed_by_server(int allowed = 1) {
    // Reads up to allowed + 1 times: with 0 the very next read has to fail, with 1 a single
    // message may come first. Malformed data also counts as closed, because read() reports both as
    // errors. The call blocks for as long as the server neither sends nor closes.
    for (int i = 0; i <= allowed; ++i) {
      if (!read().ok()) return true;
    }
    return false;
  }

 private:
  // Declared before the socket so that it is destroyed after it; the socket still uses its context
  // while it is being closed.
  asio::io_context io_;
  tcp::socket socket_;
  // Keeps the bytes that came behind the last message, so what the server sends in one go is not
  // lost between two calls of read().
  FrameDecoder decoder_;
};

class RelayLoopback : public ::testing::Test {
 protected:
  void start(qf::relay::ServerOptions options = {}) {
    // Both endpoints are overwritten whatever the caller set. Port 0 asks the system for free
    // ports, so tests running side by side do not collide; the real ones are then read from the
    // server.
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.probe = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto s = qf::relay::Server::start(rt_.executor(), std::move(options));
    // On failure only start() returns, and `server_` stays null.
    ASSERT_TRUE(s.ok()) << s.error().detailed();
    server_ = std::move(*s);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_->tcp_endpoint().port()); }

  qf::Result<std::shared_ptr<RelayClient>> connect(const EndpointSecretKey& key, RelayClientOptions options = {}) {
    // A test that sets its own URL keeps it; otherwise the client goes to this fixture's server,
    // which must have been started by then.
    if (options.url.empty()) options.url = url();
    auto client = rt_.block_on(RelayClient::connect(std::move(options), key));
    // Each client that connected is also kept here, so TearDown can close it even if the test
    // returned early or dropped its own pointer.
    if (client.ok()) clients_.push_back(*client);
    return client;
  }
  // Two clients connected through the relay, for a real exchange.
  struct Pair {
    // The keys are made when the pair is, so a test can use their public halves as addresses
    // before and after connecting.
    EndpointSecretKey ka = EndpointSecretKey::generate();
    EndpointSecretKey kb = EndpointSecretKey::generate();
    std::shared_ptr<RelayClient> a;
    std::shared_ptr<RelayClient> b;
  };
  // The ASSERTs only leave this method, with the pointers of the pair still null. That is why the
  // tests call it inside ASSERT_NO_FATAL_FAILURE, which stops them before they use a null client.
  void connect_pair(Pair& pair, const RelayClientOptions& options = {}) {
    auto a = connect(pair.ka, options);
    ASSERT_TRUE(a.ok()) << a.error().detailed();
    auto b = connect(pair.kb, options);
    ASSERT_TRUE(b.ok()) << b.error().detailed();
    pair.a = *a;
    pair.b = *b;
  }
  std::optional<RelayEvent> recv(RelayClient& client) {
    // The time limit keeps a lost event from hanging the test. An empty result means either that
    // the ten seconds ran out or that the connection has ended; a caller that needs to know which
    // asks the client.
    auto r = rt_.block_on(qf::runtime::timeout(10s, client.recv()));
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }
  void TearDown() override {
    // Lets every client's task unwind while the runtime still runs.
    for (auto& c : clients_) {
      // After close(), recv() is called until it has nothing more to give. Events that still
      // waited are thrown away on the way to the end.
      c->close();
      while (recv(*c)) {
      }
    }
  }
  // The order of the members is the order of teardown in reverse: the clients go first, then the
  // server, and the runtime that both run on goes last.
  qf::runtime::Runtime rt_{2, 1};
  std::unique_ptr<qf::relay::Server> server_;
  std::vector<std::shared_ptr<RelayClient>> clients_;
};

TEST_F(RelayLoopback, TwoClientsExchangeDatagramsAndLearnTheirAddress) {
  start();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  const auto& [ka, kb, a, b] = p;
  ASSERT_TRUE(a->observed_address());
  EXPECT_EQ(a->observed_address()->address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(a->observed_address()->port(), 0);
  // The count is waited for rather than checked once, as the server may reach it a moment after
  // the clients hold their connections.
  ASSERT_TRUE(eventually([&] { return server_->authenticated_count() == 2; }));

  const Bytes big(kMaxDatagramSize, 0x5a);
  // Each datagram carries its number as its only byte, so one that is lost, doubled or overtaken
  // shows in the loop that receives them.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a->send(kb.public_key(), Bytes{static_cast<std::uint8_t>(i)}));
  }
  ASSERT_TRUE(a->send(kb.public_key(), big));
  // One byte over the limit is refused by the sending client itself, so it reaches neither the
  // relay nor the checks below.
  EXPECT_FALSE(a->send(kb.public_key(), Bytes(kMaxDatagramSize + 1, 0)));
  for (int i = 0; i < 100; ++i) {
    auto ev = recv(*b);
    ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
    EXPECT_EQ(std::get<RelayDatagram>(*ev).from, ka.public_key());
    EXPECT_EQ(std::get<RelayDatagram>(*ev).data, Bytes{static_cast<std::uint8_t>(i)});
  }
  auto ev = recv(*b);
  ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
  EXPECT_EQ(std::get<RelayDatagram>(*ev).data, big);

  ASSERT_TRUE(b->send(ka.public_key(), Bytes{42}));
  ev = recv(*a);
  ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
  EXPECT_EQ(std::get<RelayDatagram>(*ev).from, kb.public_key());
}

TEST_F(RelayLoopback, AClientCanDoItsIoOnAnotherExecutorAndHandOverWholeReads) {
  start();
  // This runtime is separate from the fixture's. It is a local of the test and ends with the body,
  // before TearDown runs, which is why the clients have to be finished by the end of the test.
  qf::runtime::Runtime io(1, 0);
  RelayClientOptions options;
  options.url = url();
  options.io_executor = io.executor();
  const auto ka = EndpointSecretKey::generate();
  const auto kb = EndpointSecretKey::generate();
  // The sink runs on the I/O runtime's thread while the test's own thread polls the results, so
  // everything it writes is guarded by this mutex.
  std::mutex mu;
  std::vector<Bytes> got;
  std::vector<EndpointId> from;
  bool on_io_thread = true;
  RelayDatagramSink sink = [&](RelayDatagramBatch& batch) {
    std::lock_guard lock(mu);
    // Once false it stays false, so a single batch delivered on another runtime is enough to fail
    // the check at the end.
    on_io_thread = on_io_thread && qf::runtime::Runtime::current() == &io;
    for (const auto& item : batch.items) {
      const auto d = batch.data(item);
      // The bytes are copied out of the batch, since the test compares them only after the sink
      // has returned.
      got.emplace_back(d.begin(), d.end());
      from.push_back(item.from);
    }
  };
  auto a = rt_.block_on(RelayClient::connect(options, ka, sink));
  ASSERT_TRUE(a.ok()) << a.error().detailed();
  clients_.push_back(*a);
  auto b = rt_.block_on(RelayClient::connect(options, kb, sink));
  ASSERT_TRUE(b.ok()) << b.error().detailed();
  clients_.push_back(*b);
  ASSERT_TRUE(eventually([&] { return server_->authenticated_count() == 2; }));

  // Many datagrams, large and small, sent a burst at a time, arrive whole and in order.
  constexpr int kBursts = 50;
  const std::vector<std::size_t> sizes{kRelayedPacketSize, 1, 1000};
  Bytes burst;
  for (std::size_t i = 0, total = kRelayedPacketSize + 1 + 1000; i < total; ++i)
    burst.push_back(static_cast<std::uint8_t>(i * 7));
  for (int i = 0; i < kBursts; ++i) {
    // Only the first byte differs from burst to burst. With 50 bursts the number fits into a byte
    // without wrapping, so it identifies the burst.
    burst[0] = static_cast<std::uint8_t>(i);
    // send_many returns how many datagrams it queued. If fewer than three went in, the wait for
    // 150 datagrams below could only run out.
    ASSERT_EQ((*a)->send_many(kb.public_key(), burst, sizes), sizes.size());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == kBursts * sizes.size();
  }));
  std::unique_lock lock(mu);
  EXPECT_TRUE(on_io_thread);
  for (int i = 0; i < kBursts; ++i) {
    std::size_t off = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      Bytes want(burst.begin() + static_cast<std::ptrdiff_t>(off),
                 burst.begin() + static_cast<std::ptrdiff_t>(off + sizes[k]));
      // After the sending loop burst[0] holds 49, the last number. The expected first datagram of
      // burst i therefore has to get its own number back.
      if (k == 0) want[0] = static_cast<std::uint8_t>(i);
      // The results form one flat list with three entries per burst, so datagram 1 of burst 2 is
      // at index 2 * 3 + 1 = 7.
      EXPECT_EQ(got[static_cast<std::size_t>(i) * sizes.size() + k], want) << "burst " << i << " datagram " << k;
      EXPECT_EQ(from[static_cast<std::size_t>(i) * sizes.size() + k], ka.public_key());
      off += sizes[k];
    }
  }
  // Released before closing: the sink takes the same mutex, and a client whose sink is stuck
  // waiting for it could not finish.
  lock.unlock();
  // Closing ends the I/O on its own executor, before the sink's captures go.
  for (auto& c : {*a, *b}) {
    c->close();
    // close() alone is not the end of the client's work. Waiting for finished() makes sure that
    // the sink is not called again once the vectors and the mutex it refers to are destroyed.
    EXPECT_TRUE(eventually([&] { return c->finished(); }));
  }
}

// A datagram a read only began comes whole with the next read's; those that
// came in the same read as the handshake's last frame are handed over without
// waiting for more bytes.
TEST(RelayClientReads, DatagramsCutAcrossReadsArriveWholeAndInOrder) {
  qf::runtime::Runtime rt{2, 1};
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto peer = EndpointSecretKey::generate().public_key();

  std::mutex mu;
  std::vector<Bytes> got;
  RelayDatagramSink sink = [&](RelayDatagramBatch& batch) {
    std::lock_guard lock(mu);
    for (const auto& item : batch.items) {
      EXPECT_EQ(item.from, peer);
      const auto d = batch.data(item);
      got.emplace_back(d.begin(), d.end());
    }
  };
  // Takes the lock for a moment only, so the relay thread can poll it while the sink adds
  // datagrams.
  const auto received = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 6; ++i) {
    // Datagram i has 9000 + 4000 * i bytes, each of them i + 1: from 9000 bytes of 1 up to 29000
    // bytes of 6. Size and content both tell which one arrived.
    sent.emplace_back(static_cast<std::size_t>(9000 + 4000 * i), static_cast<std::uint8_t>(i + 1));
    append_datagram(stream, FrameType::RecvDatagram, peer.as_bytes(), sent.back());
  }
  // Three pieces, each ending inside a datagram's frame.
  const std::size_t cut1 = 5 + 32 + 9000 + 100, cut2 = stream.size() - 7000;
  // A failure here ends the relay's side; the checks below then fail instead of hanging.
  const auto received_at_least = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (received() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Counts once more after the loop, so datagrams that came just as the time ran out still
    // count.
    return received() >= n;
  };
  // Plays the relay's side by hand: challenge, any answer, acceptance, observed address, then the
  // prepared stream. Each write is skipped once one has failed, and leaving the thread closes the
  // socket.
  std::thread relay([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::error_code ec;
    asio::write(s, asio::buffer(encode(make_challenge())), ec);
    FrameDecoder decoder;
    while (!ec) {
      auto next = decoder.next();
      // Whatever message comes first is taken for the client's answer. It is not verified, as this
      // test is about the reads that follow the handshake.
      if (!next.ok() || *next) break;
      std::array<std::uint8_t, 4096> buf;
      const auto n = s.read_some(asio::buffer(buf), ec);
      decoder.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
    if (!ec) asio::write(s, asio::buffer(encode(AuthOk{})), ec);
    if (!ec) asio::write(s, asio::buffer(encode(ObservedAddr{udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)})), ec);
    // Each piece goes once the datagrams completed so far have been handed over.
    if (!ec) asio::write(s, asio::buffer(stream.data(), cut1), ec);
    // The first piece completes one datagram and the second completes four more, hence the counts
    // of 1 and 5. Waiting for them keeps the kernel from joining the pieces into one read.
    if (!ec && received_at_least(1)) asio::write(s, asio::buffer(stream.data() + cut1, cut2 - cut1), ec);
    if (!ec && received_at_least(5)) asio::write(s, asio::buffer(stream.data() + cut2, stream.size() - cut2), ec);
    // Stays until the last datagram was handed over, because returning closes the connection.
    if (!ec) received_at_least(6);
  });
  RelayClientOptions options;
  options.url = fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port());
  auto client = rt.block_on(RelayClient::connect(options, EndpointSecretKey::generate(), sink));
  ASSERT_TRUE(client.ok()) << client.error().detailed();
  // Joining first means that the relay has seen the datagrams counted, or has given up, before
  // they are compared.
  relay.join();
  EXPECT_EQ(got, sent);
  (*client)->close();
  while (rt.block_on((*client)->recv())) {
  }
}

// A relay that takes the client in, then reads everything and answers
// nothing: the client gives it up once its last three pings went unanswered.
TEST(RelayClientKeepalive, ARelayThatStopsAnsweringIsGivenUp) {
  qf::runtime::Runtime rt{2, 1};
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A plain int is enough: only the relay thread changes it, and the test reads it after joining
  // that thread.
  int pings = 0;
  std::thread relay([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::error_code ec;
    asio::write(s, asio::buffer(encode(make_challenge())), ec);
    FrameDecoder decoder;
    // The first message is taken for the client's answer to the challenge, unchecked. From then on
    // messages are only counted if they are pings, and nothing is sent back.
    bool authenticated = false;
    while (!ec) {
      auto next = decoder.next();
      if (!next.ok()) break;
      if (*next) {
        if (!authenticated) {
          authenticated = true;
          asio::write(s, asio::buffer(encode(AuthOk{})), ec);
          if (!ec) asio::write(s, asio::buffer(encode(ObservedAddr{udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)})), ec);
        } else if (std::holds_alternative<Ping>(**next)) {
          ++pings;
        }
        // Goes back to the decoder before reading again, as one read may have brought several
        // pings.
        continue;
      }
      std::array<std::uint8_t, 4096> buf;
      const auto n = s.read_some(asio::buffer(buf), ec);
      decoder.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
  });
  RelayClientOptions options;
  options.url = fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port());
  // A short interval, so that the unanswered pings add up within a fraction of a second.
  options.keepalive = 20ms;
  auto client = rt.block_on(RelayClient::connect(options, EndpointSecretKey::generate()));
  ASSERT_TRUE(client.ok()) << client.error().detailed();
  // recv() ends once the client has closed the connection; bounded, should it never.
  bool gave_up = false;
  for (;;) {
    // There are three outcomes: running out of time leaves `gave_up` false, an empty event means
    // that the client ended the connection, and any other event is passed over.
    auto event = rt.block_on(qf::runtime::timeout(10s, (*client)->recv()));
    if (!event.ok()) break;
    if (!*event) {
      gave_up = true;
      break;
    }
  }
  // Asked for before the test's own close(), so it is the reason the client itself had for ending
  // the connection.
  const auto reason = (*client)->close_reason();
  (*client)->close();
  while (rt.block_on((*client)->recv())) {
  }
  // The relay's loop ends when its read fails, that is once the client's side is closed. The
  // checks come after the join, so a failing one cannot leave the thread running.
  relay.join();  // ends with the connection
  ASSERT_TRUE(gave_up) << "the client kept a silent relay";
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->detailed().find("the relay stopped answering"), std::string::npos) << reason->detailed();
  EXPECT_GE(pings, 3);
}

TEST_F(RelayLoopback, DatagramsToAnAbsentPeerGiveAPeerGoneNotice) {
  start();
  const auto key = EndpointSecretKey::generate();
  const auto absent = EndpointSecretKey::generate().public_key();
  auto client = connect(key);
  ASSERT_TRUE(client.ok()) << client.error().detailed();
  // send() succeeds although nobody has this id: it only says that the datagram was queued. The
  // relay is the one to find out, and its notice names the id that was not there.
  ASSERT_TRUE((*client)->send(absent, Bytes{1}));
  auto ev = recv(**client);
  ASSERT_TRUE(ev && std::holds_alternative<RelayPeerGone>(*ev));
  EXPECT_EQ(std::get<RelayPeerGone>(*ev).peer, absent);
}

TEST_F(RelayLoopback, ANewerConnectionReplacesTheOlderOneOfTheSameId) {
  start();
  const auto key = EndpointSecretKey::generate();
  const auto peer_key = EndpointSecretKey::generate();
  auto older = connect(key);
  ASSERT_TRUE(older.ok());
  auto newer = connect(key);
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(recv(**older), std::nullopt);  // its connection ends
  // recv() is also empty after a timeout, so this check is what shows that the older connection
  // really ended.
  EXPECT_TRUE((*older)->is_closed());
  auto peer = connect(peer_key);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE((*peer)->send(key.public_key(), Bytes{9}));
  auto ev = recv(**newer);
  ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
  // The newer connection and the peer are counted; the replaced one is not.
  EXPECT_EQ(server_->authenticated_count(), 2u);
}

TEST_F(RelayLoopback, AuthenticationFailuresCloseTheConnection) {
  start();
  const auto key = EndpointSecretKey::generate();
  const auto other = EndpointSecretKey::generate();
  // The answer to one connection's challenge, replayed on the next.
  RawConn first(server_->tcp_endpoint());
  // Both the challenge and the signature belong to this first connection, which stays open and
  // unauthenticated while the cases run.
  const auto first_answer = answer_challenge(first.challenge(), key);

  struct Case {
    const char* name;
    std::function<Bytes(const Challenge&)> answer;
  };
  // The first two keep a genuine signature but pair it with the wrong id, the third is genuine in
  // itself but made for another connection's challenge, and the last is a valid frame at a stage
  // where it is not allowed.
  const std::vector<Case> cases = {
      {"signature by another key", [&](const Challenge& c) {
         auto a = answer_challenge(c, other);
         return encode(ClientAuth{key.public_key(), a.signature});
       }},
      {"another id with our signature", [&](const Challenge& c) {
         return encode(ClientAuth{other.public_key(), answer_challenge(c, key).signature});
       }},
      {"replayed challenge answer", [&](const Challenge&) { return encode(first_answer); }},
      {"datagram before authenticating",
       [&](const Challenge&) { return encode(SendDatagram{other.public_key().as_bytes(), {1}}); }},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->tcp_endpoint());
    conn.write(c.answer(conn.challenge()));
    auto verdict = conn.read();
    ASSERT_TRUE(verdict.ok()) << c.name;
    // The four cases get the same words, so a client is not told which of the checks it failed.
    // The connection ends right after the verdict.
    EXPECT_EQ(*verdict, Message(AuthFailed{"authentication failed"})) << c.name;
    EXPECT_FALSE(conn.read().ok()) << c.name;
  }
  EXPECT_EQ(server_->authenticated_count(), 0u);

  // The right answer, and the connection then works: ping, pong.
  RawConn good(server_->tcp_endpoint());
  good.authenticate(key);
  good.write(encode(Ping{77}));
  auto pong = good.read();
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(*pong, Message(Pong{77}));
}

TEST_F(RelayLoopback, BadFramesCloseOnlyTheirSender) {
  qf::relay::ServerOptions options;
  // Lowers the server's limit for a frame's payload, so the 4096 bytes of the first case are over
  // it.
  options.max_frame_payload = 2048;
  start(options);
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));

  // The last two are well formed and would decode: one is a message only the relay sends, the
  // other an authentication on a connection that already has one. The relay must judge them by who
  // sends them and when.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"oversize", concat(header(6, 4096), Bytes(4096, 0))},
      {"unknown type", header(0x7f, 0)},
      {"ping of 3 bytes", concat(header(9, 3), Bytes(3, 0))},
      {"a server-only frame", encode(AuthOk{})},
      {"a second authentication", encode(answer_challenge(make_challenge(), p.ka))},
  };
  for (const auto& [name, bytes] : cases) {
    // Each case gets a new connection with a new key, because the one before was closed, and
    // authenticates first so that the frame is judged as a client's.
    RawConn bad(server_->tcp_endpoint());
    bad.authenticate(EndpointSecretKey::generate());
    bad.write(bytes);
    EXPECT_TRUE(bad.closed_by_server(0)) << name;

    // Sent after each case, so a bad frame that disturbed other connections is noticed at once and
    // under its name.
    ASSERT_TRUE(p.a->send(p.kb.public_key(), Bytes{1, 2}));
    auto ev = recv(*p.b);
    ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev)) << name;
  }
}

// A real exchange through the relay: a to b and back.
#define EXPECT_RELAYED_EXCHANGE(pair)                                        \
  do {                                                                       \
    ASSERT_TRUE((pair).a->send((pair).kb.public_key(), Bytes{7, 7}));        \
    auto ev_ab = recv(*(pair).b);                                            \
    ASSERT_TRUE(ev_ab && std::holds_alternative<RelayDatagram>(*ev_ab));     \
    ASSERT_TRUE((pair).b->send((pair).ka.public_key(), Bytes{8}));           \
    std::optional<RelayEvent> ev_ba;                                         \
    do ev_ba = recv(*(pair).a);                                              \
    while (ev_ba && !std::holds_alternative<RelayDatagram>(*ev_ba));         \
    ASSERT_TRUE(ev_ba);                                                      \
    EXPECT_EQ(std::get<RelayDatagram>(*ev_ba).data, Bytes{8});               \
  } while (0)

// At the bound of connections authenticating, on the relay's clock (set by
// the test): none younger than the floor is closed to make room, newcomers
// are refused instead, and authenticated clients are never closed.
TEST_F(RelayLoopback, AFloodCannotCutShortASlowAuthentication) {
  // Shared with the server, which may outlive this body's locals.
  const auto clock = std::make_shared<std::atomic<double>>(100);
  // The test moves the relay's time by assigning to this reference. It starts at 100 seconds and
  // stands still until changed, so no real delay can make a connection older than the test
  // intends.
  auto& now = *clock;
  qf::relay::ServerOptions options;
  options.max_unauthenticated = 8;
  options.max_unauthenticated_per_address = 2;
  options.max_unauthenticated_per_block = 4;
  options.eviction_floor = 2s;
  // Rates and bursts are set high enough to play no part, so a refusal here comes from the number
  // of connections held and their age.
  options.auth_rate = options.block_auth_rate = 1000;
  options.auth_burst = options.block_auth_burst = 1000;
  // The lambda holds its own share of the clock, so the value lives as long as the server may ask
  // for it.
  options.clock = [clock] { return clock->load(); };
  start(options);
  // A connection from `from` and the challenge it was sent; nothing when
  // the relay closed it at once.
  const auto come = [&](const std::string& from) -> std::optional<std::pair<std::unique_ptr<RawConn>, Challenge>> {
    // Being refused shows as a connection that ends before any challenge. The challenge is
    // returned with the connection because it is sent only once and a later answer needs it.
    auto conn = std::make_unique<RawConn>(server_->tcp_endpoint(), from.c_str());
    auto first = conn->read();
    if (!first.ok() || !std::holds_alternative<Challenge>(*first)) return std::nullopt;
    return std::pair(std::move(conn), std::get<Challenge>(*first));
  };
  Pair p;
  // These two have authenticated before the flood begins, so they take none of the 8 places.
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  // Two blocks fill the bound.
  std::vector<std::unique_ptr<RawConn>> flood;
  // Two blocks of two addresses with two connections each make 8: every address is at its bound of
  // 2, both blocks are at theirs of 4, and the total is reached as well.
  for (const auto* from : {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2"}) {
    for (int k = 0; k < 2; ++k) {
      auto held = come(from);
      ASSERT_TRUE(held) << from;
      flood.push_back(std::move(held->first));
    }
  }
  // Every one of them younger than the floor: a newcomer is refused.
  EXPECT_FALSE(come("127.0.9.1"));
  // Past the floor, one of them makes room for a slow client...
  now = 103;
  // The flood is now 3 seconds old and the floor is 2, so its connections may be closed. The
  // newcomer comes from an unused block, so only the total stands in its way.
  auto slow = come("127.0.9.1");
  ASSERT_TRUE(slow);
  // ... and each of the others for a newcomer from a block of its own, while
  // any is left; the slow client, younger than the floor, is not closed.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  // Seven blocks, 10 to 16, replace the seven flood connections that are left. Afterwards the 8
  // places are held by the slow client and these seven, all of age 0.
  for (int block = 10; block < 17; ++block) {
    auto held = come(fmt::format("127.0.{}.1", block));
    ASSERT_TRUE(held) << block;
    newcomers.push_back(std::move(held->first));
  }
  // Nobody held is past the floor any more, so this one is refused just as the first newcomer was
  // at time 100.
  EXPECT_FALSE(come("127.0.17.1"));
  // Their challenges were already read, so the next read has to report the close directly.
  for (auto& f : flood) EXPECT_TRUE(f->closed_by_server(0));
  now = 104;
  // Answers the challenge it got one second earlier on the relay's clock, which proves that its
  // place was kept while seven others came in.
  slow->first->authenticate(EndpointSecretKey::generate(), slow->second);
  EXPECT_RELAYED_EXCHANGE(p);
}

TEST_F(RelayLoopback, AFloodOfUnauthenticatedConnectionsFromOneAddressKeepsNoOneElseOut) {
  qf::relay::ServerOptions options;
  options.max_unauthenticated = 12;
  options.max_unauthenticated_per_address = 4;
  // With the rates out of the way, the bound of 4 connections per address is what limits the
  // flood.
  options.auth_rate = options.block_auth_rate = 1000;
  options.auth_burst = options.block_auth_burst = 1000;
  start(options);
  // 40 connections from 127.0.0.2 that never answer, each reopened as soon
  // as the relay closes it: at most 4 are ever held.
  std::vector<std::unique_ptr<RawConn>> flood;
  int held = 0;
  for (int round = 0; round < 2; ++round) {
    // Destroying the connections closes their sockets. The second round shows that the places they
    // held were given back.
    flood.clear();
    // The relay counts the closed ones until it has seen them close.
    for (int tries = 0; tries < 1000 && server_->unauthenticated_count() > 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_->unauthenticated_count(), 0u);
    held = 0;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<RawConn>(server_->tcp_endpoint(), "127.0.0.2"));
      auto first = flood.back()->read();
      // Only a connection that received its challenge counts as held; a refused one fails this
      // first read. The connection stays open in `flood` either way until the next round.
      if (first.ok() && std::holds_alternative<Challenge>(*first)) ++held;
    }
    EXPECT_EQ(held, 4);
    EXPECT_LE(server_->unauthenticated_count(), 4u);
  }
  // Others still get in, and their datagrams go through.
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  EXPECT_RELAYED_EXCHANGE(p);
}

TEST_F(RelayLoopback, AFloodFromManyAddressesOfOneBlockHoldsOnlyTheBlocksShare) {
  qf::relay::ServerOptions options;
  options.max_unauthenticated = 16;
  options.max_unauthenticated_per_address = 4;
  options.max_unauthenticated_per_block = 8;
  options.auth_rate = options.block_auth_rate = 1000;
  options.auth_burst = options.block_auth_burst = 1000;
  start(options);
  // One block, sixteen addresses, four connections each: the block holds eight.
  std::vector<std::unique_ptr<RawConn>> flood;
  int held = 0;
  // The first two addresses already take the 8 places of the block, 4 each. The other 56 attempts
  // are refused although their own addresses hold nothing.
  for (int a = 1; a <= 16; ++a) {
    for (int k = 0; k < 4; ++k) {
      const auto from = fmt::format("127.0.1.{}", a);
      flood.push_back(std::make_unique<RawConn>(server_->tcp_endpoint(), from.c_str()));
      auto first = flood.back()->read();
      if (first.ok() && std::holds_alternative<Challenge>(*first)) ++held;
    }
  }
  // Half of the 16 places stay free for clients from other blocks, which the pair below relies on.
  EXPECT_EQ(held, 8);
  // A real pair from elsewhere still connects while every flood connection
  // is held open, and a relay-only exchange passes.
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  EXPECT_RELAYED_EXCHANGE(p);
}

TEST_F(RelayLoopback, AuthenticationAttemptsBeyondTheRateAreRefused) {
  qf::relay::ServerOptions options;
  options.auth_rate = 0.5;
  options.auth_burst = 5;
  start(options);
  int authenticated = 0;
  int refused = 0;
  for (int i = 0; i < 15; ++i) {
    // The connection lives for one pass of the loop and is closed at its end, so attempts add up
    // over time while connections do not.
    RawConn conn(server_->tcp_endpoint(), "127.0.0.2");
    auto first = conn.read();
    if (!first.ok()) {
      // A refused attempt ends before the challenge, so it costs the relay no signature check.
      ++refused;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Challenge>(*first));
    conn.authenticate(EndpointSecretKey::generate(), std::get<Challenge>(*first));
    ++authenticated;
  }
  // The burst, and at most one more refilled while the loop ran.
  EXPECT_GE(authenticated, 5);
  EXPECT_LE(authenticated, 6);
  // Each attempt ended in one of the two ways; the sum would fall short if a failed check had left
  // the loop early.
  EXPECT_EQ(authenticated + refused, 15);
  // Another address is not held to that address's rate.
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  EXPECT_RELAYED_EXCHANGE(p);
}

TEST_F(RelayLoopback, ClientsBeyondTheBoundAreRefusedWhileTheOthersKeepWorking) {
  qf::relay::ServerOptions options;
  options.max_clients = 3;
  start(options);
  // The relay reports the bound it was given. The pair and the third client below fill it exactly.
  EXPECT_EQ(server_->max_clients(), 3u);
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  const auto kc = EndpointSecretKey::generate();
  RawConn third(server_->tcp_endpoint());
  third.authenticate(kc);

  for (int i = 0; i < 5; ++i) {
    RawConn extra(server_->tcp_endpoint());
    // Written out by hand, since authenticate() would insist on being accepted. The answer is
    // correct, so the refusal is about room and says so, unlike the text for a failed
    // authentication.
    extra.write(encode(answer_challenge(extra.challenge(), EndpointSecretKey::generate())));
    auto verdict = extra.read();
    ASSERT_TRUE(verdict.ok());
    EXPECT_EQ(*verdict, Message(AuthFailed{"relay is full"}));
    EXPECT_FALSE(extra.read().ok());
  }
  EXPECT_FALSE(connect(EndpointSecretKey::generate()).ok());
  EXPECT_EQ(server_->authenticated_count(), 3u);
  EXPECT_RELAYED_EXCHANGE(p);
  // A connected id may still replace its own connection when full.
  RawConn again(server_->tcp_endpoint());
  // The same id comes back, so it takes over the place of `third` and the number of clients does
  // not grow.
  again.authenticate(kc);
}

TEST_F(RelayLoopback, ClientsBeyondTheirBlocksShareAreRefused) {
  qf::relay::ServerOptions options;
  options.max_clients_per_block = 2;
  start(options);
  RawConn a(server_->tcp_endpoint(), "127.0.3.1");
  RawConn b(server_->tcp_endpoint(), "127.0.3.2");
  a.authenticate(EndpointSecretKey::generate());
  b.authenticate(EndpointSecretKey::generate());
  RawConn c(server_->tcp_endpoint(), "127.0.3.3");
  c.write(encode(answer_challenge(c.challenge(), EndpointSecretKey::generate())));
  auto verdict = c.read();
  ASSERT_TRUE(verdict.ok());
  EXPECT_EQ(*verdict, Message(AuthFailed{"relay is full"}));
  RawConn d(server_->tcp_endpoint(), "127.0.4.1");
  d.authenticate(EndpointSecretKey::generate());
  // The clients a, b and d are counted; c was told no and never became one.
  EXPECT_EQ(server_->authenticated_count(), 3u);
}

TEST_F(RelayLoopback, ClientsThatNeverReadStayWithinTheBudgetAndAreClosed) {
  qf::relay::ServerOptions options;
  // One queue may hold 256 KiB and all of them together 384 KiB. Two clients that do not read
  // could ask for 512 KiB, so the common budget is reached before both queues are full.
  options.client_queue_bytes = 256 * 1024;
  options.queue_budget_bytes = 384 * 1024;
  options.blocked_timeout = 500ms;
  // Far longer than the test runs, so the never-readers are closed for blocking the relay's writes
  // and not for being silent.
  options.idle_timeout = 60s;
  start(options);
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p));
  // Two clients that authenticate and never read again.
  const auto ks1 = EndpointSecretKey::generate();
  const auto ks2 = EndpointSecretKey::generate();
  // With a receive buffer of 4096 bytes little can wait in the kernel, so datagrams soon pile up
  // in the relay's own queue.
  RawConn sink1(server_->tcp_endpoint(), "127.0.0.1", 4096);
  RawConn sink2(server_->tcp_endpoint(), "127.0.0.1", 4096);
  sink1.authenticate(ks1);
  sink2.authenticate(ks2);
  ASSERT_TRUE(eventually([&] { return server_->authenticated_count() == 4; }));

  const Bytes payload(60000, 0x33);
  std::size_t most = 0;
  bool exchanged = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Goes on until both never-readers are closed, which leaves the pair, or until 20 seconds have
  // passed; the count is checked again after the loop.
  while (server_->authenticated_count() > 2 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 8; ++i) {
      (void)p.a->send(ks1.public_key(), payload);
      (void)p.a->send(ks2.public_key(), payload);
    }
    most = std::max(most, server_->queued_bytes());
    // More than 256 KiB cannot come from a single client's queue, so at this point both
    // never-readers are holding part of the budget.
    if (!exchanged && most > 256 * 1024) {
      // The budget is taken up: a real exchange still goes through.
      EXPECT_RELAYED_EXCHANGE(p);
      exchanged = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(exchanged);
  EXPECT_LE(most, options.queue_budget_bytes);
  EXPECT_GT(most, options.client_queue_bytes / 2);
  // Both never-readers are gone, and their queues with them.
  EXPECT_EQ(server_->authenticated_count(), 2u);
  EXPECT_TRUE(eventually([&] { return server_->queued_bytes() == 0; }));
  // Datagrams that were on their way before the close are read first, so up to 1000 messages are
  // allowed before the connection has to end.
  EXPECT_TRUE(sink1.closed_by_server(1000));
  EXPECT_RELAYED_EXCHANGE(p);
}

TEST_F(RelayLoopback, SilentConnectionsAreClosedBeforeAndAfterAuthenticating) {
  qf::relay::ServerOptions options;
  // Limits far above a loaded machine's (or a sanitizer build's) stalls: a
  // handshake that outlasts the login limit would be closed for the wrong
  // reason, and keep-alives fifteen times per idle period leave room to spare.
  options.auth_timeout = 3s;
  options.idle_timeout = 3s;
  start(options);
  RawConn unauthenticated(server_->tcp_endpoint());
  // Reads the challenge and never answers it. Taking it off first lets the next check demand that
  // nothing but the close follows.
  unauthenticated.challenge();
  EXPECT_TRUE(unauthenticated.closed_by_server(0));

  // A client's keep-alive holds its connection open past the idle time: a
  // silent one that authenticated after it is closed meanwhile.
  RelayClientOptions client_options;
  client_options.keepalive = 200ms;
  // Connected before the silent client, so by the time that one is closed for idling, this one has
  // been open for longer than the idle time.
  auto client = connect(EndpointSecretKey::generate(), client_options);
  ASSERT_TRUE(client.ok()) << client.error().detailed();
  RawConn idle(server_->tcp_endpoint());
  idle.authenticate(EndpointSecretKey::generate());
  EXPECT_TRUE(idle.closed_by_server(0));
  EXPECT_FALSE((*client)->is_closed());
  // Only the client with the keep-alive is left. The count is waited for because the relay may
  // lower it a moment after closing the socket.
  EXPECT_TRUE(eventually([&] { return server_->authenticated_count() == 1u; }));
}

TEST_F(RelayLoopback, ProbeAnswersTheObservedSourceAddress) {
  start();
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ProbeTxId txid{};
  txid.fill(3);
  socket.send_to(asio::buffer(encode_probe_request(txid)), *server_->probe_endpoint());
  std::array<std::uint8_t, 128> buf;
  udp::endpoint from;
  const auto n = socket.receive_from(asio::buffer(buf), from);
  auto answer = parse_probe_response(std::span<const std::uint8_t>(buf.data(), n));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->txid, txid);
  EXPECT_EQ(answer->observed, socket.local_endpoint());
  // The answer has to come from the endpoint that was asked; many NATs and firewalls let nothing
  // else back in.
  EXPECT_EQ(from, *server_->probe_endpoint());
}

TEST_F(RelayLoopback, ClientErrorsNameTheRelay) {
  start();
  const auto key = EndpointSecretKey::generate();
  RelayClientOptions bad_url;
  bad_url.url = "ftp://127.0.0.1:1";
  auto r = connect(key, bad_url);
  ASSERT_FALSE(r.ok());
  // message() is the outermost error only and has to name the URL as it was given. The cause
  // behind it is part of detailed().
  EXPECT_EQ(r.error().message(), "cannot connect to relay ftp://127.0.0.1:1");

  // Nobody listens on the port (held, so no other test can take it meanwhile).
  const qf::testing::DeadPorts dead;
  RelayClientOptions refused;
  refused.url = dead.tcp_url();
  r = connect(key, refused);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detailed().find("cannot connect"), std::string::npos);
}

// ---- TLS -------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1 and "localhost", written as PEM.
void make_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  // The ASSERTs in this function return only from it, so the caller has to ask HasFatalFailure()
  // before it uses the files.
  gnutls_x509_privkey_t key;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // Version 3 is required for the extensions set below, among them the names the certificate is
  // valid for.
  ASSERT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  const unsigned char serial[] = {1, 2, 3, 4};
  ASSERT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  const auto now = std::time(nullptr);
  // Valid from an hour ago until a day from now, so a small difference between clocks does not
  // make it invalid.
  ASSERT_EQ(gnutls_x509_crt_set_activation_time(crt, now - 3600), 0);
  ASSERT_EQ(gnutls_x509_crt_set_expiration_time(crt, now + 86400), 0);
  ASSERT_EQ(gnutls_x509_crt_set_dn(crt, "CN=quillferry test relay", nullptr), 0);
  ASSERT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  // Marks the certificate as a CA without a limit on the path length, because the clients load
  // this same file as the CA they check the relay against.
  ASSERT_EQ(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), 0);
  ASSERT_EQ(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN), 0);
  const unsigned char loopback[] = {127, 0, 0, 1};
  ASSERT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, sizeof loopback,
                                                 GNUTLS_FSAN_APPEND),
            0);
  ASSERT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), 0);
  // Signed last, since the signature covers the fields set above. Subject and issuer are the same
  // certificate, which makes it self-signed.
  ASSERT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  const auto write = [](const std::filesystem::path& path, const gnutls_datum_t& d) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // complete when the server opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data), d.size);
  };
  gnutls_datum_t out;
  ASSERT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), 0);
  write(cert_file, out);
  // gnutls allocated the exported text and the caller has to free it; `out` is then used again for
  // the key.
  gnutls_free(out.data);
  ASSERT_EQ(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), 0);
  write(key_file, out);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

TEST_F(RelayLoopback, TlsWorksWithTheRelaysCaAndFailsWithoutIt) {
  qf::testing::TempFolder dir;
  const auto cert = dir.path() / "relay.pem";
  const auto key_file = dir.path() / "relay.key";
  const auto other_cert = dir.path() / "other.pem";
  const auto other_key = dir.path() / "other.key";
  make_certificate(cert, key_file);
  // Made in the same way for the same names but with another key, so a client that trusts only
  // this one fails over the issuer and not over the name.
  make_certificate(other_cert, other_key);
  ASSERT_FALSE(HasFatalFailure());

  qf::relay::ServerOptions options;
  options.tls_cert = cert;
  options.tls_key = key_file;
  start(options);
  const auto https = fmt::format("https://127.0.0.1:{}", server_->tcp_endpoint().port());
  RelayClientOptions trusted;
  trusted.url = https;
  // The relay's own certificate serves as the client's CA file, which works because it is
  // self-signed and marked as a CA.
  trusted.ca_file = cert;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connect_pair(p, trusted));
  ASSERT_TRUE(p.a->send(p.kb.public_key(), Bytes(5000, 1)));
  auto ev = recv(*p.b);
  ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
  EXPECT_EQ(std::get<RelayDatagram>(*ev).data, Bytes(5000, 1));
  // A run of datagrams larger than a TLS record, queued at once: frames cut
  // across records and reads arrive whole and in order.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(p.a->send(p.kb.public_key(), Bytes(17000 + i, static_cast<std::uint8_t>(i))));
  // The sizes run from 17000 to 17059 bytes, while a TLS record carries at most 16384, so each
  // frame needs more than one record. Size and fill value both give the number of the datagram.
  for (int i = 0; i < 60; ++i) {
    ev = recv(*p.b);
    ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev)) << i;
    EXPECT_EQ(std::get<RelayDatagram>(*ev).data, Bytes(17000 + i, static_cast<std::uint8_t>(i))) << i;
  }

  // One client gets no CA file, the other gets the wrong one. Both have to fail in the handshake,
  // before the relay protocol starts.
  for (const auto& ca : {std::optional<std::filesystem::path>{}, std::optional(other_cert)}) {
    RelayClientOptions untrusted;
    untrusted.url = https;
    untrusted.ca_file = ca;
    auto r = connect(EndpointSecretKey::generate(), untrusted);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().detailed().find("TLS handshake failed"), std::string::npos) << r.error().detailed();
  }
  // A plain client against the TLS relay fails too, without harming it.
  RelayClientOptions plain;
  plain.url = url();
  // The limit is needed because both sides wait: in TLS the client speaks first, while in the
  // relay protocol the client waits for the relay's challenge.
  plain.connect_timeout = 2s;
  EXPECT_FALSE(connect(EndpointSecretKey::generate(), plain).ok());
  // The pair connected over TLS before the failed attempts, and its connections must still carry
  // datagrams after them.
  ASSERT_TRUE(p.b->send(p.ka.public_key(), Bytes{7}));
  ev = recv(*p.a);
  ASSERT_TRUE(ev && std::holds_alternative<RelayDatagram>(*ev));
}

// ---- the executable --------------------------------------------------------

TEST_F(RelayLoopback, TheExecutableServesAndExitsCleanlyOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. It also closes its copy of the read
  // end, which only the test uses.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {QF_RELAY_EXE, "--listen", "127.0.0.1:0", "--probe-port", "0"};
  // The pointers lead into the strings in `args`, so that vector must stay unchanged until the
  // spawn. The array has to end with a null pointer, as the one for the environment does.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string no_color = "NO_COLOR=1";
  std::string filter = "QUILLFERRY_LOG=info";
  // This is the child's complete environment; nothing of the test's own is passed on, so its log
  // settings cannot change the output searched below.
  std::vector<char*> envp = {no_color.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QF_RELAY_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // "... relay listening tcp=127.0.0.1:PORT tls=false probe=..."
  std::string output;
  std::size_t at = std::string::npos;
  char buf[512];
  // Reads until the space behind the address has arrived as well, because a read may end in the
  // middle of the port. It also stops when the child closes its output, for instance because it
  // failed to start.
  while ((at = output.find("tcp=")) == std::string::npos || output.find(' ', at) == std::string::npos) {
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(at, std::string::npos) << output;
  const auto address = output.substr(at + 4, output.find(' ', at) - at - 4);
  RelayClientOptions options;
  options.url = "http://" + address;
  auto client = connect(EndpointSecretKey::generate(), options);
  EXPECT_TRUE(client.ok()) << output;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Reads on until the child's end of the pipe is closed. This collects the last log lines and
  // also keeps the child from blocking on a full pipe while it shuts down.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal itself does not count as having exited. This tells a relay that
  // handled SIGTERM from one that was simply ended by it.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("shutting down"), std::string::npos) << output;
}

}  // namespace
