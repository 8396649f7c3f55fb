#pragma once
// Error values with a chain of context messages, and a small result type for
// expected failures. Exceptions are kept for programming errors only.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qf {

// What went wrong, for code that decides by it; messages are for people. The
// kind is set where the failure happens and travels with the error, so that
// no one needs to read it back from a message.
enum class ErrorKind : std::uint8_t {
  Other,
  // Data from elsewhere (a peer's claim, a file) contradicts what is known.
  InvalidData,
  // No room is left on the disk, or in the user's share of it (ENOSPC, EDQUOT).
  DiskFull,
  // The file system refused (EACCES, EPERM, EROFS), or the place meant to
  // take files cannot.
  PermissionDenied,
  // A text that is no ticket.
  InvalidTicket,
  // The peer could not be reached at all.
  Unreachable,
  // The peer answered, but does not hold the content asked for.
  NotOffered,
  // The connection ended while a transfer ran.
  ConnectionLost,
  // The peer stopped answering while the connection stayed open.
  PeerStalled,
  // Stopped because someone asked for it.
  Cancelled,
};

// The kind of a system error number: DiskFull or PermissionDenied where it
// says so, Other for every other number.
ErrorKind errno_kind(int err);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  // The kind of the innermost cause; context() keeps it, a layer that knows
  // better replaces it (with_kind, or context with a kind).
  ErrorKind kind() const { return kind_; }

  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Wraps this error in an outer message; the chain reads outermost first.
  [[nodiscard]] Error context(std::string message) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(message));
    return e;
  }
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] Error context(ErrorKind kind, std::string message) && {
    kind_ = kind;
    return std::move(*this).context(std::move(message));
  }

  // The outermost message: what a command answers and what a log line shows.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The innermost cause.
  const std::string& root_cause() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  const std::vector<std::string>& chain() const { return chain_; }

  // Every message of the chain, outermost first, joined by ": ".
  std::string detailed() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result> &&
                                     !std::is_same_v<std::decay_t<U>, E>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}         // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace qf

// Returns the error of a Result expression from the enclosing function.
// The same inside a coroutine.
#define QF_CO_TRY(expr)                                \
  do {                                                 \
    auto&& qf_try_result_ = (expr);                    \
    if (!qf_try_result_.ok()) co_return std::move(qf_try_result_).error(); \
  } while (0)

#define QF_TRY(expr)                                   \
  do {                                                 \
    auto&& qf_try_result_ = (expr);                    \
    if (!qf_try_result_.ok()) return std::move(qf_try_result_).error(); \
  } while (0)
