// The user interface is not wired yet: until it is, the program prints its version.
#include <csignal>
#include <cstdio>

#include "base/version.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("quorvel %s\n", base::QUORVEL_VERSION);
  return 0;
}
