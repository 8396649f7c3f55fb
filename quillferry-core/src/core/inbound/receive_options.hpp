#pragma once
// The options of a receive, and of a ticket preview, which builds the same
// record.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/error.hpp"
#include "core/secret_key.hpp"

namespace quillferry_core::core::inbound {

// What the last step of a receive made of one of the files it was handed:
// the top-level names that take its place among what the receive saved (the
// folder a folder archive unpacked into).
struct Replaced {
  std::filesystem::path file;
  std::vector<std::string> names;
};

// The last step of a receive, once every file is in place and before the
// receive counts as complete: files of the collection's top level whose
// names `wants` accepts are handed to `run` under the paths the export gave
// them (a taken name makes the export choose "name (n).ext"), with the export
// folder. `run` runs on the pool for blocking work; its failure is the
// export's, and no completion event follows.
struct AfterExport {
  std::function<bool(std::string_view top_level_name)> wants;
  std::function<CoreResult<std::vector<Replaced>>(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& wanted)>
      run;
};

struct ReceiveOptions {
  RelayChoice relay;
  // Where the received files go; the Downloads folder when absent.
  std::optional<std::filesystem::path> output_dir;
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
  // What the receive does last, before it reports completion; nothing when empty.
  AfterExport after_export;
};

}  // namespace quillferry_core::core::inbound
