#pragma once
// One attempt of a ticket preview: connect to the sender with the metadata
// protocol, send the request byte, read the length-prefixed answer and decode
// it. Every step has its own time limit and its own error text, so the
// preview's log says where an attempt stopped.

#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "core/file_metadata.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {


struct MetadataClientLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds open_bi{std::chrono::seconds(20)};
  std::chrono::milliseconds request_write{std::chrono::seconds(10)};
  // Length, body and decoding together.
  std::chrono::milliseconds read{std::chrono::seconds(20)};
};

// Runs inside a task of the runtime (its time limits race timers on the
// task's strand). Dials `addr` from `endpoint` (borrowed, not closed here). `attempt` and
// `label` only go into log fields. Connection and stream are released when
// the attempt ends.
qf::runtime::Task<CoreResult<FileMetadata>> fetch_metadata_attempt(
    qf::p2p::Endpoint& endpoint, unsigned attempt, std::string label,
    const qf::p2p::EndpointAddr& addr, MetadataClientLimits limits = {});

// Reads one answer from the receive side: the length (1 to METADATA_MAX_LEN,
// checked before anything is allocated), then the body, which must be one
// FileMetadata JSON value. Bytes after the announced body are never read.
qf::runtime::Task<CoreResult<FileMetadata>> receive_metadata(qf::p2p::RecvStream& recv);

}  // namespace quillferry_core::core::inbound
