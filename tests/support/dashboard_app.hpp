#pragma once
// The dashboard in this process on a private tmux server's sessions, drawn
// by a pilot: its options and the wait for its first listing.
#include <cstddef>

#include "quorvel/tui/app/app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::testing {

// The store in the server's scratch directory. With workers the list is
// asked for every 0.05 s, so tmux runs off the interface thread; without,
// the test lists (roster().refresh_now()) and actions run inline.
tui::app::AppOptions dashboard_options(const TmuxServer& tmux, bool workers);

// Pauses the pilot until the list shows `count` sessions (false past the
// time limit).
bool wait_listed(tui::app::QuorvelApp& app, termui::Pilot& pilot, std::size_t count, double timeout_s = 10.0);

// Enters Interactive Mode on the selected session (false when refused or
// not shown as entered in time).
bool enter_interactive_now(tui::app::QuorvelApp& app, termui::Pilot& pilot, double timeout_s = 10.0);

}  // namespace quorvel::testing
