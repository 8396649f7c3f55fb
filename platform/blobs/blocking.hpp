#pragma once
// Store work from a task: the store reads, writes and syncs files, which must
// not happen on the async runtime's workers.

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace qf::blobs {

// Runs `f()` on the runtime's pool for blocking work and answers its value (or
// rethrows its exception). The calling task resumes only once `f` has
// returned, even when it is aborted meanwhile (the abort then ends it at its
// next suspension point), so `f` may use what lives in the caller's frame.
template <class F>
runtime::Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<runtime::detail::value_t<R>> value;
  std::exception_ptr error;
  auto pool = runtime::detail::current_or_global().blocking_executor();
  // No handler goes into the cancellation slot: an abort does not end this wait.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto&& handler) {
        auto resume = runtime::detail::resume_on_own_executor<>(std::move(handler));
        asio::post(pool, [&, resume = std::move(resume)]() mutable {
          runtime::detail::call_capturing(f, value, error);
          resume();
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace qf::blobs
