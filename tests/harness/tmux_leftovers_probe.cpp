// A program that ends with our control client still attached, as a
// dashboard that fails to end its client would (tmux_leftovers_test):
//   harness_tmux_leftovers_probe <socket path> <fifo>
// The client reads its commands from the FIFO, opened for reading and
// writing, so its input never ends and it stays until the server goes.
// A client of ours leaves when the process that started it has ended; a
// keeper forked here holds that process's end of the line instead (as a
// dashboard that leaked it to a child would), until the client is gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "quorvel/core/control_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int in = ::open(argv[2], O_RDWR | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return 1;
  auto client = quorvel::core::control_client::start(argv[1], {"attach-session", "-f", "no-output"}, in, out);
  const pid_t pid = client.pid();
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  if (::fork() == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    for (int i = 0; i < 1200 && ::kill(pid, 0) == 0; ++i) ::usleep(100000);
    ::_exit(0);
  }
  return 0;
}
