#pragma once
// The generated application context: identity, windows, security policy,
// permission table, updater settings and the embedded web interface, all
// fixed when the program is built.

#include "platform/shell/context.hpp"

namespace quillferry_lib {

// The web interface as the build embedded it (generated source).
qf::shell::EmbeddedAssetTable embedded_web_assets();

// Builds the context around `assets`. Needs a large stack: called once, on a
// thread of its own with 8 MiB.
qf::shell::AppContext generate_app_context(qf::shell::EmbeddedAssetTable assets);

}  // namespace quillferry_lib
