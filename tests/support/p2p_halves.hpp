#pragma once
// One stream carrying a payload in two halves with something done in between
// (cutting a path, say), for tests of a connection that must survive it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/p2p/endpoint.hpp"

namespace qf::p2p::testing {

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends `data` from `dialler` to `acceptor` over one stream; `between` runs
// once the acceptor has read the first half. Answers "sent intact" when all
// of it arrived unchanged, else what went wrong.
inline asio::awaitable<std::string> send_in_halves(Connection dialler, Connection acceptor,
                                                   std::span<const std::uint8_t> data,
                                                   std::function<asio::awaitable<void>()> between) {
  using namespace asio::experimental::awaitable_operators;
  const std::size_t half = data.size() / 2;
  auto send = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await dialler.open_bi();
    if (!bi) co_return "open: " + bi.error().message();
    if (!co_await bi->send.write_all(data.first(half))) co_return "first half not written";
    std::array<std::uint8_t, 1> mark{};
    if (!co_await bi->recv.read_exact(mark)) co_return "first half not acknowledged";
    auto step = between();
    co_await std::move(step);
    if (!co_await bi->send.write_all(data.subspan(half))) co_return "second half not written";
    if (!co_await bi->send.finish()) co_return "not finished";
    if (!co_await bi->recv.read_exact(mark)) co_return "second half not acknowledged";
    co_return "sent";
  };
  auto receive = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await acceptor.accept_bi();
    if (!bi) co_return "accept: " + bi.error().message();
    std::vector<std::uint8_t> got(half);
    if (!co_await bi->recv.read_exact(got)) co_return "first half not read";
    std::array<std::uint8_t, 1> mark{1};
    if (!co_await bi->send.write_all(mark)) co_return "no mark";
    auto rest = co_await bi->recv.read_to_end(data.size() - half);
    if (!rest) co_return "second half not read: " + rest.error().message();
    if (!co_await bi->send.write_all(mark)) co_return "no mark";
    got.insert(got.end(), rest->begin(), rest->end());
    co_return std::equal(got.begin(), got.end(), data.begin(), data.end()) ? "intact" : "corrupted";
  };
  auto [sent, received] = co_await (send() && receive());
  co_return sent + " " + received;
}

}  // namespace qf::p2p::testing
