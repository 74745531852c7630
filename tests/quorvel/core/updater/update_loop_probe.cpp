// The installed program's stand-in for update_loop_test: started from its
// venv, it runs an update loop on $HOME's state and asks for the restart into
// the staged version. The loop's hooks and notices go to stderr, one line each.
#include <unistd.h>

#include <string>

#include "base/fs.hpp"
#include "base/program.hpp"
#include "quorvel/core/updater/update_loop.hpp"

namespace {
void say(const std::string& line) { base::write_all(STDERR_FILENO, line + "\n"); }
}  // namespace

int main(int argc, char** argv) {
  base::capture_program_start(argc, argv);
  quorvel::core::updater::update_loop::UpdateLoop loop;
  loop.set_terminal_hooks([] { say("left terminal"); }, [] { say("resumed"); });
  loop.on_notice([](const quorvel::core::updater::update_loop::UpdateNotice& n) { say("notice: " + n.text); });
  loop.start();
  loop.restart_now();  // does not return when the program is replaced
  loop.stop();
  return 3;
}
