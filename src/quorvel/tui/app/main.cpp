// The program's entry: options, the launch guard, start-up chores, the
// interface, and the ordered shutdown (connections, then the recorder).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <string_view>

#include "base/best_effort.hpp"
#include "base/program.hpp"
#include "base/version.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/core/updater/relauncher.hpp"
#include "quorvel/observability/recorder.hpp"
#include "quorvel/tui/app/app.hpp"
#include "quorvel/tui/app/key_guide.hpp"
#include "quorvel/tui/keyfunnel.hpp"

namespace quorvel::tui::app {

namespace {

namespace relauncher = core::updater::relauncher;

// How long quitting waits for our attach clients and the recorder.
constexpr double EXIT_WAIT_S = 0.5;

// A program started with 0, 1 or 2 closed would hand those numbers to the
// first files it opens; /dev/null takes them instead.
void fill_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// What the user asked for: a write that fails (full disk, closed pipe) is
// an error, not a success that printed nothing.
int print_requested(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "quorvel: cannot write to standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::capture_program_start(argc, argv);
  // The options first: --help and --version print and exit, installing nothing.
  for (int i = 1; i < argc; ++i) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed output is an error we report
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") return print_requested(std::string("quorvel ") + base::QUORVEL_VERSION + "\n");
    if (arg == "--help" || arg == "-h") return print_requested(help_text());
    std::fprintf(stderr, "quorvel: unknown option '%s' (try --help)\n", argv[i]);
    return 2;
  }
  // Then, before anything else is set up: when it installs an update the
  // process is replaced and inherits nothing we would have changed.
  try {
    relauncher::launch_guard();
  } catch (const std::exception& e) {
    relauncher::_stderr(std::string("quorvel updater: ") + e.what() + "; continuing on old version.");
  }
  std::signal(SIGPIPE, SIG_IGN);

  // What the last run left in the update state is settled by the app's
  // update loop when it starts.
  core::compat::migrate_legacy_storage_dir();
  fill_standard_fds();
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "quorvel: standard input and output must be a terminal\n");
    return 1;
  }

  int status = 0;
  auto app = std::make_unique<QuorvelApp>(AppOptions{.updates = UpdateLoopOptions{}});
  try {
    app->run([](termui::DriverTarget* target) { return std::make_unique<keyfunnel::RawBypassDriver>(target); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    status = 1;
  }
  // The terminal is back. Quitting never stops an agent: only our attach
  // clients end, and what tmux is still asked ends with the process. A
  // stalled tmux server must not hold the exit: past EXIT_WAIT_S the process
  // ends as it is (the attach clients see their terminal close, our control
  // client its input; each leaves once the server reads again).
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([&app, finished] {
    base::best_effort("closing down", [&] {
      app->interactive_mode().pool().close_all();
      app.reset();
      observability::shutdown_recorder();
    });
    finished->set_value();
  }).detach();
  // Ended here either way: the process's own tmux connection (a static)
  // would otherwise wait for a command under way.
  done.wait_for(std::chrono::duration<double>(EXIT_WAIT_S));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quorvel::tui::app
