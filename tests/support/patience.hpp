#pragma once
// How long the tests wait for an event, stretched in a sanitizer build:
// instrumented code runs several times slower, the more so on a busy
// machine, and a wait that ends before its event is a false failure.

namespace qf::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kPatience = 4;
#else
inline constexpr int kPatience = 1;
#endif

template <class Duration>
constexpr Duration patient(Duration limit) {
  return limit * kPatience;
}

}  // namespace qf::testing
