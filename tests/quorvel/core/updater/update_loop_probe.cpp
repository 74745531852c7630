// The installed program's stand-in for update_loop_test: started from its
// venv, it runs an update loop on $HOME's state and asks for the restart into
// the staged version. The loop's hooks and notices go to stderr, one line each.
//   update_loop_probe                          the restart, as installed
//   update_loop_probe restart|download PYTHON VERSION
//                                              running VERSION, installing with
//                                              PYTHON: the restart, or a
//                                              download left to run until killed
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/program.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/update_loop.hpp"

namespace {
void say(const std::string& line) { base::write_all(STDERR_FILENO, line + "\n"); }
}  // namespace

int main(int argc, char** argv) {
  base::capture_program_start(argc, argv);
  namespace ul = quorvel::core::updater::update_loop;
  ul::UpdateLoopOptions o;
  const std::string mode = argc >= 4 ? argv[1] : "restart";
  if (argc >= 4) {
    o.make_backend = [python = std::string(argv[2])] {
      return std::make_unique<quorvel::core::updater::backends::wheelhand::PipBackend>(python);
    };
    o.current_version = argv[3];
  }
  ul::UpdateLoop loop(o);
  loop.set_terminal_hooks([] { say("left terminal"); }, [] { say("resumed"); });
  loop.on_notice([](const ul::UpdateNotice& n) { say("notice: " + n.text); });
  loop.start();
  if (mode == "download") {
    loop.update_now();
    say("downloading");
    for (;;) ::pause();
  }
  loop.restart_now();  // does not return when the program is replaced
  loop.stop();
  return 3;
}
