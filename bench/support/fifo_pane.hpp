#pragma once
// A private tmux server (own socket, temp TMUX_TMPDIR and HOME) whose one
// pane runs `cat` on a raw terminal into a FIFO that the benchmark reads, so
// a latency sample ends the moment a byte comes out of the pane's program.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/process.hpp"
#include "private_tmux.hpp"
#include "quorvel/core/tmux.hpp"

namespace benchsupport {

class FifoPane {
 public:
  // `name` tells runs apart: session "quorvel-<name>", socket
  // "q<name>-<pid>", temp directory "quorvel-<name>-<owner>-XXXXXX" (see
  // claim_tmux_dir).
  explicit FifoPane(const std::string& name) : session_("quorvel-" + name) {
    namespace fs = std::filesystem;
    root_ = claim_tmux_dir(name);
    fs::create_directories(root_ / "tmp");
    fifo_ = root_ / "keys.fifo";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fifo_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) throw std::runtime_error("open fifo failed");

    ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    const std::string socket = "q" + name + "-" + std::to_string(::getpid());
    ::setenv("QUORVEL_TMUX_SOCKET", socket.c_str(), 1);
    socket_path_ = tmux_socket_path(socket);
    for (const char* n : {"TMUX", "TMUX_PANE", "QUORVEL_TMUX_BIN", "WYK_TMUX_BIN", "WYK_TMUX_SOCKET", "QUORVEL_DEBUG"})
      ::unsetenv(n);

    tmux_run({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "default-shell", "/bin/sh", ";",
              "new-session", "-d", "-s", session_, "-x", "250", "-y", "50",
              "stty raw -echo; exec cat > '" + fifo_.string() + "'"});
    pane_id_ = tmux_run({"display-message", "-p", "-t", "=" + session_ + ":", "#{pane_id}"});
    while (!pane_id_.empty() && (pane_id_.back() == '\n' || pane_id_.back() == '\r')) pane_id_.pop_back();
  }

  ~FifoPane() {
    const bool ended = end_tmux(quorvel::core::tmux::_tmux_cmd({"kill-server"}), socket_path_, root_.string());
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
    if (!ended) return;  // a server still running keeps its socket (and directory)
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  FifoPane(const FifoPane&) = delete;
  FifoPane& operator=(const FifoPane&) = delete;

  const std::string& session() const { return session_; }
  const std::string& pane_id() const { return pane_id_; }

  // Reads one byte from the FIFO; false when none came within timeout_s.
  bool wait_byte(double timeout_s) {
    pollfd p{fifo_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
    char c;
    return ::read(fifo_fd_, &c, 1) == 1;
  }
  // Reads until the pane has been quiet for 50 ms.
  void drain() {
    char buf[256];
    while (wait_byte(0.05)) {
      while (::read(fifo_fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  static std::string tmux_run(const std::vector<std::string>& args) {
    base::RunOptions opts;
    opts.stdin_mode = base::StdinMode::DevNull;
    opts.timeout_s = 10.0;
    auto r = base::run(quorvel::core::tmux::_tmux_cmd(args), opts);
    if (r.returncode != 0) throw std::runtime_error("tmux " + args.front() + ": " + r.stderr_text);
    return r.stdout_text;
  }

  std::string session_;
  std::string socket_path_;
  std::filesystem::path root_, fifo_;
  int fifo_fd_ = -1;
  std::string pane_id_;
};

}  // namespace benchsupport
