#pragma once
// The local HTTP endpoint's listener and its one thread, with the address and
// the limits given from outside: the application listens on every IPv4
// interface (local_server.hpp); tests listen on loopback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "src/network/local_http.hpp"

namespace quillferry_lib::network {

struct LocalEndpointOptions {
  std::string bind_ip = "0.0.0.0";
  std::uint16_t port = 0;
  int backlog = 128;
  // Connections held at once; beyond it the one open longest is dropped, so
  // a flood of idle connections cannot lock out a real request.
  std::size_t max_connections = 256;
  // Time a connection has from its accept to a whole request.
  std::chrono::milliseconds connection_deadline{5000};
  InboxLimits inbox;
};

class LocalEndpoint {
 public:
  // Binds and listens, then starts the thread that accepts and serves every
  // connection. Fails with the system's error when binding, listening or
  // starting the thread fails.
  static qf::Result<std::unique_ptr<LocalEndpoint>> start(LocalEndpointOptions options,
                                                          qf::shell::ApplicationHandlePtr app);
  // Ends the thread and closes every connection. The application keeps its
  // endpoint for the whole process; tests end theirs.
  ~LocalEndpoint();
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  std::uint16_t port() const;
  // The queues of the offers and texts handed to the page.
  NearbyInbox& inbox();

  struct State;

 private:
  explicit LocalEndpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillferry_lib::network
