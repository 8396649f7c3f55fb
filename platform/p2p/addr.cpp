/*
 * Renders endpoint addresses as text. IPv6 hosts get brackets because their own colons would
 * otherwise run into the port; debug_text uses the same form for each direct address and puts
 * separators only between items, so empty lists show as [].
 */
#include "platform/p2p/addr.hpp"

namespace qf::p2p {

std::string socket_address_text(const asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string EndpointAddr::debug_text() const {
  std::string out = fmt::format("EndpointAddr {{ id: {}, relay_urls: [", id.to_string());
  for (std::size_t i = 0; i < relay_urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", relay_urls[i]);
  }
  out += "], direct_addresses: [";
  for (std::size_t i = 0; i < direct_addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += socket_address_text(direct_addresses[i]);
  }
  out += "] }";
  return out;
}

}  // namespace qf::p2p
