#pragma once
// quorvel.tui.app: Interactive Mode as one state and its connections. Owns
// the PTY pool (one attach client per session typed into, kept after
// leaving), the state (normal, typing into a session, lost it with the
// notice shown) with the session it concerns, and publishes both as
// the one route the raw input driver reads (state and pair together). The
// rule kept everywhere: the pair is cleared before the connection it names
// is closed or replaced.
//
// Threads: the interface thread. The connections' drain threads run only
// the output callback the hooks give, which must hand over, never wait.
#include <functional>
#include <optional>
#include <string>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"
#include "quorvel/tui/app/session_roster.hpp"
#include "quorvel/tui/keyfunnel_pipeline.hpp"

namespace quorvel::tui::app {

class InteractiveController {
 public:
  struct Hooks {
    // The output callback of the session's connection (drain thread).
    std::function<core::masterline::OutputCallback(const std::string& name)> output;
    // The session's connection is going: nothing more will report for it.
    std::function<void(const std::string& name)> dropped;
    // Interactive Mode was left (empty: nothing to do).
    std::function<void()> left;
    // The session typed into went away without the user asking: the host
    // leaves Interactive Mode and says why (empty: it is only left).
    std::function<void(const std::string& message)> lost;
  };

  // host: where the pair is published and the mode set. The session's pane
  // and tmux session are the roster's last listing (entering asks tmux
  // nothing on this thread); its record says whether it runs an agent
  // (Alt+Enter is then its new line).
  InteractiveController(keyfunnel::BypassHost& host, const SessionRoster& roster,
                        const core::session::SessionStore& store, Hooks hooks);
  ~InteractiveController();
  InteractiveController(const InteractiveController&) = delete;
  InteractiveController& operator=(const InteractiveController&) = delete;

  struct Entry {
    enum class Outcome { entered, refused };
    Outcome outcome = Outcome::entered;
    std::string reason;  // refused: why
  };
  // Attaches to the session (its attach client started, or the one kept)
  // and publishes its pair: Interactive Mode on it, decided before this
  // returns. refused: nothing published.
  Entry enter(const std::string& name);
  // Takes renames, stops and ends from the lifecycle: the session typed
  // into is left (lost when it went without the user asking) and the
  // connections of the names involved close.
  void follow(SessionLifecycle& lifecycle);

  // Clears the pair, then the mode and the session; true when either was on
  // (then `left` is told).
  bool leave();

  // The transitions that do not attach. The session went without the user asking and the notice is shown
  // (-> lost; false when it already was).
  bool show_lost();
  // The notice was dismissed (lost -> normal).
  void lost_closed();
  // The session's connection goes (the pair first, when it names it).
  void drop(const std::string& name);
  // The session ended (its end announced, or its attach client gone first):
  // the user is told once, in the same words whoever saw it, and its
  // connection goes.
  void ended(const std::string& name);
  // Every connection goes (the pair first).
  void close_all();

  keyfunnel::Interactive state() const { return state_; }
  // The session typed into.
  const std::optional<std::string>& session() const { return session_; }
  // True while the session has a connection whose attach client runs.
  bool live(const std::string& name) const;
  // The session's connection reports its output at most `secs` apart.
  void space_reports(const std::string& name, double secs);
  // A key was typed into the session: its echo is reported promptly.
  void expedite(const std::string& name);
  core::masterline::PtyPool& pool() { return pool_; }

 private:
  void on_lifecycle(const SessionEvent& event);
  // Without the user asking: lost, or only left when nobody is told.
  void lose(const std::string& message);
  // Publishes the state and pair as one route.
  void publish(keyfunnel::Interactive state, keyfunnel::BypassPairPtr pair = {});

  keyfunnel::BypassHost& host_;
  const SessionRoster& roster_;
  const core::session::SessionStore& store_;
  Hooks hooks_;
  keyfunnel::Interactive state_ = keyfunnel::Interactive::normal;
  std::optional<std::string> session_;
  core::masterline::PtyPool pool_;
};

}  // namespace quorvel::tui::app
