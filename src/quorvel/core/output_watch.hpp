#pragma once
// Tells when a session prints, at no cost while it is quiet: a control-mode
// connection of the watch's own (tmux_control.hpp; it never changes a
// window's size) follows the watched session and reports every output of its
// panes, turned into a callback at most once per throttle interval (leading
// edge only). After a report the pane is paused for that client (the pane
// itself keeps running and drawing; only the reports stop) until resume(),
// so a streaming pane costs nothing between captures. The watch's client is
// not the one that runs the captures: tmux queues a command's reply behind
// the pane output already pending for its client, so a flooding pane would
// hold every capture back, the newly selected session's among them. One
// client serves any watched session: watching another switches it over, by
// its name (tmux would otherwise move whichever of the server's clients was
// used last: the user's own, or one typed into). The client starts on the
// connection's reader thread, so watch() never waits for it.
//
//   OutputWatch watch([](const std::string& name) { /* post a capture */ });
//   watch.watch("alpha", "%3");   // the session that holds pane %3
//   watch.stop();
// Threads: one thread calls the watch (the UI thread); no call waits on tmux
// or on a command under way.
// Failures: watch() returns false when the watch cannot start; a client that
// later fails to start or ends makes watching() false; the callback's
// exceptions are dropped; stop() never throws.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::core::tmux_control {
class Connection;
}

namespace quorvel::core::masterline {

class OutputWatch {
 public:
  // Runs on the connection's reader thread, or on a worker whose tmux
  // command read the report, with the watched name; must only hand over.
  using Callback = std::function<void(const std::string& name)>;

  // Over a connection of its own, to the module's tmux server.
  explicit OutputWatch(Callback on_output, double throttle_s);
  // Over `connection` (which must outlive the watch).
  OutputWatch(Callback on_output, double throttle_s, tmux_control::Connection& connection);
  ~OutputWatch();  // stop()
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // Reports the output of the session that holds pane_id (a "%N" id) under
  // `name`, starting the client when none runs. False when it cannot start
  // (a client that later fails to start makes watching() false).
  bool watch(const std::string& name, const std::string& pane_id);
  // Output from now on is reported again: call it before each capture, so
  // that what the capture cannot show yet brings a report.
  void resume();
  // Ends the watch; nothing is reported once it returns. The client stays,
  // without pane output.
  void stop() noexcept;
  // True while the client runs and reports under `name`.
  bool watching(const std::string& name) const;

  struct State;

 private:
  std::unique_ptr<tmux_control::Connection> own_;  // when not given one
  tmux_control::Connection& connection_;
  std::shared_ptr<State> state_;
  std::atomic<std::uint64_t> ticket_{0};
};

}  // namespace quorvel::core::masterline
