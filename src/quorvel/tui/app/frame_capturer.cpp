#include "quorvel/tui/app/frame_capturer.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::tui::app {

namespace tmux = core::tmux;

namespace {

tmux::RowBound screen_row(std::int64_t row) { return {row, false}; }
tmux::RowBound history_row(std::int64_t row) { return {row, true}; }

std::string rstrip_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// tmux carries colours from one row's last character to the rows below;
// only a row that prints a character fixes them for what follows it.
bool prints_something(const std::string& row) { return row.find_first_not_of('\n') != std::string::npos; }

}  // namespace

FrameCapturer::FrameCapturer(CaptureRows capture, Clock clock, std::int64_t history, double resync_s)
    : capture_(std::move(capture)), clock_(std::move(clock)), history_(history), resync_s_(resync_s) {}

std::list<FrameCapturer::Known>::iterator FrameCapturer::find(const std::string& pane_id) {
  return std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.pane_id == pane_id; });
}

void FrameCapturer::forget(const std::string& pane_id) {
  if (auto it = find(pane_id); it != known_.end()) known_.erase(it);
}

std::optional<tmux::Frame> FrameCapturer::capture(const std::string& pane_id, Urgency urgency) {
  auto it = find(pane_id);
  if (it != known_.end()) {
    Known known = std::move(*it);
    known_.erase(it);
    if (urgency == Urgency::echo || clock_() - known.whole_at < resync_s_) {
      if (auto frame = capture_partial(known)) return frame;
    }
  }
  return capture_whole(pane_id);
}

std::optional<tmux::Frame> FrameCapturer::resync(const std::string& pane_id) {
  auto it = find(pane_id);
  if (it == known_.end() || clock_() - it->whole_at < resync_s_) return std::nullopt;
  known_.erase(it);
  return capture_whole(pane_id);
}

std::vector<tmux::RowRange> FrameCapturer::whole_ranges() const {
  // The frame as capture_frame takes it; then, to start later captures from,
  // the last history row alone and from it down (the frame's text below that
  // row), and the oldest history row, whose change tells a trimmed history.
  return {{screen_row(-history_), std::nullopt},
          {screen_row(-1), screen_row(-1)},
          {screen_row(-1), std::nullopt},
          {history_row(0), history_row(0)}};
}

std::optional<tmux::Frame> FrameCapturer::capture_whole(const std::string& pane_id) {
  ++counts_.runs;
  auto rows = capture_(pane_id, whole_ranges(), nullptr);
  if (!rows) return std::nullopt;
  return take_whole(pane_id, std::move(*rows));
}

std::optional<tmux::Frame> FrameCapturer::take_whole(const std::string& pane_id, tmux::PaneRows rows) {
  if (rows.ranges.size() != 4) return std::nullopt;
  ++counts_.whole;
  tmux::Frame frame = std::move(rows.frame);
  remember(pane_id, frame, rows.ranges[0], rows.ranges[1], rows.ranges[2], rows.ranges[3], clock_());
  frame.ansi_content = rstrip_newlines(std::move(rows.ranges[0]));
  return frame;
}

std::optional<tmux::Frame> FrameCapturer::capture_partial(const Known& known) {
  ++counts_.runs;
  const std::int64_t anchor = known.history_size - 1;
  const tmux::RowsOtherwise otherwise{known.history_size, history_, known.width, known.height, whole_ranges()};
  // The anchor row alone, and from it down to the screen's end and to the
  // last history row: what follows the anchor in both is printed as in a
  // whole capture, colours carried on from the anchor.
  auto rows = capture_(known.pane_id,
                       {{history_row(anchor), history_row(anchor)},
                        {history_row(anchor), std::nullopt},
                        {screen_row(-1), screen_row(-1)},
                        {history_row(anchor), screen_row(-1)},
                        {history_row(0), history_row(0)}},
                       &otherwise);
  if (rows && rows->otherwise) {
    ++counts_.at_once;
    return take_whole(known.pane_id, std::move(*rows));
  }
  if (!rows || rows->ranges.size() != 5) return std::nullopt;
  const tmux::Frame& meta = rows->frame;
  const std::string& anchor_now = rows->ranges[0];
  const std::string& below = rows->ranges[1];
  const std::string& history_below = rows->ranges[3];
  // The rows kept must be the rows tmux still has, in the same places.
  const bool kept = meta.pane_width == known.width && meta.pane_height == known.height &&
                    meta.history_size >= known.history_size && meta.history_size <= history_ &&
                    anchor_now == known.last_row && rows->ranges[4] == known.first_row &&
                    below.starts_with(anchor_now) && history_below.starts_with(anchor_now);
  if (!kept) return std::nullopt;
  ++counts_.partial;
  std::string raw = known.head;
  raw.append(below, anchor_now.size());
  std::string head = known.head;
  head.append(history_below, anchor_now.size());
  tmux::Frame frame = meta;
  // The head is what remember would cut from the text; hand it over whole.
  Known next{known.pane_id,  meta.history_size,     meta.pane_width, meta.pane_height,
             std::move(head), rows->ranges[2], rows->ranges[4],  known.whole_at};
  if (prints_something(next.last_row)) {
    known_.push_front(std::move(next));
    if (known_.size() > MAX_PANES) known_.pop_back();
  }
  frame.ansi_content = rstrip_newlines(std::move(raw));
  return frame;
}

void FrameCapturer::remember(const std::string& pane_id, const tmux::Frame& meta, const std::string& raw,
                             const std::string& last_row, const std::string& tail, const std::string& first_row,
                             double whole_at) {
  // A window that starts below the oldest history row moves with every new
  // row; an empty history has no row to start from.
  if (meta.history_size < 1 || meta.history_size > history_) return;
  if (!prints_something(last_row) || !tail.starts_with(last_row)) return;
  const std::size_t below = tail.size() - last_row.size();
  if (raw.size() < below || raw.compare(raw.size() - below, below, tail, last_row.size()) != 0) return;
  known_.push_front(Known{pane_id, meta.history_size, meta.pane_width, meta.pane_height,
                          raw.substr(0, raw.size() - below), last_row, first_row, whole_at});
  if (known_.size() > MAX_PANES) known_.pop_back();
}

}  // namespace quorvel::tui::app
