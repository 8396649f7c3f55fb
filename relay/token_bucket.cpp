/*
 * Refills each key's bucket lazily from the time elapsed since its last use, so no timer is
 * needed.
 */
#include "relay/token_bucket.hpp"

#include <algorithm>
#include <chrono>

namespace qf::relay {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool TokenBuckets::take(const std::string& key, double now_s) {
  if (buckets_.size() > keep_) {
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.tokens + (now_s - kv.second.at) * rate_ >= burst_; });
  }
  auto [it, added] = buckets_.try_emplace(key, Bucket{burst_, now_s});
  auto& b = it->second;
  // With rate 2 and burst 5, a bucket left at 0.5 tokens holds 3.5 after 1.5 seconds.
  b.tokens = std::min(burst_, b.tokens + (now_s - b.at) * rate_);
  b.at = now_s;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace qf::relay
