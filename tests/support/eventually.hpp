#pragma once
// The one wait of the tests for something another thread or process brings
// about: a condition over what the test can observe (a waiter count, a log
// line, an event received, a file), checked until it holds. The bound only
// guards against a hang; it is stretched in a sanitizer build (patience.hpp).
// Time alone is never the event: a test that needs another thread to have
// reached a point waits for a sign that it has.

#include <chrono>
#include <thread>

#include "tests/support/patience.hpp"

namespace qf::testing {

template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + patient(limit);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qf::testing
