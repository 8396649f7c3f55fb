/*
 * Turns text into a RelayMap, either from a list passed in or from the environment. Both routes go
 * through parse_relay_list, which keeps the order of the entries. default_relay_map keeps its last
 * result under a mutex and parses again only when the variable's text has changed.
 */
#include "platform/p2p/relay_map.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/p2p/relay_proto.hpp"

namespace qf::p2p {

RelayMap parse_relay_list(std::string_view text, std::vector<std::string>* rejected) {
  RelayMap map;
  auto is_separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end == i) break;
    std::string entry(text.substr(i, end - i));
    i = end;
    // The parsed form is only a check: the node keeps the URL as it was spelled.
    if (!relay::parse_relay_url(entry).ok()) {
      if (rejected != nullptr) rejected->push_back(std::move(entry));
      continue;
    }
    RelayNode node{std::move(entry), kDefaultRelayQuicPort};
    bool seen = false;
    for (const auto& n : map.nodes) seen = seen || n.url == node.url;
    if (!seen) map.nodes.push_back(std::move(node));
  }
  return map;
}

RelayMap default_relay_map() {
  struct Cache {
    std::mutex mu;
    std::optional<std::string> text;
    RelayMap map;
  };
  // Never destroyed: an endpoint thread may still start its relays while the
  // process runs its static destructors on the way out.
  static Cache& cache = *new Cache;
  const char* env = std::getenv("QUILLFERRY_RELAYS");
  std::string text = env != nullptr ? env : "";
  std::lock_guard lock(cache.mu);
  // An unset optional differs even from an empty string, so the first call stores a result too.
  if (cache.text != text) {
    std::vector<std::string> rejected;
    cache.map = parse_relay_list(text, &rejected);
    cache.text = text;
    for (const auto& r : rejected)
      QF_WARN("quillferry_p2p::relay", "QUILLFERRY_RELAYS: skipping an entry that is not a relay URL",
              qf::log::kv("entry", r));
  }
  // The copy is made while the lock is still held.
  return cache.map;
}

}  // namespace qf::p2p
