#include "support/stand_in_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

StandInAgent::StandInAgent(const fs::path& dir, std::string name, const std::string& screens)
    : name_(std::move(name)), fifo_(dir / (name_ + ".ctl")), log_(dir / (name_ + ".keys")) {
  namespace d = core::tmux::detail;
  const fs::path agents = fs::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/agents";
  if (!fs::exists(fifo_) && ::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  std::ofstream(log_, std::ios::app).flush();
  screens_ = agents / "screens" / screens;
  // Named as an agent would be in tmux's pane_current_command, not "sh": a
  // pane running a plain shell is a shell session.
  command_ = "bash -c 'exec -a stand-in-agent sh \"$@\"' - " + d::shell_quote((agents / "agent.sh").string()) +
             " " + d::shell_quote(screens_.string()) + " " + d::shell_quote(fifo_.string()) + " " +
             d::shell_quote(log_.string());
  core::tmux::create_session(name_, command_);
}

bool StandInAgent::show(const std::string& step) const {
  int fd = -1;
  if (!wait_until([&] { return (fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) return false;
  const std::string line = step + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok || step == "exit") return ok;
  // The whole screen drawn, so that what a test sees next is this screen.
  std::string text = read_file(screens_ / (step + ".txt"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return wait_until([&] { return core::tmux::capture_pane_plain(name_, 0).find(text) != std::string::npos; });
}

std::string StandInAgent::keys() const { return read_file(log_); }

}  // namespace quorvel::testing
