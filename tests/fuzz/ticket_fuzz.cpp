// Any input is a ticket text and, separately, a byte layout. Decoding either
// must end in a ticket or in one of the three fixed failures; a decoded
// ticket must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ticket.hpp"

using quillferry_core::core::TransferTicket;
namespace ob = quillferry_core::core;

namespace {

void check_round_trip(const TransferTicket& ticket) {
  auto again = TransferTicket::parse(ticket.to_string());
  if (!again.ok() || !(*again == ticket)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = TransferTicket::parse(text);
  if (parsed.ok()) {
    check_round_trip(*parsed);
  } else {
    const auto& m = parsed.error().message();
    if (m != ob::kTicketWrongPrefix && m != ob::kTicketBadEncoding && m != ob::kTicketBadLayout) {
      __builtin_trap();
    }
  }

  auto layout = TransferTicket::from_bytes({data, size});
  if (layout.ok()) {
    check_round_trip(*layout);
  } else if (layout.error().message() != ob::kTicketBadLayout) {
    __builtin_trap();
  }
  return 0;
}
