// Endpoints on loopback reached through forwarders the test opens and closes:
// a direct path is confirmed by ping and pong, and a connection carries on over
// another path once its own goes silent.

#include <sodium.h>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "support/p2p_harness.hpp"
#include "support/raw_udp.hpp"

namespace qf::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Throwing ends the test with the detailed bind error, where a plain return would leave the caller
// without an endpoint to use.
Endpoint bind_or_die(EndpointConfig c) {
  auto ep = Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error().detailed());
  return *ep;
}

// The timer lives in the coroutine frame, so it outlasts the wait, and the executor stays free to
// run the endpoints meanwhile.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(P2pPathSwitch, ConnectionCarriesOnOverAnotherPathWhenItsOwnGoesSilent) {
  auto server = bind_or_die(loopback_config({"bulk/1"}));
  auto client = bind_or_die(loopback_config());
  const auto server_sock = loopback_addr(server).direct_addresses.at(0);
  Tap first(server_sock), second(server_sock, false);
  // Only the forwarders' addresses are given, with no relay and without the server's own address,
  // so the client is not told of a way around the gates.
  const EndpointAddr via{server.id(), {}, {first.sock.addr(), second.sock.addr()}};
  // 2u << 20 is 2,097,152 bytes, so the whole transfer is 4 MiB, half of it sent on each side of
  // the switch.
  constexpr std::size_t kHalf = 2u << 20;
  std::vector<std::uint8_t> data(2 * kHalf);
  randombytes_buf(data.data(), data.size());
  // Filled in by the sending coroutine and checked after run returns, so they must live outside
  // it.
  int first_probes_in = 0, first_probes_out = 0;

  auto got = run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // Connecting and accepting have to run together, since the handshake needs both ends. One
    // dereference reaches the result, the second the connection.
    auto [oc, os] = co_await (opt(client.connect(via, "bulk/1")) && opt(server.accept()));
    if (!*oc || !*os) co_return "no connection";
    Connection cc = **oc, sc = **os;
    // The coroutine uses its captures through the lambda object, so the lambda needs a name that
    // outlives the co_await below.
    auto send = [&]() -> asio::awaitable<std::string> {
      auto bi = co_await cc.open_bi();
      if (!bi) co_return "open: " + bi.error().message();
      if (!co_await bi->send.write_all(std::span(data).first(kHalf))) co_return "first half not written";
      std::array<std::uint8_t, 1> mark{};
      if (!co_await bi->recv.read_exact(mark)) co_return "first half not acknowledged";
      // Both sides have pinged and answered over the first gate by now.
      co_await sleep(1500ms);
      // Copied before the gates change, so these counts cover only the time when the first path
      // worked.
      first_probes_in = first.probes_in;
      first_probes_out = first.probes_out;
      // Neither endpoint is told of the change. They have to notice the silence themselves while
      // the stream is still open.
      first.open = false;
      second.open = true;
      if (!co_await bi->send.write_all(std::span(data).subspan(kHalf))) co_return "second half not written";
      if (!co_await bi->send.finish()) co_return "not finished";
      // Waiting for this second mark keeps the close below from cutting off data the server has
      // not read yet.
      if (!co_await bi->recv.read_exact(mark)) co_return "second half not acknowledged";
      co_return "sent";
    };
    auto receive = [&]() -> asio::awaitable<std::string> {
      auto bi = co_await sc.accept_bi();
      if (!bi) co_return "accept: " + bi.error().message();
      std::vector<std::uint8_t> first_half(kHalf);
      if (!co_await bi->recv.read_exact(first_half)) co_return "first half not read";
      std::array<std::uint8_t, 1> mark{1};
      if (!co_await bi->send.write_all(mark)) co_return "no mark";
      // The first half is already consumed, so exactly kHalf bytes remain before the sender's
      // finish.
      auto rest = co_await bi->recv.read_to_end(kHalf);
      if (!rest) co_return "second half not read: " + rest.error().message();
      if (!co_await bi->send.write_all(mark)) co_return "no mark";
      first_half.insert(first_half.end(), rest->begin(), rest->end());
      co_return first_half == data ? "intact" : "corrupted";
    };
    // A failure comes back as text rather than an exception, so it does not cancel the other side,
    // and both texts end up in the result.
    auto [sent, received] = co_await (send() && receive());
    cc.close(0, "done");
    co_return sent + " " + received;
  }(), 90s);
  EXPECT_EQ(got, "sent intact");
  EXPECT_GE(first_probes_in, 2) << "the dialler's pings and pongs did not pass";
  EXPECT_GE(first_probes_out, 2) << "the acceptor's pings and pongs did not pass";
  // Intact data alone would not prove a switch, so traffic through the second forwarder is
  // required too.
  EXPECT_GT(second.packets_in, 0);
  EXPECT_GT(second.probes_in, 0);
  run(server.close());
  run(client.close());
}

}  // namespace
}  // namespace qf::p2p
