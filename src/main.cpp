// The user interface is not wired yet: until it is, the program applies a
// staged update (the launch guard) and prints its version.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "base/program.hpp"
#include "base/version.hpp"
#include "quorvel/core/updater/relauncher.hpp"

int main(int argc, char** argv) {
  base::capture_program_start(argc, argv);
  // First, before anything else is set up: when it installs an update the
  // process is replaced and inherits nothing we would have changed.
  try {
    quorvel::core::updater::relauncher::launch_guard();
  } catch (const std::exception& e) {
    quorvel::core::updater::relauncher::_stderr(std::string("quorvel updater: ") + e.what() +
                                                "; continuing on old version.");
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("quorvel %s\n", base::QUORVEL_VERSION);
  return 0;
}
