#pragma once
// Frames of a pane that cost what changed, not the whole history: after a
// first full capture, a pane whose history was kept (unchanged or grown) is
// captured from its last history row down, and the older rows are kept from
// the last frame. A full history that tmux trimmed (it drops a tenth of its
// limit at once) is taken in part too when each kept row is a line of its
// own: the kept text loses the dropped rows' lines, checked against the rows
// printed alone before and after. A frame is always exactly what
// capture_frame would give at that moment; whenever that cannot be made sure
// of (history cleared, trimmed otherwise, pane resized, history beyond the
// captured window, an empty row whose colours depend on rows above it) the
// frame is captured whole.
//
// Not thread-safe: one owner thread (the host's capture worker).
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app {

class FrameCapturer {
 public:
  using CaptureRows = std::function<std::optional<core::tmux::PaneRows>(
      const std::string& pane_id, const std::vector<core::tmux::RowRange>&, const core::tmux::RowsOtherwise*)>;
  using Clock = std::function<double()>;

  // capture: core::tmux::capture_rows or a stand-in; clock: seconds, for
  // the periodic whole capture (resync_s apart at most while a pane keeps
  // changing) that bounds what an unnoticed history trim could leave.
  // history_limit: the panes' history-limit as far as known (tmux's default
  // is the preview's history); a trim is taken in part only where the rows
  // it drops are as this says.
  explicit FrameCapturer(CaptureRows capture, Clock clock, std::int64_t history = core::tmux::detail::PREVIEW_HISTORY,
                         double resync_s = 5.0, std::optional<std::int64_t> history_limit = std::nullopt);

  // The pane's frame as capture_frame(pane_id, history) gives it; none when
  // tmux gives none. An echo's capture (a key's, which the typist waits for)
  // never takes the periodic whole capture: resync() takes it afterwards.
  enum class Urgency { usual, echo };
  std::optional<core::tmux::Frame> capture(const std::string& pane_id, Urgency urgency = Urgency::usual);
  // The whole capture an echo's capture put off, when due; none when not
  // due or tmux gives none.
  std::optional<core::tmux::Frame> resync(const std::string& pane_id);
  void forget(const std::string& pane_id);

  struct Counts {
    int whole = 0;    // whole captures
    int partial = 0;  // frames built from a partial capture
    int runs = 0;     // capture_rows calls
    int at_once = 0;  // whole captures taken in the run of a partial one
    int shifted = 0;  // frames built from a partial capture of a trimmed history
  };
  const Counts& counts() const { return counts_; }

  // Panes remembered at most (the least recently captured is forgotten).
  static constexpr std::size_t MAX_PANES = 8;

 private:
  // What a partial capture of the pane starts from.
  struct Known {
    std::string pane_id;
    std::int64_t history_size = 0, width = 0, height = 0;
    std::string head;        // rows 0 .. history_size-1 as the whole capture prints them
    std::string last_row;    // row history_size-1 printed alone
    std::string first_row;   // row 0 printed alone
    double whole_at = 0;     // when the pane was last captured whole
    bool moving = false;     // its history size changed at the last capture
    std::int64_t head_lines = 0;  // line feeds in head: history_size when no row is joined to the next
    std::string shift_row;        // row shift_ printed alone (the first once a trim drops shift_ rows); empty: not taken
  };
  // history_before: the history size of the pane's last frame, if any.
  std::optional<core::tmux::Frame> capture_whole(const std::string& pane_id,
                                                 std::optional<std::int64_t> history_before);
  // The frame from the rows whole_ranges() asked for; none when they are not all there.
  std::optional<core::tmux::Frame> take_whole(const std::string& pane_id, core::tmux::PaneRows rows,
                                              std::optional<std::int64_t> history_before);
  // A history trimmed or cleared, or a pane resized, fails the partial
  // capture for sure: tmux then captures whole in the same run.
  std::optional<core::tmux::Frame> capture_partial(const Known& known);
  std::vector<core::tmux::RowRange> whole_ranges() const;
  // capture_partial's ranges after a trim, anchored at `anchor`.
  std::vector<core::tmux::RowRange> shifted_ranges(std::int64_t anchor) const;
  // The frame from shifted_ranges(); none unless tmux dropped just shift_ rows.
  std::optional<core::tmux::Frame> take_shifted(const Known& known, const core::tmux::PaneRows& rows);
  void keep(Known next);  // remembered, when its last row can start a partial capture
  // Remembers the pane from a frame's raw text; false (nothing kept) when
  // the rows it gives cannot start a partial capture.
  void remember(const std::string& pane_id, const core::tmux::Frame& meta, const std::string& raw,
                const std::string& last_row, const std::string& tail, const std::string& first_row,
                double whole_at, bool moving);
  std::list<Known>::iterator find(const std::string& pane_id);

  CaptureRows capture_;
  Clock clock_;
  std::int64_t history_;
  std::int64_t shift_;  // rows a trim drops
  double resync_s_;
  std::list<Known> known_;  // most recently captured first
  Counts counts_;
};

}  // namespace quorvel::tui::app
