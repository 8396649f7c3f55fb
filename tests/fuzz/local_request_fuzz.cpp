// Any input is what a client sends on one connection, the first byte choosing
// where it is split into two reads. Framing must not depend on the split,
// never hold more than its limits, and routing must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/api/local_http.hpp"

namespace api = quillferry_lib::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = wire.empty() ? 0 : data[0] % (wire.size() + 1);

  api::RequestReader whole;
  whole.feed(wire);
  api::RequestReader parts;
  parts.feed(wire.substr(0, split));
  parts.feed(wire.substr(split));
  if (whole.state() != parts.state() || whole.refusal() != parts.refusal()) __builtin_trap();
  if (whole.state() == api::RequestReader::State::Complete) {
    const auto& a = whole.request();
    const auto& b = parts.request();
    if (a.path != b.path || a.body != b.body || a.body.size() > api::kMaxRequestBody) __builtin_trap();
    if (const auto event = api::route_local_request(a, "127.0.0.1")) (void)event->payload.dump();
  }
  (void)api::route_local_request(api::LocalRequest{"/receive", std::string(wire)}, "");
  return 0;
}
