#pragma once
// The running application as the command bodies see it: the one way native
// code sends a named event to the web interface.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.hpp"

namespace qf::shell {

class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;

  // Sends `event` with `payload` (null when the event has none) to every
  // window. Fails when the event could not be handed to the windows.
  virtual Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
};

using ApplicationHandlePtr = std::shared_ptr<ApplicationHandle>;

}  // namespace qf::shell
