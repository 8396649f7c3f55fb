// Any input is what a client sends on one connection, the first byte choosing
// where it is split into two reads. Framing must not depend on the split,
// never hold more than its limits, and routing must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/network/local_http.hpp"

namespace network = quillferry_lib::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = wire.empty() ? 0 : data[0] % (wire.size() + 1);

  network::RequestReader whole;
  whole.feed(wire);
  network::RequestReader parts;
  parts.feed(wire.substr(0, split));
  parts.feed(wire.substr(split));
  if (whole.state() != parts.state() || whole.refusal() != parts.refusal()) __builtin_trap();
  if (whole.state() == network::RequestReader::State::Complete) {
    const auto& a = whole.request();
    const auto& b = parts.request();
    if (a.path != b.path || a.body != b.body || a.body.size() > network::kMaxRequestBody) __builtin_trap();
    if (const auto event = network::route_local_request(a, "127.0.0.1")) (void)event->payload.dump();
  }
  (void)network::route_local_request(network::LocalRequest{"/receive", std::string(wire)}, "");
  return 0;
}
