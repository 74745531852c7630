#pragma once
// quorvel.tui.app: a session's life as one announcement. Whoever learns that
// a session was created, renamed, stopped, ended or forgotten announces it
// here once; every owner of per-session state (the list, the preview feed,
// the supervisor, Interactive Mode, the store's records, the selection)
// subscribes and updates its own state. No owner is touched by hand. An
// announcer announces once its own state is complete.
//
// Each owner subscribes through its one `follow(SessionLifecycle&)`, all
// called from one place (QuorvelApp::follow_lifecycle, app.cpp). Subscribers
// run in stage order, and within a stage in the order of those calls: the
// keyboard first (Interactive Mode lets go of the session before anything
// else changes under it), then the owners of state, then the view (the
// selection follows a list that is up to date).
//
// Who acts on an event: grep its type (e.g. `SessionEnded`).
//
// Threads: the interface thread only (announce and subscribe).
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/core/session/store.hpp"

namespace quorvel::tui::app {

// tmux made a session of ours; `select`: show it once a listing has it.
struct SessionCreated {
  core::session::SessionLaunchRecord launch;
  bool select = false;
};
// tmux has the session under a new name (`outside`: not by this dashboard).
// `tmux_session` is the tmux session renamed when known.
struct SessionRenamed {
  std::string from;
  std::string to;
  std::optional<core::session::SessionKey> tmux_session;
  bool outside = false;
};
// The user stops the session: from now nothing of ours holds it (announced
// before tmux is asked, so no client of ours is attached when it goes).
struct SessionStopped {
  std::string name;
};
// The session's tmux session went away, or its row left the list (its
// record removed elsewhere), without this dashboard asking.
struct SessionEnded {
  std::string name;
};
// The user removed the session: its record, row and state go.
struct SessionForgotten {
  std::string name;
};

using SessionEvent = std::variant<SessionCreated, SessionRenamed, SessionStopped, SessionEnded, SessionForgotten>;

class SessionLifecycle {
 public:
  enum class Stage { keyboard, state, view };
  using Subscriber = std::function<void(const SessionEvent&)>;

  SessionLifecycle() = default;
  SessionLifecycle(const SessionLifecycle&) = delete;
  SessionLifecycle& operator=(const SessionLifecycle&) = delete;

  void subscribe(Stage stage, Subscriber subscriber);
  // Every subscriber, in stage order. A subscriber may announce again: that
  // event reaches everyone once the one running has.
  void announce(const SessionEvent& event);

 private:
  std::vector<Subscriber> stages_[3];
  std::deque<SessionEvent> pending_;
  bool announcing_ = false;
};

// Visits an event with the handlers given; events none of them takes are
// ignored.
template <class... F>
struct OnSession : F... {
  using F::operator()...;
  void operator()(const auto&) const {}
};
template <class... F>
OnSession(F...) -> OnSession<F...>;

}  // namespace quorvel::tui::app
