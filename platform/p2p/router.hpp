#pragma once
// Hands each incoming connection to the handler registered for its ALPN.
//
// Every accepted connection is served in a task of its own, on a strand of
// the router's executor. A handler's error is logged as a warning and its connection is
// dropped; the router itself goes on. The router owns its endpoint.

#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves one connection that negotiated this handler's ALPN.
  virtual asio::awaitable<Result<void>> accept(Connection connection) = 0;
};

class Router {
 public:
  class Builder {
   public:
    explicit Builder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
      handlers_[std::move(alpn)] = std::move(handler);
      return *this;
    }
    // Starts accepting; handlers run on `executor`.
    Router spawn(asio::any_io_executor executor);

   private:
    Endpoint endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  const Endpoint& endpoint() const;
  // Stops accepting, closes every connection and the endpoint; completes when
  // the endpoint is closed and every handler has ended. Safe to call more
  // than once.
  asio::awaitable<Result<void>> shutdown();

  struct State;  // opaque; shared with the router's tasks

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::p2p
