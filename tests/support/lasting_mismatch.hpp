#pragma once
// Screens sampled while sessions are switched through: how long the preview
// kept showing another session's text under the selected name. A read in the
// middle of a frame can show it for an instant; what counts is how long it
// lasts. A run lasts from its first sample until a sample shows none, or
// shows another name. Header-only: the tests and the dashboard benchmark
// both use it.
#include <chrono>
#include <optional>
#include <string>

namespace quorvel::testing {

class LastingMismatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs longer than limit_s are counted in over().
  explicit LastingMismatch(double limit_s) : limit_s_(limit_s) {}

  // One sample read at t: the selected name (empty when no header showed)
  // and a word of another session found under it (empty: none).
  void sample(const std::string& selected, const std::string& foreign, Clock::time_point t) {
    if (foreign.empty() || selected != name_) {
      end(t);
      name_ = selected;
    }
    if (foreign.empty()) return;
    if (!since_) since_ = t;
    const double lasted = seconds(t - *since_);
    if (lasted > longest_) {
      longest_ = lasted;
      worst_ = foreign + " under " + selected;
    }
  }
  // The sampling stopped at t: a run still on ends there.
  void end(Clock::time_point t) {
    if (since_ && seconds(t - *since_) > limit_s_) ++over_;
    since_.reset();
  }

  double longest_s() const { return longest_; }
  // The longest run's text and name ("<word> under <name>").
  const std::string& worst() const { return worst_; }
  int over() const { return over_; }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  double limit_s_;
  std::optional<Clock::time_point> since_;
  std::string name_;
  double longest_ = 0;
  std::string worst_;
  int over_ = 0;
};

}  // namespace quorvel::testing
