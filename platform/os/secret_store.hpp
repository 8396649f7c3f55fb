#pragma once
// Small secrets of the interface (the cloud account's token, the private key of
// the password hints), kept in the system's protected per-user storage: the
// Secret Service through libsecret on Linux, the Credential Manager on Windows.
// Nothing here writes a secret anywhere else; when no protected storage
// answers, the calls fail and the interface keeps the secret in memory only.
// A call blocks its thread while the storage waits for the user to unlock it,
// two minutes at the most; past that it fails as without protected storage.

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace qf::os {

// The names the interface may use; any other is refused before storage is reached.
bool is_known_secret_name(std::string_view name);

// The secret stored under the name, or nullopt when none is.
qf::Result<std::optional<std::string>> read_secret(std::string_view name);
qf::Result<void> write_secret(std::string_view name, std::string_view value);
// Removing a secret that is not stored succeeds.
qf::Result<void> delete_secret(std::string_view name);

}  // namespace qf::os
