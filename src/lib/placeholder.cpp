// Stand-ins for pieces being built elsewhere; each is deleted when the real
// one arrives. None of them claims success for work it does not do.

#include "src/api/local_server.hpp"
#include "src/api/presence.hpp"

namespace quillferry_lib {

// --- device network
namespace api {
void announce_presence(std::string) {}
void stop_presence() {}
nlohmann::json scan_nearby_peers() { return nlohmann::json::array(); }
qf::Result<std::uint16_t> start_local_server(qf::shell::ApplicationHandlePtr) {
  return qf::Error("bind local server: the local endpoint is not built yet");
}
std::uint16_t local_server_port() { return 0; }
}  // namespace api

}  // namespace quillferry_lib
