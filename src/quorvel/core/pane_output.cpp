#include "quorvel/core/pane_output.hpp"

#include <algorithm>

namespace quorvel::core::tmux_control {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

const std::vector<PaneOutputs::Row>& PaneOutputs::table() {
  using S = State;
  using E = Event;
  using A = Action;
  constexpr std::nullopt_t none_held = std::nullopt;
  static const std::vector<Row> rows = {
      // Outside the session: nothing of it stays on.
      {S::on, E::left, A::pause, none_held},
      {S::paused, E::left, A::none, none_held},
      {none_held, E::left, A::none, none_held},
      // The watch ends: every pane is paused before no-output (which frees them all).
      {S::on, E::stopped, A::pause, none_held},
      {S::paused, E::stopped, A::none, none_held},
      {none_held, E::stopped, A::pause, none_held},
      // Reports wanted again: a pane of the session not known may be paused from an earlier
      // stay, and a continue of a pane that is on changes nothing.
      {S::on, E::resumed, A::resume, S::on},
      {S::paused, E::resumed, A::resume, S::on},
      {none_held, E::resumed, A::resume, S::on},
      // A report: the pane is paused until the next resume.
      {S::on, E::reported, A::pause, S::paused},
      {S::paused, E::reported, A::none, S::paused},
      {none_held, E::reported, A::pause, S::paused},
      // In the session: it may take output (and so hold an offset) at any time; one
      // not known reports (tmux may keep it paused from an earlier stay).
      {S::on, E::listed, A::none, S::on},
      {S::paused, E::listed, A::none, S::paused},
      {none_held, E::listed, A::resume, S::on},
  };
  return rows;
}

std::optional<PaneOutputs::State> PaneOutputs::state(const std::string& pane) const {
  const auto it = panes_.find(pane);
  if (it == panes_.end()) return std::nullopt;
  return it->second;
}

void PaneOutputs::apply(const std::string& pane, Event event, std::string& lines) {
  const std::optional<State> from = state(pane);
  for (const Row& row : table()) {
    if (row.from != from || row.event != event) continue;
    if (row.action == Action::pause) lines += "refresh-client -A '" + pane + ":pause'\n";
    if (row.action == Action::resume) lines += "refresh-client -A '" + pane + ":continue'\n";
    if (row.to)
      panes_[pane] = *row.to;
    else
      panes_.erase(pane);
    return;
  }
}

std::string PaneOutputs::plan(const Ask& ask) {
  std::string lines;
  std::vector<std::string> held;
  for (const auto& [pane, st] : panes_) held.push_back(pane);
  if (!ask.output) {
    if (!output_) return lines;  // with no-output, tmux holds nothing of ours
    for (const std::string& p : held)
      if (!contains(ask.session, p)) apply(p, Event::left, lines);
    for (const std::string& p : ask.session) apply(p, Event::stopped, lines);
    lines += "refresh-client -f no-output\n";
    attached(false);
    return lines;
  }
  if (!output_) {
    // Taking output anew: tmux starts the client's offsets afresh.
    lines += OUTPUT_ON;
    attached(true);
    held.clear();
  }
  std::vector<std::string> left;
  for (const std::string& p : held) {
    if (contains(ask.session, p)) continue;
    apply(p, Event::left, lines);
    left.push_back(p);
  }
  if (ask.resume)
    for (const std::string& p : ask.session) apply(p, Event::resumed, lines);
  for (const std::string& p : ask.reported) {
    if (contains(left, p)) continue;  // paused just now
    apply(p, Event::reported, lines);
    if (!contains(ask.session, p)) apply(p, Event::left, lines);
  }
  for (const std::string& p : ask.session) apply(p, Event::listed, lines);
  return lines;
}

std::string PaneOutputs::pause(const std::vector<std::string>& reported) {
  std::string lines;
  if (!output_) return lines;  // with no-output, tmux holds nothing of ours
  for (const std::string& p : reported) apply(p, Event::reported, lines);
  return lines;
}

bool PaneOutputs::any_paused() const {
  for (const auto& [pane, st] : panes_)
    if (st == State::paused) return true;
  return false;
}

bool PaneOutputs::keeps_rule(const std::vector<std::string>& session) const {
  for (const auto& [pane, st] : panes_)
    if (st == State::on && !contains(session, pane)) return false;
  return true;
}

}  // namespace quorvel::core::tmux_control
