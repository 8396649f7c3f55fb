#pragma once
// Collects the log lines of every thread (debug and above) while it lives.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace qf::testing {

struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  qf::log::ScopedCapture capture{[this](std::string_view l) {
                                   std::lock_guard lock(mu);
                                   lines.emplace_back(l);
                                   cv.notify_all();
                                 },
                                 "debug"};

  std::vector<std::string> with(std::string_view needle) {
    std::lock_guard lock(mu);
    return matching(needle);
  }
  // Every line so far, for failure messages.
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  // Waits until at least `n` lines contain `needle`.
  bool wait_for(std::string_view needle, std::chrono::seconds limit, std::size_t n = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return matching(needle).size() >= n; });
  }

 private:
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const auto& l) { return l.find(needle) != std::string::npos; });
    return out;
  }
};

}  // namespace qf::testing
