/*
 * Drives the update phase machine on a caller-owned UpdateState. check_once runs one throttled
 * pass that asks a FeedSource at most once and settles the phase; the mark_*, snooze, skip_version
 * and reset_to_idle transitions move the phase when installing or the user acts. should_check
 * gates each pass: busy phases and STAGED_READY block it, SNOOZED blocks until snoozed_until, and
 * otherwise last_check and the interval decide. check_once emits updater.check.start, then one
 * skip, error or done event unless an error that is not a FeedError escapes the source.
 */
#include "quorvel/core/updater/checker.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "quorvel/observability/observability.hpp"

namespace quorvel::core::updater::checker {
namespace {

using observability::Value;

// Phases where an install is under way; should_check, and through it check_once, start no check in
// them.
bool is_busy(Phase p) { return p == Phase::DOWNLOADING || p == Phase::APPLYING || p == Phase::RELAUNCHING; }

Value phase_value(Phase p) { return Value(state::value(p)); }

}  // namespace

double wall_time() {
  using namespace std::chrono;
  // duration<double> keeps the fraction of a second that the clock reports.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<pep440::Version> _parse(const std::string& v) { return pep440::Version::parse(v); }

// An unparseable latest gives false, so a garbled feed offers no update; an unparseable current
// gives true, so "2.0" against "dev" counts as newer.
bool _is_newer(const std::string& latest, const std::string& current) {
  auto cur = _parse(current);
  auto lat = _parse(latest);
  if (!lat) return false;
  if (!cur) return true;
  return *lat > *cur;
}

// Example: current "1.2" with min_from "1.0" gives true; min_from "abc" gives false.
bool _satisfies_min_from(const std::string& current, const std::optional<std::string>& min_from) {
  if (!min_from || min_from->empty()) return true;
  auto cur = _parse(current);
  auto min = _parse(*min_from);
  if (!cur || !min) return false;
  return *cur >= *min;
}

bool should_check(const UpdateState& state, double interval_seconds, std::optional<double> now) {
  double t = now ? *now : wall_time();
  if (is_busy(state.phase)) return false;
  if (state.phase == Phase::STAGED_READY) return false;
  if (state.phase == Phase::SNOOZED) {
    // A snoozed_until that is missing or 0 means no snooze. With snoozed_until 1000 and t 999 the
    // snooze still holds, so the result is false.
    bool snoozing = state.snoozed_until && *state.snoozed_until != 0.0 && t < *state.snoozed_until;
    return !snoozing;
  }
  // A last_check of 0 means no check has run yet.
  if (state.last_check == 0.0) return true;
  // A last check stamped in the future (the clock was set back) counts as
  // due, or checks would stop until the clock caught up.
  if (state.last_check > t) return true;
  // Example: last_check 1000 and interval 86400 make a check due from t = 87400.
  return t - state.last_check >= interval_seconds;
}

CheckOutcome check_once(UpdateState& state, const CheckArgs& args) {
  auto rec = observability::get_recorder();
  // done() compares the final phase with this entry phase to fill changed.
  const Phase entry = state.phase;
  // One instant serves both the throttle test and the new last_check, so the two agree.
  const double now = args.now ? *args.now : wall_time();

  // These are stored even when the pass is skipped below.
  state.current_version = args.current_version;
  state.channel = args.channel;
  rec->emit("updater.check.start", {{"current_version", args.current_version},
                                    {"channel", args.channel},
                                    {"prior_phase", phase_value(entry)},
                                    {"prior_latest", state.latest_version}});

  // The busy and staged tests are repeated only to name the skip reason.
  if (!should_check(state, args.interval_seconds, now)) {
    if (is_busy(state.phase)) {
      rec->emit("updater.check.skip", {{"reason", "busy"}, {"phase", phase_value(state.phase)}});
      return {&state, false, "busy"};
    }
    if (state.phase == Phase::STAGED_READY) {
      rec->emit("updater.check.skip", {{"reason", "staged_ready"}});
      // The caller sees "busy" for STAGED_READY, while the event says staged_ready.
      return {&state, false, "busy"};
    }
    rec->emit("updater.check.skip",
              {{"reason", "throttled"}, {"last_check", state.last_check}, {"interval", args.interval_seconds}});
    return {&state, false, "throttled"};
  }

  // should_check passed, so the snooze has run out; leave SNOOZED before fetching.
  if (state.phase == Phase::SNOOZED) {
    state.phase = Phase::IDLE;
    state.snoozed_until = std::nullopt;
  }
  // last_check is stamped before the fetch, so a failing or empty feed still throttles the next
  // check for a full interval.
  state.last_check = now;

  // changed is relative to the entry phase: IDLE to IDLE after a fetch reports false, and SNOOZED
  // to IDLE reports true.
  auto done = [&](std::string reason) { return CheckOutcome{&state, state.phase != entry, std::move(reason)}; };

  std::optional<FeedResult> result;
  try {
    result = args.feed.fetch(args.channel);
  } catch (const FeedError& e) {
    state.record_error("feed", e.what());
    state.phase = Phase::IDLE;
    rec->emit("updater.check.error", {{"code", "feed"}, {"msg", std::string(e.what())}});
    return done("no_feed");
  }

  // nullopt means no source had an answer. This is not an error, so last_error is cleared and the
  // remembered latest version is dropped.
  if (!result) {
    state.last_error = std::nullopt;
    state.phase = Phase::IDLE;
    state.latest_version = std::nullopt;
    rec->emit("updater.check.done", {{"outcome", "no_feed_data"}, {"latest", std::nullopt}});
    return done("no_feed");
  }

  state.last_error = std::nullopt;
  state.latest_version = result->version;

  if (result->yanked) {
    // A yanked release is tested before newness, so its staged copy is dropped even when it is not
    // newer; a staged copy of another version stays.
    if (state.staged && state.staged->version == result->version) state.staged = std::nullopt;
    state.phase = Phase::IDLE;
    rec->emit("updater.check.done", {{"outcome", "yanked"}, {"latest", result->version}});
    return done("yanked_clears_stage");
  }
  if (!_is_newer(result->version, args.current_version)) {
    state.phase = Phase::IDLE;
    rec->emit("updater.check.done",
              {{"outcome", "up_to_date"}, {"current", args.current_version}, {"latest", result->version}});
    return done("up_to_date");
  }
  const auto& skipped = state.skipped_versions;
  // A skipped entry matches only by exact string: "1.0rc1" matches, but "1.0-RC1" does not.
  if (std::find(skipped.begin(), skipped.end(), result->version) != skipped.end()) {
    state.phase = Phase::IDLE;
    rec->emit("updater.check.done", {{"outcome", "skipped"}, {"latest", result->version}});
    return done("skipped");
  }
  state.phase = Phase::UPDATE_AVAILABLE;
  rec->emit("updater.check.done", {{"outcome", "available"},
                                   {"current", args.current_version},
                                   {"latest", result->version},
                                   {"min_from", result->min_from_version}});
  return done("available");
}

// Clears last_error so a new download starts without the previous failure.
UpdateState& mark_downloading(UpdateState& state) {
  state.phase = Phase::DOWNLOADING;
  state.last_error = std::nullopt;
  return state;
}

UpdateState& mark_staged_ready(UpdateState& state, std::string version, std::string path,
                               std::optional<std::string> sha256, std::optional<std::string> environment) {
  state.staged = StagedInfo{std::move(version), std::move(path), true, std::move(sha256), std::move(environment)};
  // While in STAGED_READY, should_check refuses every periodic check.
  state.phase = Phase::STAGED_READY;
  state.last_error = std::nullopt;
  return state;
}

UpdateState& mark_applying(UpdateState& state) {
  state.phase = Phase::APPLYING;
  return state;
}

UpdateState& mark_relaunching(UpdateState& state) {
  state.phase = Phase::RELAUNCHING;
  return state;
}

// FAILED is neither busy nor staged, so the next due check runs and may move the phase back to
// IDLE.
UpdateState& mark_failed(UpdateState& state, std::string code, std::string msg) {
  state.record_error(std::move(code), std::move(msg));
  state.phase = Phase::FAILED;
  return state;
}

UpdateState& snooze(UpdateState& state, double hours, std::optional<double> now) {
  double t = now ? *now : wall_time();
  // Example: hours 24 at t 1000 gives snoozed_until 87400.
  state.snoozed_until = t + hours * 3600.0;
  state.phase = Phase::SNOOZED;
  return state;
}

UpdateState& skip_version(UpdateState& state, const std::string& version) {
  auto& sk = state.skipped_versions;
  // An already listed version is not added twice.
  if (std::find(sk.begin(), sk.end(), version) == sk.end()) sk.push_back(version);
  // should_check treats SKIPPED like IDLE, so only the interval gates the next check.
  state.phase = Phase::SKIPPED;
  return state;
}

UpdateState& reset_to_idle(UpdateState& state) {
  // Of all these transitions, only this one drops the staged update.
  state.staged = std::nullopt;
  state.last_error = std::nullopt;
  state.phase = Phase::IDLE;
  return state;
}

}  // namespace quorvel::core::updater::checker
