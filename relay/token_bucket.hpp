#pragma once
// Token buckets by key (a client address, a network block): each key may take
// `rate` tokens a second, in bursts of up to `burst`. Not thread-safe; the
// owner locks.

#include <cstddef>
#include <string>
#include <unordered_map>

namespace qf::relay {

// Seconds on the steady clock, the time the buckets are filled by.
double steady_seconds();

class TokenBuckets {
 public:
  // Once more than `keep` keys are held, the idle ones (full again) are let
  // go: the map stays bounded by the keys active within a burst's refill time.
  TokenBuckets(double rate, double burst, std::size_t keep) : rate_(rate), burst_(burst), keep_(keep) {}

  // Takes a token of `key`'s bucket at `now_s` (see steady_seconds); false
  // when it has none left.
  bool take(const std::string& key, double now_s);

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  double rate_;
  double burst_;
  std::size_t keep_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace qf::relay
