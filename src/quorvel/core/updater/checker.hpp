#pragma once
// The update state machine driver: one pass of the periodic update check
// (check_once, throttled by should_check) and the explicit transitions the
// installer side and the interface call when something happens outside the
// check. Everything works on the host's UpdateState in place, saves nothing
// and runs on the caller's thread.
//
//   auto chain = feed::default_feed();
//   auto out = check_once(st, {.feed = *chain, .current_version = base::QUORVEL_VERSION});
//   if (out.changed) save_state(st, std::nullopt);
// Failures: a FeedError is recorded in the state; any other error of the source propagates.
#include <optional>
#include <string>

#include "quorvel/core/updater/feed.hpp"
#include "quorvel/core/updater/pep440.hpp"
#include "quorvel/core/updater/state.hpp"

namespace quorvel::core::updater::checker {

using feed::FeedError;
using feed::FeedResult;
using feed::FeedSource;
using state::Phase;
using state::StagedInfo;
using state::UpdateState;

// One network check a day.
inline constexpr double DEFAULT_INTERVAL_SECONDS = 86400.0;

struct CheckOutcome {
  UpdateState* state;  // the state passed in
  bool changed;        // the phase after the pass differs from the phase before
  std::string reason;  // "busy", "throttled", "no_feed", "yanked_clears_stage",
                       // "up_to_date", "skipped" or "available"
};

struct CheckArgs {
  FeedSource& feed;
  std::string current_version;  // the installed version
  std::string channel = "stable";
  double interval_seconds = DEFAULT_INTERVAL_SECONDS;
  std::optional<double> now;  // wall-clock seconds; nullopt reads the clock
};

// Whether the periodic check may ask the source now. Changes nothing.
bool should_check(const UpdateState& state, double interval_seconds = DEFAULT_INTERVAL_SECONDS,
                  std::optional<double> now = std::nullopt);

// One pass: throttle, ask the source at most once, move the phase, report to
// the recorder (updater.check.start, then one of .skip/.error/.done). A
// FeedError is recorded in the state; any other error of the source
// propagates.
CheckOutcome check_once(UpdateState& state, const CheckArgs& args);

// The version value of v; nullopt when it is not a valid version.
std::optional<pep440::Version> _parse(const std::string& v);
// latest orders after current; an unparseable latest never is newer, an
// unparseable current is older than any valid latest.
bool _is_newer(const std::string& latest, const std::string& current);
// current is at or above min_from (none or empty: no constraint; either
// unparseable: false).
bool _satisfies_min_from(const std::string& current, const std::optional<std::string>& min_from);

// ---- transitions: each returns the state it was given ------------------------
UpdateState& mark_downloading(UpdateState& state);
// environment: the installer's environment() that staged it.
UpdateState& mark_staged_ready(UpdateState& state, std::string version, std::string path,
                               std::optional<std::string> sha256 = std::nullopt,
                               std::optional<std::string> environment = std::nullopt);
UpdateState& mark_applying(UpdateState& state);
UpdateState& mark_relaunching(UpdateState& state);
UpdateState& mark_failed(UpdateState& state, std::string code, std::string msg);
// snoozed_until = now + hours * 3600 (now: the wall clock when nullopt).
UpdateState& snooze(UpdateState& state, double hours = 24.0, std::optional<double> now = std::nullopt);
UpdateState& skip_version(UpdateState& state, const std::string& version);
UpdateState& reset_to_idle(UpdateState& state);

// Wall-clock seconds since the epoch, with fractions.
double wall_time();

}  // namespace quorvel::core::updater::checker
