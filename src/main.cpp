/*
 * Installs the log output before anything is logged, then hands over to the application; if the
 * installation fails, the reason can only go to stderr.
 */
#include <cstdio>
#include <cstdlib>

#include "core/version.hpp"
#include "platform/log/log.hpp"
#include "src/app/run.hpp"

int main(int argc, char** argv) {
  auto installed = qf::log::install(qf::log::options_from_environment());
  if (!installed.ok()) {
    std::fprintf(stderr, "failed to install the log output: %s\n",
                 installed.error().message().c_str());
    return EXIT_FAILURE;
  }
  QF_INFO("quillferry", "Starting QuillFerry v" + quillferry_core::app_version_text());
  quillferry_lib::run(argc, argv);
}
