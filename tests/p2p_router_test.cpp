// The router: handlers per ALPN, failing handlers, and shutdown under load.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

#include "platform/p2p/router.hpp"
#include "support/eventually.hpp"
#include "support/p2p_harness.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the harness: run, opt, within, loopback_*

// Answers every stream's request with its own tag, or fails on demand.
struct Tagger : ProtocolHandler {
  explicit Tagger(std::string t, bool fail = false) : tag(std::move(t)), fail(fail) {}
  std::string tag;
  bool fail;
  asio::awaitable<Result<void>> accept(Connection conn) override {
    if (fail) co_return Error("handler refused " + conn.remote_id().fmt_short());
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return Result<void>();  // the dialler went away
      std::array<std::uint8_t, 1> req{};
      QF_CO_TRY(co_await bi->recv.read_exact(req));
      std::vector<std::uint8_t> out(tag.begin(), tag.end());
      QF_CO_TRY(co_await bi->send.write_all(out));
      QF_CO_TRY(co_await bi->send.finish());
    }
  }
};

asio::awaitable<std::string> ask(Endpoint& client, const EndpointAddr& to, std::string alpn) {
  auto conn = co_await client.connect(to, alpn);
  if (!conn) co_return "connect: " + conn.error().message();
  auto bi = co_await conn->open_bi();
  if (!bi) co_return "open: " + bi.error().message();
  std::array<std::uint8_t, 1> req{1};
  if (!co_await bi->send.write_all(req)) co_return "write failed";
  auto body = co_await bi->recv.read_to_end(1024);
  if (!body) co_return "read: " + body.error().message();
  co_return std::string(body->begin(), body->end());
}

TEST(P2pRouter, DispatchesByAlpnAndSurvivesFailingHandlers) {
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture([&](std::string_view l) { lines.emplace_back(l); }, "warn");
  auto ep = Endpoint::bind(loopback_config({"a/1", "b/1", "bad/1"}));
  ASSERT_TRUE(ep);
  auto client = *Endpoint::bind(loopback_config());
  auto to = loopback_addr(*ep);
  asio::io_context io;
  auto router = Router::Builder(*ep)
                    .accept("a/1", std::make_shared<Tagger>("A"))
                    .accept("b/1", std::make_shared<Tagger>("B"))
                    .accept("bad/1", std::make_shared<Tagger>("", true))
                    .spawn(io.get_executor());
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(30s);
  });
  EXPECT_EQ(run(ask(client, to, "a/1")), "A");
  EXPECT_EQ(run(ask(client, to, "b/1")), "B");
  // The failed handler's connection is dropped: the dialler's exchange fails at whatever step it reached.
  auto bad = run(ask(client, to, "bad/1"));
  // (A tag is one letter; anything longer is the text of a failed step.)
  EXPECT_GT(bad.size(), 1u) << bad;
  EXPECT_EQ(run(ask(client, to, "a/1")), "A") << "the router goes on after a failing handler";
  EXPECT_TRUE(run(router.shutdown()));
  EXPECT_TRUE(router.endpoint().is_closed());
  io.stop();
  runner.join();
  run(client.close());
  bool warned = false;
  for (const auto& l : lines) warned |= l.find("handler refused") != std::string::npos && l.find("WARN") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(P2pRouter, ShutdownUnderLoadCompletes) {
  struct Sink : ProtocolHandler {
    std::atomic<int> receiving{0};  // handlers that have read data
    asio::awaitable<Result<void>> accept(Connection conn) override {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return bi.error();
      std::vector<std::uint8_t> buf(64 * 1024);
      bool counted = false;
      for (;;) {
        auto r = co_await bi->recv.read(buf);
        if (!r) co_return r.error();
        if (!*r) co_return Result<void>();
        if (!std::exchange(counted, true)) ++receiving;
      }
    }
  };
  auto ep = *Endpoint::bind(loopback_config({"sink/1"}));
  auto client = *Endpoint::bind(loopback_config());
  auto to = loopback_addr(ep);
  asio::io_context io;
  auto sink = std::make_shared<Sink>();
  auto router = Router::Builder(ep).accept("sink/1", sink).spawn(io.get_executor());
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(60s);
  });
  std::atomic<int> streaming{0};
  asio::io_context senders;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(senders, [&]() -> asio::awaitable<void> {
      auto conn = co_await client.connect(to, "sink/1");
      if (!conn) co_return;
      auto bi = co_await conn->open_bi();
      if (!bi) co_return;
      std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
      ++streaming;
      while (co_await bi->send.write_all(chunk)) {
      }
    }, asio::detached);
  }
  std::thread send_thread([&] { senders.run_for(20s); });
  // Every connection carries data into its handler when the shutdown starts.
  ASSERT_TRUE(qf::testing::eventually([&] { return streaming == 8 && sink->receiving == 8; }, 20s));
  // The caller bounds this from the outside; here it must simply finish.
  EXPECT_TRUE(run(router.shutdown(), 10s));
  EXPECT_TRUE(ep.is_closed());
  run(client.close());
  senders.stop();
  send_thread.join();
  io.stop();
  runner.join();
}

// Shutdown completes only once every handler has ended, so that none still
// holds the endpoint, or waits inside it, when the router is down.
TEST(P2pRouter, ShutdownWaitsForItsHandlersToEnd) {
  struct Lingering : ProtocolHandler {
    std::atomic<bool> started{false}, ended{false};
    asio::awaitable<Result<void>> accept(Connection conn) override {
      started = true;
      (void)co_await conn.accept_bi();  // fails once the router closes the connection
      // Some last work after the close, as a handler may have.
      asio::steady_timer linger(co_await asio::this_coro::executor, 300ms);
      co_await linger.async_wait(asio::use_awaitable);
      ended = true;
      co_return Result<void>();
    }
  };
  auto ep = *Endpoint::bind(loopback_config({"linger/1"}));
  auto client = *Endpoint::bind(loopback_config());
  auto to = loopback_addr(ep);
  auto handler = std::make_shared<Lingering>();
  asio::io_context io;
  auto router = Router::Builder(ep).accept("linger/1", handler).spawn(io.get_executor());
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(60s);
  });
  auto conn = run(client.connect(to, "linger/1"));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(qf::testing::eventually([&] { return handler->started.load(); }));
  EXPECT_TRUE(run(router.shutdown(), 30s));
  EXPECT_TRUE(handler->ended) << "the router was down while its handler still ran";
  run(client.close());
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace qf::p2p
