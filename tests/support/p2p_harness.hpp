#pragma once
// Running coroutines against endpoints from a plain test body.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "platform/log/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "tests/support/patience.hpp"

namespace qf::p2p::testing {

// Log lines go to standard output, filtered by QUILLFERRY_LOG, as in the application.
inline const bool kLogInstalled = [] {
  (void)qf::log::install(qf::log::options_from_environment());
  return true;
}();

// asio can only spawn coroutines whose result is default-constructible; this wraps any result.
template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

// Runs `a` on a fresh io_context (another thread than the endpoints'), at most `limit`.
template <class T>
T run(asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, opt(std::move(a)), asio::use_future);
  io.run_for(::qf::testing::patient(limit));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish in time");
  return *fut.get();
}

inline void run(asio::awaitable<void> a, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run_for(::qf::testing::patient(limit));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish in time");
  fut.get();
}

// `a`'s result, or nullopt when `limit` passed first (then `a` is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> a, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (opt(std::move(a)) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline EndpointConfig loopback_config(std::vector<std::string> alpns = {}) {
  EndpointConfig c;
  c.alpns = std::move(alpns);
  c.relay_mode = RelayMode::disabled();
  c.bind_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
  return c;
}

// The address of `ep` restricted to its loopback sockets.
inline EndpointAddr loopback_addr(const Endpoint& ep) {
  EndpointAddr a{ep.id(), {}, {}};
  for (const auto& s : ep.bound_sockets())
    if (s.address().is_loopback()) a.direct_addresses.push_back(s);
  return a;
}

}  // namespace qf::p2p::testing
