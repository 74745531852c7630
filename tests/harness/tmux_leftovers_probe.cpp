// A program that ends with our control client still attached, as a
// dashboard that fails to end its client would (tmux_leftovers_test):
//   harness_tmux_leftovers_probe <socket path> <fifo>
// The client reads its commands from the FIFO, opened for reading and
// writing, so its input never ends and it stays until the server goes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "quorvel/core/control_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int in = ::open(argv[2], O_RDWR | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return 1;
  auto client = quorvel::core::control_client::start(argv[1], {"attach-session", "-f", "no-output"}, in, out);
  std::printf("%d\n", static_cast<int>(client.pid()));
  return 0;
}
