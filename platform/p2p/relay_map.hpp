#pragma once
// The relay setting of an endpoint's configuration.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

namespace qf::p2p {

struct RelayNode {
  std::string url;
  // The UDP port of the relay's QUIC address discovery service.
  std::uint16_t quic_port = 0;

  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayMap {
  std::vector<RelayNode> nodes;

  bool empty() const { return nodes.empty(); }
  friend bool operator==(const RelayMap&, const RelayMap&) = default;
};

// The relays an entry list names: URLs separated by commas and/or
// whitespace, each given quic_port kDefaultRelayQuicPort. Entries that are
// not relay URLs are skipped and, when `rejected` is given, added to it.
inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;
RelayMap parse_relay_list(std::string_view text, std::vector<std::string>* rejected = nullptr);

// The platform's default relays: the list in the environment variable
// QUILLFERRY_RELAYS, empty when it is unset or empty. An empty default set
// means there is no home relay to wait for. Skipped entries are logged as
// warnings (once per value of the variable).
RelayMap default_relay_map();

// No relay at all, the platform's default relays (from the relay setting,
// empty unless configured), or exactly the given map.
class RelayMode {
 public:
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Custom {
    RelayMap map;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  // The platform's default relays.
  RelayMode() : value_(Default{}) {}

  static RelayMode disabled() { return RelayMode(Disabled{}); }
  static RelayMode default_relays() { return RelayMode(Default{}); }
  static RelayMode custom(RelayMap map) { return RelayMode(Custom{std::move(map)}); }

  bool is_disabled() const { return std::holds_alternative<Disabled>(value_); }
  bool is_default() const { return std::holds_alternative<Default>(value_); }
  bool is_custom() const { return std::holds_alternative<Custom>(value_); }
  // The map of a Custom mode; nullptr otherwise.
  const RelayMap* custom_map() const {
    const auto* c = std::get_if<Custom>(&value_);
    return c ? &c->map : nullptr;
  }
  const std::variant<Disabled, Default, Custom>& value() const { return value_; }
  // The relays an endpoint of this mode may take as its home relay: none when
  // disabled, the default set, or the given map.
  RelayMap relays() const {
    if (is_disabled()) return {};
    if (const auto* map = custom_map()) return *map;
    return default_relay_map();
  }

  friend bool operator==(const RelayMode&, const RelayMode&) = default;

 private:
  explicit RelayMode(std::variant<Disabled, Default, Custom> v) : value_(std::move(v)) {}
  std::variant<Disabled, Default, Custom> value_;
};

}  // namespace qf::p2p
