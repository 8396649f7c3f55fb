#pragma once
// The answer channel of one page call, over WebKit's script-message reply.

#include <webkit2/webkit2.h>

#include "platform/shell/command.hpp"

namespace qf::shell::gtk {

// Takes its own references to `reply` and `context`. GTK thread only; the
// responder itself may then be used from any thread.
ResponderPtr make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace qf::shell::gtk
