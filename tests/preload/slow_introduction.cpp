// Preloaded into tmux's own client by a test: when QUORVEL_TEST_SLOW_INTRO_MS
// is set and the process is a control-mode client (-C), it waits that long
// after the first message that passes a descriptor. That message ends the
// first part of the client's introduction, so the server holds a client it
// knows is a control client and has not set up for that long.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool control_client() {
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return false;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  for (size_t i = 0; i < n;) {
    const char* arg = buf + i;
    const size_t len = strnlen(arg, n - i);
    if (std::strcmp(arg, "-C") == 0) return true;
    i += len + 1;
  }
  return false;
}

bool carries_fd(const msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(msg)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) return true;
  return false;
}

bool paused = false;

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t n = real(fd, msg, flags);
  const char* ms = std::getenv("QUORVEL_TEST_SLOW_INTRO_MS");
  if (n > 0 && !paused && ms && carries_fd(msg) && control_client()) {
    paused = true;
    const long v = std::atol(ms);
    timespec ts{v / 1000, (v % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return n;
}
