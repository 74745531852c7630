/*
 * Implements Interactive Mode's transitions on the interface thread. enter() takes the pane from
 * the roster and a connection from the pool, then publishes a typing route with the connection's
 * pair. leave(), show_lost(), lost_closed() and close_all() republish an empty pair. Lifecycle
 * events reach lose(), drop() and ended(). Every state change goes through publish(), which sets
 * state_, the host's mode and the raw route together. drop() leaves before the pool removes the
 * connection, so the pair is cleared before the connection it names closes.
 */
#include "quorvel/tui/app/interactive_controller.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace quorvel::tui::app {

InteractiveController::InteractiveController(keyfunnel::BypassHost& host, const SessionRoster& roster,
                                             const core::session::SessionStore& store, Hooks hooks)
    : host_(host), roster_(roster), store_(store), hooks_(std::move(hooks)) {}

// The body runs before pool_ is destroyed, so the host's bypass is cleared before any pooled
// connection closes.
InteractiveController::~InteractiveController() { host_.clear_bypass(); }

InteractiveController::Entry InteractiveController::enter(const std::string& name) {
  using Outcome = Entry::Outcome;
  auto refused = [&](std::string reason) { return Entry{Outcome::refused, std::move(reason)}; };
  const std::optional<core::session::PaneInfo> pane = roster_.pane(name);
  if (!pane) return refused("Cannot type into '" + name + "': tmux gives no pane for it");
  std::shared_ptr<core::masterline::PtyConnection> conn;
  try {
    conn = pool_.get_or_create(name, pane->managed_name, hooks_.output(name));
  } catch (const std::exception& e) {
    return refused("Cannot attach to '" + name + "': " + e.what());
  }
  base::SharedFd fd = conn ? conn->master_handle() : nullptr;
  // A connection without a master handle is taken out of the pool rather than kept for a later
  // enter, and nothing is published.
  if (!fd) {
    pool_.remove(name);
    return refused("Cannot attach to '" + name + "'");
  }
  // Agents take Shift+Enter for a new line; terminals without the kitty
  // protocol send Alt+Enter for it.
  const auto record = store_.record(name);
  // Only a recorded tool other than "shell" maps Alt+Enter; no record, or a shell, leaves it off.
  host_._raw_alt_enter_map = record && record->tool != "shell";
  // session_ is set before publishing, so a reader that sees the typing route also finds the
  // session it concerns.
  session_ = name;
  publish(keyfunnel::Interactive::typing, std::make_shared<const keyfunnel::BypassPair>(keyfunnel::BypassPair{
                                              std::move(fd), pane->pane_id, conn->bracketed_paste()}));
  return {};
}

void InteractiveController::publish(keyfunnel::Interactive state, keyfunnel::BypassPairPtr pair) {
  state_ = state;
  host_._mode = state == keyfunnel::Interactive::typing ? Mode::INTERACTIVE : Mode::NORMAL;
  host_._raw_bypass.store(keyfunnel::Route{state, std::move(pair)});
}

bool InteractiveController::leave() {
  // Any one of the three signs counts, so a half-set state is still reported as left and `left` is
  // told.
  const bool was = state_ == keyfunnel::Interactive::typing || host_._mode.load() == Mode::INTERACTIVE || session_.has_value();
  // A notice shown stays.
  publish(state_ == keyfunnel::Interactive::lost ? state_ : keyfunnel::Interactive::normal);
  session_.reset();
  if (was && hooks_.left) hooks_.left();
  return was;
}

bool InteractiveController::show_lost() {
  // Already lost: nothing is republished, so a notice shown is not raised twice.
  if (state_ == keyfunnel::Interactive::lost) return false;
  session_.reset();
  publish(keyfunnel::Interactive::lost);
  return true;
}

void InteractiveController::lost_closed() {
  if (state_ == keyfunnel::Interactive::lost) publish(keyfunnel::Interactive::normal);
}

void InteractiveController::follow(SessionLifecycle& lifecycle) {
  lifecycle.subscribe(SessionLifecycle::Stage::keyboard, [this](const SessionEvent& event) { on_lifecycle(event); });
}

void InteractiveController::lose(const std::string& message) {
  if (hooks_.lost)
    hooks_.lost(message);
  else
    leave();
}

void InteractiveController::on_lifecycle(const SessionEvent& event) {
  std::visit(OnSession{
                 [this](const SessionRenamed& e) {
                   // The connection is keyed by the old name; whatever bore the
                   // new one before has gone (tmux names are unique).
                   if (e.outside && session_ == e.from)
                     lose("Session '" + e.from + "' was renamed to '" + e.to + "' outside the dashboard");
                   else if (e.outside && session_ == e.to)
                     lose("Session '" + e.to + "' ended");
                   // Both names are dropped either way; drop() leaves only if session_ still names
                   // one, after lose() has already run.
                   drop(e.from);
                   drop(e.to);
                 },
                 // Before tmux is asked: no client of ours stays attached.
                 [this](const SessionStopped& e) { drop(e.name); },
                 [this](const SessionEnded& e) { ended(e.name); },
             },
             event);
}

void InteractiveController::ended(const std::string& name) {
  if (session_ == name) lose("Session '" + name + "' ended");
  drop(name);
}

void InteractiveController::drop(const std::string& name) {
  // Leaving first publishes an empty pair, and only then does the pool close the connection;
  // `dropped` is told before the removal.
  if (session_ == name) leave();
  if (hooks_.dropped) hooks_.dropped(name);
  pool_.remove(name);
}

void InteractiveController::close_all() {
  // Keeps a lost notice, as leave() does, but clears the pair before every connection closes.
  publish(state_ == keyfunnel::Interactive::lost ? state_ : keyfunnel::Interactive::normal);
  pool_.close_all();
}

bool InteractiveController::live(const std::string& name) const {
  // Only the first entry with that name decides; a null connection counts as not live.
  for (const auto& [n, conn] : pool_.conns())
    if (n == name) return conn && conn->alive();
  return false;
}

void InteractiveController::space_reports(const std::string& name, double secs) {
  for (const auto& [n, conn] : pool_.conns())
    if (n == name && conn) conn->set_report_spacing(secs);
}

void InteractiveController::expedite(const std::string& name) {
  for (const auto& [n, conn] : pool_.conns())
    if (n == name && conn) conn->expedite();
}

}  // namespace quorvel::tui::app
