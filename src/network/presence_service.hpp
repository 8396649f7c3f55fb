#pragma once
// The presence loop and its state, with the network, the clock and the
// identity given from outside: the application runs one process-wide service
// on the real network (presence.hpp); tests run services on loopback or in
// network namespaces of their own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/network/local_server.hpp"
#include "src/network/presence_table.hpp"

namespace quillferry_lib::network {

struct PresenceNetwork {
  // Address of both sockets; the receive socket also binds listen_port.
  std::string bind_ip = "0.0.0.0";
  std::uint16_t listen_port = PRESENCE_PORT;
  // Where broadcasts and the Offline announcement go.
  std::string broadcast_ip = "255.255.255.255";
  std::uint16_t broadcast_port = PRESENCE_PORT;
  // Answers go to the announcing copy's address at this port, whatever port
  // its datagram came from.
  std::uint16_t answer_port = PRESENCE_PORT;
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds receive_timeout{500};
};

// Whole seconds since 1970, or nullopt when the clock reads an earlier time.
using UnixClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_unix_seconds();

// This process's presence id, made on first use.
std::string local_peer_id();

struct PresenceOptions {
  PresenceNetwork network;
  UnixClock clock = system_unix_seconds;
  // This copy's identity, asked for when a loop starts or a stop announces.
  std::function<std::string()> peer_id = local_peer_id;
  // The port announced for the local endpoint; 0 means not started.
  std::function<std::uint16_t()> endpoint_port = local_server_port;
  std::string os = kPresenceOs;
};

class PresenceService {
 public:
  explicit PresenceService(PresenceOptions options);
  // Stops presence and waits for the loop to end.
  ~PresenceService();
  PresenceService(const PresenceService&) = delete;
  PresenceService& operator=(const PresenceService&) = delete;

  // Starts a loop announcing `device_name` unless one is meant to run. A
  // loop started right after a stop begins once the stopped one has ended,
  // so at most one loop runs at any time.
  void announce(std::string device_name);
  // Ends the running loop (without waiting for it), sends the Offline
  // announcement when one was running, and empties the table.
  void stop();
  // The entries seen within PEER_EXPIRY_SECS, as a JSON array.
  nlohmann::json scan() const;
  // Waits until every loop started so far has ended.
  void wait_until_idle();

  bool running() const;
  PeerTable& table() { return table_; }

 private:
  struct Loop;
  void run_thread(std::shared_ptr<Loop> loop, std::string id, std::string name);
  void run_loop(const Loop& loop, const std::string& id, const std::string& name);
  bool still_wanted(const Loop& loop) const;
  // The same, with presence_mu_ held.
  bool wanted_locked(const Loop& loop) const;

  PresenceOptions options_;
  PeerTable table_;
  // The presence lock: taken before the table's lock, never after it.
  mutable std::mutex presence_mu_;
  bool presence_running_ = false;
  std::shared_ptr<Loop> current_;
};

}  // namespace quillferry_lib::network
