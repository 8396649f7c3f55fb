#pragma once
// Blocking work of the command bodies (packing, copying, unpacking) runs on a
// pool of its own so that it never holds up the async runtime's workers.
//
// The command bodies only need "run this job there and tell me whether it
// could be joined"; `run_blocking` is that, and nothing else here is used by
// them, so it can be pointed at the runtime's own pool without touching the
// bodies.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::api {

asio::thread_pool& blocking_pool();

// Runs `job` on the blocking pool and resumes the caller on its own executor
// with the job's value, or with the description of a job that ended without
// one (it threw).
template <class F>
asio::awaitable<qf::Result<std::invoke_result_t<F>>> run_blocking(F job) {
  using R = std::invoke_result_t<F>;
  std::optional<R> value;
  std::string failure;
  auto run = [&]() -> asio::awaitable<void> {
    value.emplace(job());
    co_return;
  };
  try {
    co_await asio::co_spawn(blocking_pool(), std::move(run), asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "blocking job ended by an unknown exception";
  }
  if (!value) co_return qf::Error(failure);
  co_return std::move(*value);
}

}  // namespace quillferry_lib::api
