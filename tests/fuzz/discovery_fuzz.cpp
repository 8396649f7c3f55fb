// Any input is, by its first byte, either a publisher's request body (the
// record's strings) or a resolver's answer. Neither may crash; a record that
// verifies must re-sign to the same strings, since its form is canonical.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/p2p/discovery_record.hpp"
#include "platform/p2p/dns_wire.hpp"

namespace d = qf::p2p::discovery;

namespace {

const qf::p2p::EndpointSecretKey& fuzz_key() {
  static const auto key = qf::p2p::EndpointSecretKey::from_bytes(std::array<std::uint8_t, 32>{7});
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    auto answer = qf::p2p::dns::parse_txt_answer(rest, "_quillferry.a.example", 8);
    if (answer.ok() && answer->size() > 8) __builtin_trap();
    return 0;
  }
  auto strings = d::decode_strings(rest);
  if (!strings.ok()) return 0;
  auto record = d::verify_record(fuzz_key().public_key(), *strings);
  if (record.ok() && d::sign_record(*record, fuzz_key()) != *strings) __builtin_trap();
  return 0;
}
