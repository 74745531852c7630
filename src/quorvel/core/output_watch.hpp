#pragma once
// Tells when a session prints, at no cost while it is quiet: a tmux
// control-mode client (it never changes a window's size) attached to the
// watched session reports every output of its panes, and a reader thread
// turns those reports into a callback, at most once per throttle interval
// (leading edge only). After a report the client asks tmux to pause that
// pane for it (the pane itself keeps running and drawing; only the reports
// stop) until resume(), so a streaming pane costs nothing between captures.
// (Turning the pane "off" instead crashes tmux 3.3's server under bursts.) One
// client serves any session: watching another switches it over, once it has
// attached and by its name (tmux would otherwise move whichever of the
// server's clients was used last: the user's own, or one typed into). The client
// starts on the reader thread once tmux is quiet (client_gate.hpp), so
// watch() never waits for it.
//
//   OutputWatch watch([](const std::string& name) { /* post a capture */ });
//   watch.watch("alpha", "%3");   // the session that holds pane %3
//   watch.stop();
// Failures: watch() returns false when the client cannot start; the callback's exceptions are
// dropped; stop() never throws.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quorvel::core::masterline {

class OutputWatch {
 public:
  // Runs on the reader thread with the watched name; must only hand over.
  using Callback = std::function<void(const std::string& name)>;

  explicit OutputWatch(Callback on_output, double throttle_s);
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
  // Ends the client and its reader thread; nothing is reported afterwards.
  void stop() noexcept;
  // True while the client runs and reports under `name`.
  bool watching(const std::string& name) const;

  struct State;

 private:
  Callback on_output_;
  double throttle_s_;
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace quorvel::core::masterline
