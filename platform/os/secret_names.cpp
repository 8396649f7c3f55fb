/*
 * Limits secret names to a fixed list by exact, case-sensitive comparison; an empty name is
 * refused too.
 */
#include <array>
#include <string_view>

#include "platform/os/secret_store.hpp"

namespace qf::os {

bool is_known_secret_name(std::string_view name) {
  constexpr std::array<std::string_view, 2> kNames = {"account_token", "hint_private_key"};
  for (std::string_view known : kNames) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace qf::os
