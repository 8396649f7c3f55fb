#pragma once
// Runs one command body (a coroutine) to its end on a private io_context.

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace qf::testing {

template <class MakeTask>
auto run_task(MakeTask make) {
  using T = typename decltype(make())::value_type;
  asio::io_context io;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), asio::detached);
    io.run();
  } else {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
    io.run();
    return std::move(*out);
  }
}

}  // namespace qf::testing
