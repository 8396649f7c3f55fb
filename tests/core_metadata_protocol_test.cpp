// The metadata protocol end to end on loopback: the server's answer and its
// refusals, the client's checks against hostile servers, the ticket preview's
// attempts, and its check of the sender's description against what the
// ticket verifies.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/display_name.hpp"
#include "core/inbound/metadata_client.hpp"
#include "core/inbound/preview.hpp"
#include "core/inbound/receive.hpp"
#include "core/outbound/import.hpp"
#include "core/outbound/metadata_protocol.hpp"
#include "core/text.hpp"
#include "core/ticket.hpp"
#include "platform/blobs/net.hpp"
#include "platform/p2p/router.hpp"
#include "platform/runtime/sync.hpp"
#include "src/media/bundle.hpp"
#include "src/commands/receive_errors.hpp"
#include "src/commands/sharing.hpp"
#include "src/commands/ticket_preview.hpp"
#include "support/dead_ports.hpp"
#include "support/log_lines.hpp"
#include "support/p2p_harness.hpp"
#include "support/recording_handle.hpp"
#include "support/temp_folder.hpp"
#include "core/work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillferry_core::core;
using namespace quillferry_core::core;
using namespace quillferry_core::core::outbound;
using inbound::fetch_metadata_attempt;
using inbound::MetadataClientLimits;
using qf::p2p::Endpoint;
using qf::p2p::EndpointAddr;
using qf::p2p::EndpointSecretKey;
using qf::p2p::Router;
using qf::p2p::testing::loopback_addr;
using qf::p2p::testing::loopback_config;
using qf::runtime::Task;

const std::string kAlpn(METADATA_ALPN);

// A record with every field filled, so a field lost on the way shows in a comparison. Its size of
// 1048576 is also the length of the noise file that the preview tests share under the same name.
FileMetadata sample() {
  return {"clip.mp4", 1048576, "dGh1bWI=", "video/mp4", "desk", "linux", "1.0.2"};
}

// A JSON text of exactly `n` bytes (n >= 25).
FileMetadata record_of_json_size(std::size_t n) {
  // The text around the name, {"file_name":"","size":0}, is 25 bytes long, which leaves n - 25 for
  // the name; the fields left unset add nothing. The letter 'a' needs no escape, so each one is
  // exactly one byte. A smaller n would wrap around in the subtraction.
  FileMetadata m{std::string(n - 25, 'a'), 0};
  EXPECT_EQ(serialize_file_metadata(m).size(), n);
  return m;
}

using qf::testing::Lines;

// A running sender and the address to reach it. The address is kept apart because the endpoint
// itself is not returned by the functions that start one.
struct Sender {
  Router router;
  EndpointAddr addr;
};

using Handlers = std::vector<std::pair<std::string, std::shared_ptr<qf::p2p::ProtocolHandler>>>;

// Starts one endpoint on loopback with a router that hands each connection to the handler
// registered for its protocol. With the defaults a sender gets a new identity and a free port; a
// given key and port let a test start the very sender that an earlier ticket names.
Sender serve_all(qf::runtime::Runtime& rt, Handlers handlers, EndpointSecretKey key = EndpointSecretKey::generate(),
                 std::uint16_t port = 0) {
  std::vector<std::string> alpns;
  // The protocol names are gathered first, since the endpoint needs them when it binds, while the
  // handlers are moved into the router only afterwards.
  for (const auto& h : handlers) alpns.push_back(h.first);
  auto config = loopback_config(alpns);
  config.secret_key = key;
  config.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
  auto ep = Endpoint::bind(config);
  // Throws because an ASSERT can be used only in a function that returns void.
  if (!ep) throw std::runtime_error(ep.error().detailed());
  auto addr = loopback_addr(*ep);
  Router::Builder builder(*ep);
  for (auto& h : handlers) builder.accept(h.first, std::move(h.second));
  return {builder.spawn(rt.executor()), addr};
}

// A sender with the metadata protocol alone, which is enough for tests that do not check the
// description against the ticket's content.
Sender serve(qf::runtime::Runtime& rt, std::shared_ptr<qf::p2p::ProtocolHandler> handler,
             EndpointSecretKey key = EndpointSecretKey::generate(), std::uint16_t port = 0) {
  return serve_all(rt, {{kAlpn, std::move(handler)}}, key, port);
}

// Serves exactly one connection with `protocol` and answers how its run ended.
Task<CoreResult<void>> serve_one(Endpoint ep, std::shared_ptr<MetadataProtocol> protocol) {
  auto accept = ep.accept();
  auto conn = co_await std::move(accept);
  QF_CO_TRY(conn);
  // The protocol runs directly in this task and not under a router, so its own result can be
  // returned and its error text compared.
  auto run = protocol->accept(std::move(conn).value());
  co_return co_await std::move(run);
}

// A raw client: sends `request` on one stream and reads everything up to the end.
Task<CoreResult<std::vector<std::uint8_t>>> exchange(Endpoint client, EndpointAddr to,
                                                     std::vector<std::uint8_t> request) {
  auto connect = client.connect(to, kAlpn);
  auto conn = co_await std::move(connect);
  QF_CO_TRY(conn);
  auto open = conn->open_bi();
  auto bi = co_await std::move(open);
  QF_CO_TRY(bi);
  // The sending side is not finished after the request, so the server has to answer on the marker
  // byte alone and may not wait for the end of the stream.
  auto write = bi->send.write_all(request);
  QF_CO_TRY(co_await std::move(write));
  // The 64 bytes above the limit leave room for the length prefix, so a largest answer would still
  // be read whole.
  auto read = bi->recv.read_to_end(METADATA_MAX_LEN + 64);
  co_return co_await std::move(read);
}

// For the largest records: eight MiB may take longer than the default read
// limit in a sanitizer build on a busy machine, and the limit is not what
// those cases are about.
MetadataClientLimits unhurried() {
  // Only the read limit is raised; the other limits keep their defaults.
  MetadataClientLimits limits;
  limits.read = std::chrono::minutes(5);
  return limits;
}

// Makes a single attempt without the preview's retries or its check against the ticket, so a test
// sees the protocol's own error. The arguments are taken by value and therefore live in the
// coroutine for as long as it runs.
Task<CoreResult<FileMetadata>> attempt(Endpoint client, EndpointAddr to, MetadataClientLimits limits = {}) {
  auto run = fetch_metadata_attempt(client, 1, "default", to, limits);
  co_return co_await std::move(run);
}

// Shares one runtime and one client endpoint within a test. Senders are made by each test, which
// also shuts their routers down.
class MetadataProtocolTest : public ::testing::Test {
 protected:
  qf::runtime::Runtime rt{4, 4};
  Endpoint client = *Endpoint::bind(loopback_config());

  // Runs one raw exchange against a one-connection server and answers both ends.
  std::pair<CoreResult<void>, CoreResult<std::vector<std::uint8_t>>> one_exchange(
      std::shared_ptr<MetadataProtocol> protocol, std::vector<std::uint8_t> request) {
    auto server_ep = *Endpoint::bind(loopback_config({kAlpn}));
    // The server is started as a task of its own before the client runs, because the exchange
    // blocks this thread until it ends. The join afterwards gives the protocol's result once the
    // connection has been served.
    auto server = qf::runtime::spawn(rt.executor(), serve_one(server_ep, std::move(protocol)));
    auto got = rt.block_on(exchange(client, loopback_addr(server_ep), std::move(request)));
    auto served = rt.block_on(server.join());
    // The join's own result says whether the task ran to its end; the protocol's success or
    // failure is the value inside it and is left for the caller to check.
    EXPECT_TRUE(served.ok());
    return {std::move(served).value(), std::move(got)};
  }
};

// `n` as the length prefix, then `bytes`.
std::vector<std::uint8_t> with_length(std::uint32_t n, std::string_view bytes) {
  // `n` is not compared with the bytes that follow, so a test can announce a length that is false.
  const auto prefix = encode_metadata_length(n);
  std::string out(prefix.begin(), prefix.end());
  out += bytes;
  return {out.begin(), out.end()};
}

// The honest form, where the announced length is the length of the text. The text's size must fit
// in 32 bits.
std::vector<std::uint8_t> framed(std::string_view json) {
  return with_length(static_cast<std::uint32_t>(json.size()), json);
}

TEST_F(MetadataProtocolTest, AnswersTheRequestWithLengthJsonAndEnd) {
  Lines log;
  auto [served, got] = one_exchange(std::make_shared<MetadataProtocol>(sample()), {1});
  EXPECT_TRUE(served.ok()) << served.error().detailed();
  ASSERT_TRUE(got.ok()) << got.error().detailed();
  const auto json = serialize_file_metadata(sample());
  // Compares the whole stream, so a wrong prefix, a changed byte or anything after the JSON would
  // fail here.
  EXPECT_EQ(*got, framed(json));
  EXPECT_EQ(log.with("metadata protocol bi stream accepted").size(), 1u);
  EXPECT_EQ(log.with("metadata request marker received").size(), 1u);
  ASSERT_FALSE(log.with("metadata sent").empty());
  // The logged count is that of the JSON alone, without the length prefix.
  EXPECT_NE(log.with("metadata sent")[0].find("bytes=" + std::to_string(json.size())), std::string::npos);
}

TEST_F(MetadataProtocolTest, RefusesWithoutSendingAnything) {
  struct Case {
    std::optional<FileMetadata> record;
    std::vector<std::uint8_t> request;
    std::string error;
  };
  // The limit is 8388608 bytes, so a record one byte longer is refused, and its message gives the
  // record's real size. A missing record is refused after a valid marker, while the first two
  // cases fail on the marker itself.
  const std::vector<Case> cases = {
      {sample(), {2}, "invalid metadata request marker: 2"},
      {sample(), {0}, "invalid metadata request marker: 0"},
      {std::nullopt, {1}, "metadata unavailable"},
      {record_of_json_size(METADATA_MAX_LEN + 1), {1}, "metadata payload too large: 8388609 bytes"},
  };
  for (const auto& c : cases) {
    auto [served, got] = one_exchange(std::make_shared<MetadataProtocol>(c.record), c.request);
    ASSERT_FALSE(served.ok()) << c.error;
    EXPECT_EQ(served.error().message(), c.error);
    // The stream and the connection are dropped: the client reads no byte.
    EXPECT_TRUE(!got.ok() || got->empty()) << c.error << ": got " << got->size() << " bytes";
  }
}

TEST_F(MetadataProtocolTest, ARecordOfExactlyTheLimitIsServedAndRead) {
  // With the refusal of one byte more above, this fixes the limit as inclusive on the server's
  // side and on the client's.
  const auto record = record_of_json_size(METADATA_MAX_LEN);
  auto sender = serve(rt, std::make_shared<MetadataProtocol>(record));
  auto got = rt.block_on(attempt(client, sender.addr, unhurried()));
  ASSERT_TRUE(got.ok()) << got.error().detailed();
  EXPECT_EQ(*got, record);
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

TEST_F(MetadataProtocolTest, AClientThatOpensNoStreamEndsTheRunQuietly) {
  Lines log;
  auto server_ep = *Endpoint::bind(loopback_config({kAlpn}));
  MetadataServerLimits limits;
  // Shortened so that the test does not have to wait for the default limit.
  limits.accept_bi = 200ms;
  auto server = qf::runtime::spawn(rt.executor(),
                                   serve_one(server_ep, std::make_shared<MetadataProtocol>(sample(), limits)));
  auto to = loopback_addr(server_ep);
  // The connection is returned and held in `conn` until the server has ended. If it were dropped
  // here, the server could end because the peer had gone and not because its own limit ran out.
  auto conn = rt.block_on([](Endpoint c, EndpointAddr a) -> Task<CoreResult<qf::p2p::Connection>> {
    auto connect = c.connect(a, kAlpn);
    co_return co_await std::move(connect);
  }(client, to));
  ASSERT_TRUE(conn.ok());
  auto served = rt.block_on(server.join());
  ASSERT_TRUE(served.ok());
  // A peer that connects and then asks for nothing counts as a normal end, so the result is a
  // success and the log calls the timeout benign.
  EXPECT_TRUE(served->ok());
  EXPECT_EQ(log.with("metadata accept_bi timeout (benign)").size(), 1u);
}

TEST_F(MetadataProtocolTest, TwoPreviewsAtOnceBothGetTheRecord) {
  auto sender = serve(rt, std::make_shared<MetadataProtocol>(sample()));
  // The second preview has an endpoint of its own, so the sender sees two separate peers, both
  // served by the same protocol object.
  auto other = *Endpoint::bind(loopback_config());
  auto a = qf::runtime::spawn(rt.executor(), attempt(client, sender.addr));
  auto b = qf::runtime::spawn(rt.executor(), attempt(other, sender.addr));
  auto ra = rt.block_on(a.join());
  auto rb = rt.block_on(b.join());
  // The outer result is the task's and the inner one the attempt's. Both must be good before the
  // record is read through the two levels below.
  ASSERT_TRUE(ra.ok() && ra->ok());
  ASSERT_TRUE(rb.ok() && rb->ok());
  EXPECT_EQ(**ra, sample());
  EXPECT_EQ(**rb, sample());
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

// A server that answers the request byte with fixed bytes, then waits for the
// client to go away (so that nothing it sent is abandoned).
struct Scripted : qf::p2p::ProtocolHandler {
  std::vector<std::uint8_t> answer;
  // When false, the sending side stays open after the answer, so the client gets neither more
  // bytes nor an end of stream.
  bool finish = true;
  Scripted(std::vector<std::uint8_t> a, bool f) : answer(std::move(a)), finish(f) {}
  Task<qf::Result<void>> accept(qf::p2p::Connection conn) override {
    auto accept_bi = conn.accept_bi();
    auto bi = co_await std::move(accept_bi);
    QF_CO_TRY(bi);
    std::array<std::uint8_t, 1> marker{};
    // The marker's value is not looked at; reading it only makes sure that the client has asked
    // before the answer goes out.
    auto read_marker = bi->recv.read_exact(marker);
    QF_CO_TRY(co_await std::move(read_marker));
    auto write = bi->send.write_all(answer);
    QF_CO_TRY(co_await std::move(write));
    if (finish) {
      auto fin = bi->send.finish();
      QF_CO_TRY(co_await std::move(fin));
    }
    std::array<std::uint8_t, 1> tail{};
    // Waits until the client sends more or goes away, for ten seconds at most. Returning at once
    // would drop the connection and could lose bytes still on their way. The outcome does not
    // matter, so it is ignored.
    auto client_end = qf::runtime::timeout(10s, bi->recv.read(tail));
    (void)co_await std::move(client_end);
    co_return qf::Result<void>();
  }
};

// Announces a body and sends none of it.
std::vector<std::uint8_t> length_only(std::uint32_t n) { return with_length(n, ""); }

TEST_F(MetadataProtocolTest, ClientRefusesHostileAnswers) {
  const std::string good = serialize_file_metadata(sample());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> answer;
    std::string error;  // a prefix of the expected message; empty: succeeds
  };
  // A length of zero or above the limit is refused from the prefix alone, as no body follows it in
  // those cases. Within an announced body only whitespace may come after the value. Bytes beyond
  // the announced length are never looked at, so they do no harm. The 100000 nested brackets must
  // end as a decode error and not use up the stack.
  const std::vector<Case> cases = {
      {"zero length", length_only(0), "invalid metadata length: 0"},
      {"one above the limit", length_only(METADATA_MAX_LEN + 1), "invalid metadata length: 8388609"},
      {"largest length", length_only(0xffffffffu), "invalid metadata length: 4294967295"},
      {"2 of 4 length bytes", {0, 0}, "metadata read length failed: early eof"},
      {"short body", with_length(10, "{\"a"), "metadata read body failed: early eof"},
      {"not JSON", framed("not json"), "metadata json decode failed: "},
      {"not an object", framed("\"x\""), "metadata json decode failed: "},
      {"no file_name", framed(R"({"size":1})"), "metadata json decode failed: missing field `file_name`"},
      {"negative size", framed(R"({"file_name":"a","size":-1})"), "metadata json decode failed: "},
      {"second value after the body", framed(good + "{}"), "metadata json decode failed: "},
      {"deep nesting", framed(std::string(100000, '[') + std::string(100000, ']')), "metadata json decode failed: "},
      {"trailing whitespace", framed(good + " \n"), ""},
      {"bytes after the announced body", with_length(static_cast<std::uint32_t>(good.size()), good + "xy"), ""},
  };
  for (const auto& c : cases) {
    // Each case gets a sender of its own, as the scripted answer is fixed when the handler is
    // made.
    auto sender = serve(rt, std::make_shared<Scripted>(c.answer, true));
    auto got = rt.block_on(attempt(client, sender.addr));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().detailed();
      EXPECT_EQ(*got, sample()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind with position 0 matches at the start only, so this is a test for a prefix. Where the
      // JSON library words the rest of the message, the case leaves it open.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().message();
    }
    EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
  }
}

TEST_F(MetadataProtocolTest, AnAnnouncedBodyOfExactlyTheLimitIsRead) {
  // Whitespace after the value is allowed, so a small record fills the limit.
  const std::string good = serialize_file_metadata(sample());
  // The padding is the limit less the record's own length, so the announced length comes to
  // METADATA_MAX_LEN exactly.
  auto sender = serve(rt, std::make_shared<Scripted>(framed(good + std::string(METADATA_MAX_LEN - good.size(), ' ')), true));
  auto got = rt.block_on(attempt(client, sender.addr, unhurried()));
  ASSERT_TRUE(got.ok()) << got.error().detailed();
  EXPECT_EQ(*got, sample());
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

TEST_F(MetadataProtocolTest, ASilentServerCostsTheReadLimit) {
  // The length promises 100 bytes, none follow and the stream stays open, so nothing but the
  // client's own limit can end the read.
  auto sender = serve(rt, std::make_shared<Scripted>(length_only(100), false));
  MetadataClientLimits limits;
  // Well below the ten seconds that the scripted server waits for, so the client gives up first.
  limits.read = 300ms;
  auto got = rt.block_on(attempt(client, sender.addr, limits));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "metadata read timeout");
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

// ---- the ticket preview ----

std::string ticket_for(const EndpointAddr& addr, const ContentHash& hash = ContentHash{}) {
  // HashSeq marks the hash as that of a collection and not of a single file. Tests that end before
  // the content is checked can leave the hash out.
  return TransferTicket(addr, hash, BlobFormat::HashSeq).to_string();
}

// Keeps the preview's endpoint on loopback; port 0 lets the system choose a free port.
inbound::ReceiveOptions loopback_options() {
  inbound::ReceiveOptions o;
  o.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  return o;
}

// Files as a share holds them: imported into a store of their own the way a
// share imports them, into the collection its ticket names.
struct SharedFiles {
  // Declared first and so destroyed last: the import and the store are gone before the folder that
  // holds their files is removed.
  qf::testing::TempFolder dir;
  std::shared_ptr<qf::blobs::Store> store;
  // Empty until shared_files() has finished the import; hash() must not be called before that.
  std::optional<ShareImport> imported;

  const ContentHash& hash() const { return imported->root_tag.hash(); }
};

// Writes each pair of name and content below files/, then imports them into a store beside it. The
// name serves as the path on disk and as the name in the collection, so "tools/run.sh" gives a
// file in a subfolder.
std::unique_ptr<SharedFiles> shared_files(qf::runtime::Runtime& rt,
                                          const std::vector<std::pair<std::string, std::string>>& files) {
  auto shared = std::make_unique<SharedFiles>();
  std::vector<ShareEntry> entries;
  for (const auto& [name, content] : files) {
    const auto path = shared->dir / "files" / name;
    qf::testing::write_file(path, content);
    entries.push_back({name, path});
  }
  shared->store = *qf::blobs::Store::load(shared->dir / "store");
  auto imported = rt.block_on(import_share_entries(shared->store, std::move(entries)));
  // Throws so that a failed import ends the test with its reason and does not leave a half-filled
  // object to be used.
  if (!imported) throw std::runtime_error(imported.error().detailed());
  shared->imported.emplace(std::move(*imported));
  return shared;
}

// The blob protocol over the files; the requests it is sent go to `requests`.
std::shared_ptr<qf::p2p::ProtocolHandler> blob_handler(
    const SharedFiles& files, std::optional<qf::runtime::Sender<qf::blobs::ProviderEvent>> requests = std::nullopt) {
  qf::blobs::ProviderEventMask mask;
  // Reporting of get requests is asked for only when there is somewhere to send them; without a
  // channel the mask keeps its defaults.
  if (requests) mask.get = qf::blobs::ProviderEventMask::Get::Notify;
  return qf::blobs::BlobProtocolHandler::create(files.store, std::move(requests), mask);
}

// A sender as a share runs one: `record` over the metadata protocol, the
// files over the blob protocol.
Sender serve_share(qf::runtime::Runtime& rt, const SharedFiles& files, FileMetadata record,
                   EndpointSecretKey key = EndpointSecretKey::generate(), std::uint16_t port = 0) {
  // Both protocols share one endpoint and so one address, because the preview reads the record
  // from the sender and then asks the same sender about the ticket's content.
  return serve_all(rt, {{kAlpn, std::make_shared<MetadataProtocol>(std::move(record))},
                        {std::string(qf::blobs::BLOB_PROTOCOL_ALPN), blob_handler(files)}},
                   key, port);
}

// The check's scratch stores left by checks with `tmp` as their temporary directory.
std::vector<fs::path> scratch_stores(const fs::path& tmp) {
  // work_folder_in() makes the folder when it is not there yet, so the listing also works after a
  // preview that never used it. Names with another prefix are passed over.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(*quillferry_core::core::work_folder_in(tmp))) {
    if (e.path().filename().string().starts_with(inbound::RECV_DIR_PREFIX)) out.push_back(e.path());
  }
  return out;
}

TEST(MetadataAttemptPlan, ThirdAttemptGoesThroughTheRelayAloneWhenThereIsOne) {
  const auto id = EndpointSecretKey::generate().public_key();
  const asio::ip::udp::endpoint direct(asio::ip::address_v4::loopback(), 4000);
  // An address with both a relay and a direct path. Only such a mix gives the third attempt
  // something different to try.
  const EndpointAddr full{id, {"https://relay.example.test/"}, {direct}};
  auto plan = inbound::plan_metadata_attempts(full);
  ASSERT_EQ(plan.size(), 3u);
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(plan[i].label, "default");
    EXPECT_EQ(plan[i].number, i + 1);
    // The first two attempts use the whole address unchanged, direct path included.
    EXPECT_EQ(plan[i].addr, full);
  }
  EXPECT_EQ(plan[2].label, "relay-only");
  EXPECT_EQ(plan[2].number, 3u);
  // The last attempt keeps the identity and the relay but drops the direct address, so a direct
  // path that swallows packets cannot hold it up as well.
  EXPECT_EQ(plan[2].addr, (EndpointAddr{id, {"https://relay.example.test/"}, {}}));

  // Without a relay, dropping the direct address would leave nowhere to connect to, so these plans
  // keep the full address and the default label throughout.
  for (const auto& addr : {EndpointAddr{id, {}, {direct}}, EndpointAddr{id, {}, {}}}) {
    auto p = inbound::plan_metadata_attempts(addr);
    for (const auto& a : p) {
      EXPECT_EQ(a.label, "default");
      EXPECT_EQ(a.addr, addr);
    }
  }
  // The summary keeps the order of the attempts and gives each its number, label and error, so one
  // log line tells the whole story.
  EXPECT_EQ(inbound::metadata_failure_summary({{"default", 1, "a"}, {"default", 2, "b"}, {"relay-only", 3, "c"}}),
            "#1(default): a | #2(default): b | #3(relay-only): c");
}

TEST(PreviewCheck, TheNameThatStandsAndWhatReplacesIt) {
  // The announced size of 12345 differs from the 777 bytes that the content is said to have, so
  // each case shows which of the two was chosen.
  const FileMetadata announced{"holiday.jpg", 12345, "dGh1bWI=", "image/jpeg", "desk", "linux", "1.0.2"};
  // `names` is what the ticket's collection holds, `announced_name` what the sender claims and
  // `shown` what must come out. `mime` is compared only when the name was replaced.
  struct Case {
    std::vector<std::string> names;
    std::string announced_name;
    std::string shown;
    std::optional<std::string> mime;  // when the name is replaced
    std::uint64_t size = 777;
  };
  // A claimed name stands when the content could have been shared under it: as the single file, as
  // the common top folder, as the folder a packed archive was made from, or as "Multiple Files"
  // for several files. Otherwise the name comes from the content. "Photosx" does not lie in
  // "Photos", so folder names are compared whole.
  const std::vector<Case> cases = {
      {{"holiday.jpg"}, "holiday.jpg", "holiday.jpg", {}},
      {{"setup.exe"}, "holiday.jpg", "setup.exe", std::nullopt},
      // A packed folder: its contents' announced size (12345) stands beside
      // the name, never less than the archive's.
      {{".quillferry-compressed-My_Photos_1718000000000.tar.zst"}, "My Photos", "My Photos", {}, 12345},
      {{".quillferry-compressed-My_Photos_1718000000000.tar.zst"}, "holiday.jpg", "My Photos", "inode/directory"},
      {{"Photos/a.jpg", "Photos/sub/b.jpg"}, "Photos", "Photos", {}},
      {{"Photos/a.jpg"}, "holiday.jpg", "Photos", "inode/directory"},
      // A bundle: several items, or a folder among items that held no file.
      {{"a.txt", "Photos/b.jpg"}, "Multiple Files", "Multiple Files", {}},
      {{"Photos/a.jpg", "Photos/b.jpg"}, "Multiple Files", "Multiple Files", {}},
      {{"a.txt", "b.exe"}, "a.txt", "Multiple Files", "inode/directory"},
      {{"Photos/a.jpg", "Photosx/b.jpg"}, "Photos", "Multiple Files", "inode/directory"},
      // One file is never "Multiple Files".
      {{"setup.exe"}, "Multiple Files", "setup.exe", std::nullopt},
      {{".quillferry-bundle-1/a.txt", ".quillferry-bundle-1/b.txt"}, "Multiple Files", "Multiple Files", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced_name + " for " + c.names.front());
    FileMetadata in = announced;
    in.file_name = c.announced_name;
    // The content's size is 777 in each case, and the size expected by default is the same: the
    // sender's figure gives way to what the ticket verifies.
    const auto out = inbound::reconcile_metadata(in, {c.names, 777});
    EXPECT_EQ(out.file_name, c.shown);
    EXPECT_EQ(out.size, c.size);
    EXPECT_EQ(out.device_name, announced.device_name);
    EXPECT_EQ(out.app_version, announced.app_version);
    // A name that stands keeps its type and picture. Once the name is replaced, both described
    // something else: the picture is dropped and the type is either that of a folder or left
    // unset.
    if (c.shown == c.announced_name) {
      EXPECT_EQ(out.mime_type, announced.mime_type);
      EXPECT_EQ(out.thumbnail, announced.thumbnail);
    } else {
      EXPECT_EQ(out.mime_type, c.mime);
      EXPECT_EQ(out.thumbnail, std::nullopt);
    }
  }
  // The size alone may be wrong: the name, its type and picture stand.
  const auto sized = inbound::reconcile_metadata(announced, {{"holiday.jpg"}, 50'000'000});
  EXPECT_EQ(sized, (FileMetadata{"holiday.jpg", 50'000'000, "dGh1bWI=", "image/jpeg", "desk", "linux", "1.0.2"}));
  FileMetadata folder = announced;
  folder.file_name = "My Photos";
  // For a packed folder the larger figure counts: an archive of 50,000,000 bytes outweighs the
  // announced 12345, whereas in the table above 12345 outweighed 777.
  EXPECT_EQ(inbound::reconcile_metadata(folder, {{".quillferry-compressed-My_Photos_1.tar.zst"}, 50'000'000}).size,
            50'000'000u);

  // The check's requests are told apart from a receive's.
  const ContentHash h = ContentHash::from_bytes(std::array<std::uint8_t, 32>{7});
  // A sender can meet both kinds of request for the same hash, so the difference has to lie in the
  // shape of the request. An empty request is not taken for a check either.
  EXPECT_TRUE(inbound::is_preview_check_request(inbound::preview_sizes_request(h)));
  EXPECT_TRUE(inbound::is_preview_check_request(inbound::preview_names_request(h)));
  EXPECT_FALSE(inbound::is_preview_check_request(qf::blobs::GetRequest::sizes_and_first(h)));
  EXPECT_FALSE(inbound::is_preview_check_request(qf::blobs::GetRequest::hash_seq_all(h)));
  EXPECT_FALSE(inbound::is_preview_check_request(qf::blobs::GetRequest{}));
}

// Redirects the temporary directory to a folder of the test's own, so that scratch stores left by
// a preview can be found by listing that folder alone.
class TicketPreviewTest : public ::testing::Test {
 protected:
  TicketPreviewTest() : tmpdir_(tmp_.path()) {}

  qf::runtime::Runtime rt{4, 4};
  // Declared before `tmpdir_`, which is built from its path and must be gone before the folder is
  // removed.
  qf::testing::TempFolder tmp_;
  qf::testing::ScopedTmpdir tmpdir_;
};

TEST_F(TicketPreviewTest, CommandAnswersTheSendersRecordAsJson) {
  Lines log;
  // The content has the name and the length that sample() announces, so the check has nothing to
  // replace.
  auto files = shared_files(rt, {{"clip.mp4", qf::testing::noise(1048576)}});
  auto sender = serve_share(rt, *files, sample());
  const auto ticket = ticket_for(sender.addr, files->hash());
  // Takes the options the command itself uses and changes only the address it binds to.
  auto options = quillferry_lib::commands::ticket_preview_options();
  options.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  auto got = rt.block_on(quillferry_lib::commands::fetch_ticket_metadata_in(ticket, options));
  ASSERT_TRUE(got.ok()) << got.error().detailed();
  // The command answers with JSON text, and for an honest sender it equals the text the sender's
  // own record gives.
  EXPECT_EQ(*got, serialize_file_metadata(sample()));
  EXPECT_EQ(log.with("fetch_ticket_metadata called ticket_len=" + std::to_string(ticket.size())).size(), 1u);
  // This line carries the length of the name, 8 for "clip.mp4", and not the name itself.
  EXPECT_EQ(log.with("fetch_ticket_metadata succeeded file_name_len=8 size=1048576 has_thumbnail=true").size(), 1u);
  EXPECT_EQ(log.with("fetch_metadata: received metadata attempt=1 path=default retries=0 file_name=clip.mp4 size=1048576")
                .size(),
            1u);
  EXPECT_TRUE(log.with("differs from the ticket").empty());
  // The check's scratch store must be gone after a success; later tests ask the same after a
  // failure.
  EXPECT_TRUE(scratch_stores(tmp_.path()).empty());
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

TEST_F(TicketPreviewTest, ALyingDescriptionShowsWhatTheTicketDelivers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    FileMetadata told;
    FileMetadata shown;
  };
  const std::string exe = qf::testing::noise(300'000, 3);
  // Names after the first group of the names blob: it comes in a request of its own.
  std::vector<std::pair<std::string, std::string>> many;
  // Each name is 47 bytes long, so 400 of them make 18,800 bytes of names. The content is one byte
  // per file, which is why the expected size is 400.
  for (int i = 0; i < 400; ++i) many.push_back({fmt::format("Photos/a-rather-long-name-of-a-picture-{:04}.jpg", i), "x"});
  // `told` is what the sender claims and `shown` what the preview must answer. The script is 10
  // bytes long, so tools/ adds up to 300,010. In the third case the name is true and only the size
  // is false, so type and picture stay.
  const std::vector<Case> cases = {
      {{{"setup.exe", exe}},
       {"holiday.jpg", 12345, "dGh1bWI=", "image/jpeg", "desk", "linux", "1.0.2"},
       {"setup.exe", 300'000, std::nullopt, std::nullopt, "desk", "linux", "1.0.2"}},
      {{{"tools/setup.exe", exe}, {"tools/run.sh", "#!/bin/sh\n"}},
       {"holiday.jpg", 12345, "dGh1bWI=", "image/jpeg", std::nullopt, std::nullopt, std::nullopt},
       {"tools", 300'010, std::nullopt, "inode/directory", std::nullopt, std::nullopt, std::nullopt}},
      {{{"holiday.jpg", exe}},
       {"holiday.jpg", 12345, "dGh1bWI=", "image/jpeg", std::nullopt, std::nullopt, std::nullopt},
       {"holiday.jpg", 300'000, "dGh1bWI=", "image/jpeg", std::nullopt, std::nullopt, std::nullopt}},
      {many,
       {"holiday\x1b[2J.jpg", 1, std::nullopt, "image/jpeg", std::nullopt, std::nullopt, std::nullopt},
       {"Photos", 400, std::nullopt, "inode/directory", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.file_name);
    Lines log;
    auto files = shared_files(rt, c.files);
    // The channel has room for eight events, more than the two requests expected at most, so none
    // has to be taken out while the preview runs.
    auto [requests_tx, requests_rx] = qf::runtime::channel<qf::blobs::ProviderEvent>(8);
    auto sender = serve_all(rt, {{kAlpn, std::make_shared<MetadataProtocol>(c.told)},
                                 {std::string(qf::blobs::BLOB_PROTOCOL_ALPN), blob_handler(*files, requests_tx)}});
    auto got = rt.block_on(inbound::fetch_metadata(ticket_for(sender.addr, files->hash()), loopback_options()));
    ASSERT_TRUE(got.ok()) << got.error().detailed();
    EXPECT_EQ(*got, c.shown);
    // Only the check's own requests reach the sender: the sizes, and the
    // names when they fill more than one group.
    std::vector<qf::blobs::GetRequest> asked;
    // The preview has ended by now, so taking events until the channel is empty collects the
    // requests it made. Events of other kinds are skipped.
    while (auto event = requests_rx.try_recv()) {
      if (const auto* get = std::get_if<qf::blobs::GetRequestReceived>(&*event)) asked.push_back(get->request);
    }
    // Only the case with 400 files is above 100, and only its names need the second request.
    ASSERT_EQ(asked.size(), c.files.size() > 100 ? 2u : 1u);
    // The sizes are asked for first, and the check must never ask for the files' content, as a
    // receive would.
    EXPECT_EQ(asked[0], inbound::preview_sizes_request(files->hash()));
    for (const auto& request : asked) EXPECT_TRUE(inbound::is_preview_check_request(request));
    auto warned = log.with("fetch_metadata: the sender's description differs from the ticket's content");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos);
    // The announced name goes into the log in escaped form, since it is the sender's text and one
    // case puts a terminal control sequence in it. The name and size that are shown in its place
    // follow on the same line.
    EXPECT_NE(warned[0].find("announced_name=" + escape_peer_text(c.told.file_name) + " announced_size=" +
                             std::to_string(c.told.size) + " file_name=" + c.shown.file_name +
                             " size=" + std::to_string(c.shown.size)),
              std::string::npos)
        << warned[0];
    EXPECT_EQ(warned[0].find('\x1b'), std::string::npos);
    EXPECT_TRUE(scratch_stores(tmp_.path()).empty());
    EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
  }
}

// Answers nothing on any stream of the blob protocol until the peer goes.
struct SilentBlobs : qf::p2p::ProtocolHandler {
  // Accepts the connection but none of its streams. Waiting for the close keeps the connection
  // alive, so the client meets silence and not a refusal.
  Task<qf::Result<void>> accept(qf::p2p::Connection conn) override {
    auto closing = conn.closed();
    (void)co_await std::move(closing);
    co_return qf::Result<void>();
  }
};

TEST_F(TicketPreviewTest, ADescriptionThatCannotBeCheckedIsNotShown) {
  auto files = shared_files(rt, {{"setup.exe", qf::testing::noise(300'000, 3)}});
  // A false description: since it cannot be compared with the content, it must not reach the user
  // even with a warning.
  const FileMetadata told{"holiday.jpg", 12345};
  struct Case {
    std::string what;
    Handlers blobs;
    inbound::PreviewCheckLimits limits;
    std::string error;
  };
  inbound::PreviewCheckLimits small;
  // The answer about the content is longer than this, so the check stops at the byte limit.
  small.max_bytes = 1000;
  inbound::PreviewCheckLimits brief;
  // Keeps the case with the silent sender short, as nothing but the time limit ends it.
  brief.time = 300ms;
  std::vector<Case> cases;
  // This sender does not offer the blob protocol at all. The text after the prefix comes from the
  // connection and is left open.
  cases.push_back({"no blob protocol", {}, {}, "could not check the preview against the ticket: "});
  cases.push_back({"an answer over the limit", {{std::string(qf::blobs::BLOB_PROTOCOL_ALPN), blob_handler(*files)}},
                   small, "could not check the preview against the ticket: the sender's answer is larger than 1000 bytes"});
  cases.push_back({"a silent sender", {{std::string(qf::blobs::BLOB_PROTOCOL_ALPN), std::make_shared<SilentBlobs>()}},
                   brief, "could not check the preview against the ticket: preview check timeout"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lines log;
    Handlers handlers = c.blobs;
    // The metadata protocol is there in each case, so the record arrives and it is the check that
    // fails.
    handlers.push_back({kAlpn, std::make_shared<MetadataProtocol>(told)});
    auto sender = serve_all(rt, std::move(handlers));
    inbound::PreviewTiming timing;
    timing.check = c.limits;
    const auto ticket = ticket_for(sender.addr, files->hash());
    auto got = rt.block_on(inbound::fetch_metadata(ticket, loopback_options(), timing));
    ASSERT_FALSE(got.ok());
    // Compared as a prefix because of the first case, whose error ends in text that is not fixed
    // here.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    EXPECT_EQ(log.with("fetch_metadata: could not check the preview against the ticket").size(), 1u);
    // The interface says the description could not be read; the receive may still be tried.
    EXPECT_EQ(quillferry_lib::commands::preview_error_kind(ticket, got.error()), quillferry_lib::commands::kErrorOther);
    // A check that was cut off must clear away its scratch store just as a finished one does.
    EXPECT_TRUE(scratch_stores(tmp_.path()).empty());
    EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
  }
}

// The application's own shares, as it names them: each preview is the
// sender's record unchanged, the check finding nothing to replace.
TEST_F(TicketPreviewTest, TheApplicationsSharesPassTheCheckUnchanged) {
  namespace commands = quillferry_lib::commands;
  using qf::testing::write_file;
  const fs::path data = tmp_ / "data";
  write_file(data / "report.pdf", "pdf bytes");
  write_file(data / "Holiday Photos" / "beach.jpg", qf::testing::noise(40'000, 1));
  write_file(data / "Holiday Photos" / "2024" / "hill.jpg", qf::testing::noise(20'000, 2));
  write_file(data / ".quillferry-compressed-My_Photos_1718000000000.tar.zst", qf::testing::noise(30'000, 3));
  // An empty folder adds no file to a collection. A bundle with it therefore looks from the
  // content as if it held one folder alone, yet the sender calls it "Multiple Files".
  fs::create_directories(data / "Empty");
  // Bundles the paths the way the application does and gives back the bundle's folder, which is
  // then shared like any other path.
  auto bundle_of = [&](std::vector<std::string> paths) {
    auto made = rt.block_on(quillferry_lib::media::bundle_files_for_transfer(std::move(paths)));
    if (!made) throw std::runtime_error(made.error().message());
    return fs::path(*made);
  };
  // One case for each kind of share: a file, a folder, a packed folder and two bundles. `shown` is
  // the name that the sender's own record must carry.
  const struct {
    fs::path path;
    std::string shown;
  } cases[] = {
      {data / "report.pdf", "report.pdf"},
      {data / "Holiday Photos", "Holiday Photos"},
      {data / ".quillferry-compressed-My_Photos_1718000000000.tar.zst", "My Photos"},
      {bundle_of({(data / "report.pdf").string(), (data / "Holiday Photos").string()}), "Multiple Files"},
      // Every file of this bundle lies in one folder.
      {bundle_of({(data / "Holiday Photos").string(), (data / "Empty").string()}), "Multiple Files"},
  };
  auto options = loopback_options();
  // With the relay off on both sides, the previews run over loopback alone.
  options.relay.value = RelayChoice::Disabled{};
  auto app = std::make_shared<qf::testing::RecordingHandle>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Lines log;
    // Each case starts from a fresh state, so no share from the case before is still active in it.
    auto state = quillferry_lib::app_state::make_app_state();
    auto ticket = rt.block_on(commands::prepare_share(
        c.path.string(), "Desk", state, app,
        commands::loopback_share_options(commands::ShareOptions{RelayChoice{RelayChoice::Disabled{}}, {}})));
    ASSERT_TRUE(ticket.ok()) << ticket.error().message();
    const auto parsed = TransferTicket::parse(*ticket);
    ASSERT_TRUE(parsed.ok());
    // What the sender says, unchecked.
    auto client = *Endpoint::bind(loopback_config());
    // Reads the record over the plain protocol first, which gives the text that the checked
    // preview has to match.
    auto told = rt.block_on(attempt(client, parsed->addr()));
    ASSERT_TRUE(told.ok()) << told.error().detailed();
    EXPECT_EQ(told->file_name, c.shown);

    auto got = rt.block_on(commands::fetch_ticket_metadata_in(*ticket, options));
    ASSERT_TRUE(got.ok()) << got.error().detailed();
    // Comparing the whole text covers the fields that this table does not list, such as the size,
    // the type and the picture.
    EXPECT_EQ(*got, serialize_file_metadata(*told));
    EXPECT_TRUE(log.with("differs from the ticket").empty()) << log.text();
    // Ends the share before the next case starts one.
    rt.block_on(commands::stop_sharing(state));
  }
  EXPECT_TRUE(scratch_stores(tmp_.path()).empty());
}

TEST_F(TicketPreviewTest, AnInvalidTicketFailsBeforeAnyAttempt) {
  Lines log;
  // This text lacks the ticket's prefix. The one after it has the prefix but a body that cannot be
  // decoded, so the two fail at different steps of the parsing.
  auto got = rt.block_on(quillferry_lib::commands::fetch_ticket_metadata("nonsense"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Failed to fetch metadata: wrong prefix, expected blob");
  auto bad = rt.block_on(quillferry_lib::commands::fetch_ticket_metadata("blob!!!"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), std::string("Failed to fetch metadata: ") + std::string(kTicketBadEncoding));
  // No connection line in the log means that parsing failed before anything was sent.
  EXPECT_TRUE(log.with("fetch_metadata: connecting to sender").empty());
}

TEST_F(TicketPreviewTest, AGoneSenderFailsAfterThreeAttemptsWithTheLastError) {
  Lines log;
  const auto id = EndpointSecretKey::generate().public_key();
  // Held for the test: a sender that is silent, and a relay on loopback that
  // nobody runs (the relay-only attempt goes nowhere either).
  const qf::testing::DeadPorts dead;
  const asio::ip::udp::endpoint gone = dead.udp_endpoint();
  const std::string relay = dead.tcp_url();
  // The ticket carries a direct address and a relay, so the plan has its relay-only third attempt.
  const auto ticket = ticket_for(EndpointAddr{id, {relay}, {gone}});
  inbound::PreviewTiming timing;
  // Nobody answers, so each attempt lasts as long as this limit; a short one keeps the three
  // together brief.
  timing.limits.connect = 300ms;
  auto got = rt.block_on(inbound::fetch_metadata(ticket, loopback_options(), timing));
  ASSERT_FALSE(got.ok());
  const std::string last = got.error().message();
  EXPECT_EQ(last, "metadata connect timeout");
  // One line for each attempt: all three are made, and none is skipped because those before it
  // failed the same way.
  EXPECT_EQ(log.with("fetch_metadata: connecting to sender").size(), 3u);
  auto failed = log.with("fetch_metadata attempt failed");
  ASSERT_EQ(failed.size(), 3u);
  // will_retry tells whether another attempt follows, so it is false only in the line of the
  // third.
  EXPECT_NE(failed[0].find("attempt=1 path=default will_retry=true error=metadata connect timeout"), std::string::npos);
  EXPECT_NE(failed[1].find("attempt=2 path=default will_retry=true error=metadata connect timeout"), std::string::npos);
  EXPECT_NE(failed[2].find("attempt=3 path=relay-only will_retry=false error=" + last), std::string::npos);
  auto warn = log.with("fetch_metadata: failed to connect to sender");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN "), std::string::npos);
  // The warning gives the last error on its own and then the summary of all three, so it can be
  // read without the lines before it.
  EXPECT_NE(warn[0].find("attempts=3 error=" + last +
                         " failure_summary=#1(default): metadata connect timeout | #2(default): metadata connect "
                         "timeout | #3(relay-only): " + last),
            std::string::npos)
      << warn[0];
}

// Holds the preview between its first and second attempts until the test says
// the sender is up, then lets the second attempt wait as long as a sender
// normally gets.
Task<void> wait_for_sender(qf::runtime::Receiver<char> up, unsigned failed_attempt, MetadataClientLimits& limits) {
  // The hook runs after a failed attempt and is given its number. It holds up the preview only
  // after the first; if the second failed as well, the third would follow at once.
  if (failed_attempt != 1) co_return;
  auto receiving = up.recv();
  (void)co_await std::move(receiving);
  // `limits` refers to the preview's own limits, so the change holds for the attempt that comes
  // next. A default-made object supplies the normal connect limit in place of the test's short
  // one.
  limits.connect = MetadataClientLimits{}.connect;
}

TEST_F(TicketPreviewTest, ASenderThatAppearsAfterTheFirstAttemptAnswersTheSecond) {
  Lines log;
  const auto key = EndpointSecretKey::generate();
  // The port stays taken by a socket that answers nothing until the sender
  // binds it, so the first attempt meets silence and nobody else takes it.
  std::optional<asio::io_context> io(std::in_place);
  // Both objects are held in optionals so that the test can close them midway and free the port
  // for the sender.
  std::optional<asio::ip::udp::socket> silent(std::in_place, *io,
                                              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = silent->local_endpoint().port();
  const asio::ip::udp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto files = shared_files(rt, {{"clip.mp4", qf::testing::noise(1048576)}});
  // The ticket is made before any sender exists. It can be, because the key, the port and the
  // content's hash are all known already.
  const auto ticket = ticket_for(EndpointAddr{key.public_key(), {}, {at}}, files->hash());
  auto [up_tx, up_rx] = qf::runtime::channel<char>(1);
  inbound::PreviewTiming timing;
  timing.limits.connect = 500ms;  // the first attempt ends by this limit
  // The lambda keeps a copy of the receiver and passes it by value to wait_for_sender, so the
  // waiting coroutine owns what it waits on and does not depend on the lambda's captures.
  timing.before_retry = [up = up_rx](unsigned failed_attempt, MetadataClientLimits& limits) {
    return wait_for_sender(up, failed_attempt, limits);
  };
  auto preview = qf::runtime::spawn(rt.executor(), inbound::fetch_metadata(ticket, loopback_options(), timing));
  // The sender must not come up before the first attempt has failed, or that attempt might reach
  // it and no retry would be tested.
  ASSERT_TRUE(log.wait_for("fetch_metadata attempt failed", 60s));
  // The socket is closed before its io_context is destroyed, as it still refers to it, and both
  // are gone before the sender binds the same port.
  silent.reset();
  io.reset();
  // Same key and port as the ticket names.
  auto sender = serve_share(rt, *files, sample(), key, port);
  // Sent only when the sender is already running, so the second attempt cannot start too early.
  // The channel has room for one item, so the send does not need the hook to be waiting yet.
  ASSERT_TRUE(up_tx.try_send('u'));
  auto got = rt.block_on(preview.join());
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << got->error().detailed();
  EXPECT_EQ(**got, sample());
  EXPECT_EQ(log.with("fetch_metadata attempt failed").size(), 1u);
  // One retry and the default path show that the second attempt was enough and the relay-only one
  // was not needed.
  EXPECT_EQ(log.with("fetch_metadata: received metadata attempt=2 path=default retries=1").size(), 1u);
  EXPECT_TRUE(log.with("fetch_metadata: failed to connect to sender").empty());
  EXPECT_TRUE(rt.block_on(sender.router.shutdown()));
}

}  // namespace
