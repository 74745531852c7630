#pragma once
// A stand-in for a tmux server of another protocol version, on a unix socket
// of its own: it answers each client's first message as such a server does
// (MSG_VERSION, its own version as the peer id) and closes the connection.
// A real tmux of another protocol is not at hand in tests.
//
//   quorvel::testing::RefusingTmux server(dir);
//   Connection conn({"tmux", "-S", server.path()});
//   ... server.clients_of_ours() -> connections from our control client
//
// Threads: one of its own, ended by the destructor.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvel::testing {

class RefusingTmux {
 public:
  explicit RefusingTmux(const std::filesystem::path& dir, unsigned version = 9);
  ~RefusingTmux();
  RefusingTmux(const RefusingTmux&) = delete;
  RefusingTmux& operator=(const RefusingTmux&) = delete;
  const std::string& path() const { return path_; }
  // Connections whose client was ours (the process named quorvel-tmux-c).
  int clients_of_ours() const { return ours_.load(); }
  int clients() const { return all_.load(); }

 private:
  void serve();
  std::string path_;
  unsigned version_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> ours_{0};
  std::atomic<int> all_{0};
  std::thread thread_;
};

}  // namespace quorvel::testing
