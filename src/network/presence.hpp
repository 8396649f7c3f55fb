#pragma once
// Presence on the local network: announcements of this copy, and the table
// of the copies it hears.

#include <string>

#include <nlohmann/json.hpp>

namespace quillferry_lib::network {

// Starts announcing under `device_name` unless presence already runs.
void announce_presence(std::string device_name);
// Stops announcing, sends the Offline announcement and empties the table.
void stop_presence();
// The peers heard within the last 30 seconds, as a JSON array of NearbyPeer.
nlohmann::json scan_nearby_peers();

}  // namespace quillferry_lib::network
