#pragma once
// A private tmux server for a benchmark: its own TMUX_TMPDIR and socket (set
// for this process, so the tmux module uses it), no config file. The server
// and our clients of it are ended when the object goes (kill-server, then by
// pid what still runs), and its directory removed once they are gone.
//
// The helpers below are shared with the benches that run their own servers:
// a bench marks itself as the owner of the tmux processes it starts and, on
// start, ends what benches and tests that died left (see
// tests/support/tmux_reaping.hpp).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/tmux_reaping.hpp"

namespace benchsupport {

// Ends what programs that died left, marks this process as the owner of the
// tmux processes it starts from now on, and makes its directory
// <temp>/quorvel-<stem>-<owner>-XXXXXX.
inline std::filesystem::path claim_tmux_dir(const std::string& stem) {
  quorvel::testing::reaping::reap_orphans();
#ifdef QUORVEL_TMUX_LEFTOVERS
  quorvel::testing::reaping::mark_owner(QUORVEL_TMUX_LEFTOVERS);
#else
  quorvel::testing::reaping::mark_owner();
#endif
  return quorvel::testing::reaping::owned_temp_dir(stem);
}

// Where tmux -L name puts its socket under the current TMUX_TMPDIR.
inline std::string tmux_socket_path(const std::string& name) {
  const char* dir = ::getenv("TMUX_TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/tmux-" + std::to_string(::getuid()) + "/" + name;
}

// Runs kill_server (a tmux kill-server command line), then ends by pid what of
// ours still runs on socket_path (or on any socket under under_dir). True
// when nothing does.
inline bool end_tmux(const std::vector<std::string>& kill_server, const std::string& socket_path,
                     const std::string& under_dir = "") {
  base::RunOptions opts;
  opts.stdin_mode = base::StdinMode::DevNull;
  opts.timeout_s = 5.0;
  bool told = false;
  try {
    told = base::run(kill_server, opts).returncode == 0;
  } catch (...) {
  }
  if (quorvel::testing::reaping::end_own_tmux(socket_path, told ? 5.0 : 0.0, under_dir)) return true;
  std::fprintf(stderr, "tmux on %s would not end\n", socket_path.c_str());
  return false;
}

class PrivateTmux {
 public:
  // `name` names the directory and the socket; `setup` runs after
  // start-server in the same tmux invocation (each command a ";"-led run).
  PrivateTmux(const std::string& name, const std::vector<std::string>& setup = {}) {
    root_ = claim_tmux_dir(name);
    const std::string socket = name + "-" + std::to_string(::getpid());
    ::setenv("TMUX_TMPDIR", root_.c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", socket.c_str(), 1);
    ::unsetenv("TMUX");
    socket_path_ = tmux_socket_path(socket);
    std::vector<std::string> args{"-f", "/dev/null", "start-server", ";", "set-option", "-s", "exit-empty", "off"};
    args.insert(args.end(), setup.begin(), setup.end());
    base::run(quorvel::core::tmux::_tmux_cmd(args));
  }
  ~PrivateTmux() {
    // A server still running keeps its socket (and directory).
    if (!end_tmux(quorvel::core::tmux::_tmux_cmd({"kill-server"}), socket_path_, root_.string())) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

 private:
  std::filesystem::path root_;
  std::string socket_path_;
};

}  // namespace benchsupport
