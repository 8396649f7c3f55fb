#pragma once
// The preview's check of the sender's description (its FileMetadata) against
// what the ticket verifies: the collection's names and the proven size of
// each of its files, fetched over the blob protocol into a scratch store that
// goes before the check answers. Where the description disagrees, the
// verified values take its place.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_metadata.hpp"
#include "core/ticket.hpp"
#include "platform/blobs/protocol.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_core::core::inbound {

// A hostile sender may announce a collection of any size: the check reads at
// most `max_bytes` of answers and ends after `time`, connecting included.
struct PreviewCheckLimits {
  std::chrono::milliseconds time{std::chrono::seconds(20)};
  std::uint64_t max_bytes = 32ULL * 1024 * 1024;
};

// The check's requests: the hash sequence with the last group of every child
// (which proves its size, and brings a names blob of one group whole), child 0
// listed on its own; then, for a larger names blob, that blob alone. Every
// provider serves them as any other request. A receive never sends either, so
// the sender can leave them out of the transfers it reports.
qf::blobs::GetRequest preview_sizes_request(const ContentHash& hash);
qf::blobs::GetRequest preview_names_request(const ContentHash& names_hash);
bool is_preview_check_request(const qf::blobs::GetRequest& request);

// What a collection verifies.
struct VerifiedCollection {
  std::vector<std::string> names;  // in collection order
  std::uint64_t total_size = 0;    // of its files, saturating
};

// `announced` with the verified name and size where it differs from them.
// The name stands when it is the one the sender derives from the names (or
// "Multiple Files" for more than one file); otherwise the derived name takes
// its place, the MIME type follows it ("inode/directory" for a folder or
// several items, none for one file) and the thumbnail, which showed something
// else, is dropped. The size is the files' verified total, except for a folder
// this program packed, whose announced size (its contents', unpacked) stands
// while the name does and it is not less than the archive's.
FileMetadata reconcile_metadata(FileMetadata announced, const VerifiedCollection& collection);

// Dials `addr` from `endpoint` (borrowed) with the blob protocol, fetches the
// collection of `hash` within `limits`, and reconciles `announced` with it
// (logging at WARN what was replaced). Fails with
// "could not check the preview against the ticket: " + the cause.
qf::runtime::Task<CoreResult<FileMetadata>> check_metadata(qf::p2p::Endpoint& endpoint,
                                                           const qf::p2p::EndpointAddr& addr, ContentHash hash,
                                                           FileMetadata announced, PreviewCheckLimits limits);

}  // namespace quillferry_core::core::inbound
