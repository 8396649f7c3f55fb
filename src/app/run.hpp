#pragma once
// The application run: assembles the shell (plugins, state, commands, setup,
// window events, the generated context) and hands the main thread to the
// window event loop. Never returns; the process exits with the loop's code.

#include <optional>
#include <string>
#include <vector>

namespace quillferry_lib {

[[noreturn]] void run(int argc, char** argv);

}  // namespace quillferry_lib
