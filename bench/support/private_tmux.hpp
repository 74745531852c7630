#pragma once
// A private tmux server for a benchmark: its own TMUX_TMPDIR and socket (set
// for this process, so the tmux module uses it), no config file. The server
// is killed and its directory removed when the object goes, on every way out.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"

namespace benchsupport {

class PrivateTmux {
 public:
  // `name` names the directory and the socket; `setup` runs after
  // start-server in the same tmux invocation (each command a ";"-led run).
  PrivateTmux(const std::string& name, const std::vector<std::string>& setup = {}) {
    std::string root = (std::filesystem::temp_directory_path() / ("quorvel-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(root.data())) throw std::runtime_error("cannot make a directory for the tmux server");
    root_ = root;
    ::setenv("TMUX_TMPDIR", root.c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", (name + "-" + std::to_string(::getpid())).c_str(), 1);
    ::unsetenv("TMUX");
    std::vector<std::string> args{"-f", "/dev/null", "start-server", ";", "set-option", "-s", "exit-empty", "off"};
    args.insert(args.end(), setup.begin(), setup.end());
    base::run(quorvel::core::tmux::_tmux_cmd(args));
  }
  ~PrivateTmux() {
    base::run(quorvel::core::tmux::_tmux_cmd({"kill-server"}));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

 private:
  std::filesystem::path root_;
};

}  // namespace benchsupport
