#pragma once
// The shell's own plugins on GTK: "window", "dialog", "notification" and
// "opener" (see platform/shell/README.md for their commands).

#include "platform/shell/command.hpp"

namespace qf::shell::plugins {

PluginPtr make_window_plugin();
PluginPtr make_dialog_plugin();
PluginPtr make_notification_plugin();
PluginPtr make_opener_plugin();

}  // namespace qf::shell::plugins
