#include "platform/runtime/result.hpp"

namespace qf {

std::string Error::detailed() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace qf
