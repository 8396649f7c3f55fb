// Any input is one received presence datagram. Reading must answer an
// announcement or nothing, never crash; an announcement read must write and
// read back equal, and entering it keeps the table within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/network/presence_table.hpp"

namespace network = quillferry_lib::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto announcement = network::parse_announcement(datagram);
  if (announcement) {
    if (announcement->id.size() > network::kMaxAnnouncementText || announcement->name.size() > network::kMaxAnnouncementText ||
        announcement->os.size() > network::kMaxAnnouncementText) {
      __builtin_trap();
    }
    const auto text = network::serialize_announcement(*announcement);
    if (!text.ok()) __builtin_trap();
    const auto again = network::parse_announcement(*text);
    if (!again || !(*again == *announcement)) __builtin_trap();
  }
  network::PeerTable table(2);
  table.confirm_peer({"a", "n", "linux", 1}, "10.0.0.1", 1);
  table.confirm_peer({"b", "n", "linux", 2}, "10.0.0.2", 2);
  const auto got = network::apply_datagram(table, "me", datagram, "10.0.0.3", 3);
  if (table.size() > 2) __builtin_trap();
  if ((got.outcome == network::DatagramOutcome::Dropped) != !announcement) __builtin_trap();
  return 0;
}
