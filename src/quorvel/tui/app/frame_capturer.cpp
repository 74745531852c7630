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

std::int64_t lines_in(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

FrameCapturer::FrameCapturer(CaptureRows capture, Clock clock, std::int64_t history, double resync_s,
                             std::optional<std::int64_t> history_limit)
    : capture_(std::move(capture)),
      clock_(std::move(clock)),
      history_(history),
      shift_(std::max<std::int64_t>(history_limit.value_or(history) / 10, 1)),
      resync_s_(resync_s) {}

std::list<FrameCapturer::Known>::iterator FrameCapturer::find(const std::string& pane_id) {
  return std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.pane_id == pane_id; });
}

void FrameCapturer::forget(const std::string& pane_id) {
  if (auto it = find(pane_id); it != known_.end()) known_.erase(it);
}

std::optional<tmux::Frame> FrameCapturer::capture(const std::string& pane_id, Urgency urgency) {
  auto it = find(pane_id);
  std::optional<std::int64_t> history_before;
  if (it != known_.end()) {
    Known known = std::move(*it);
    known_.erase(it);
    history_before = known.history_size;
    if (urgency == Urgency::echo || clock_() - known.whole_at < resync_s_) {
      if (auto frame = capture_partial(known)) return frame;
    }
  }
  return capture_whole(pane_id, history_before);
}

std::optional<tmux::Frame> FrameCapturer::resync(const std::string& pane_id) {
  auto it = find(pane_id);
  if (it == known_.end() || clock_() - it->whole_at < resync_s_) return std::nullopt;
  const std::int64_t history_before = it->history_size;
  known_.erase(it);
  return capture_whole(pane_id, history_before);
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

std::optional<tmux::Frame> FrameCapturer::capture_whole(const std::string& pane_id,
                                                        std::optional<std::int64_t> history_before) {
  ++counts_.runs;
  auto rows = capture_(pane_id, whole_ranges(), nullptr);
  if (!rows) return std::nullopt;
  return take_whole(pane_id, std::move(*rows), history_before);
}

std::optional<tmux::Frame> FrameCapturer::take_whole(const std::string& pane_id, tmux::PaneRows rows,
                                                     std::optional<std::int64_t> history_before) {
  if (rows.ranges.size() != 4) return std::nullopt;
  ++counts_.whole;
  tmux::Frame frame = std::move(rows.frame);
  const bool moving = history_before && *history_before != frame.history_size;
  remember(pane_id, frame, rows.ranges[0], rows.ranges[1], rows.ranges[2], rows.ranges[3], clock_(), moving);
  frame.ansi_content = rstrip_newlines(std::move(rows.ranges[0]));
  return frame;
}

std::optional<tmux::Frame> FrameCapturer::capture_partial(const Known& known) {
  ++counts_.runs;
  const std::int64_t anchor = known.history_size - 1;
  // A full history that tmux trimmed since is taken in part too when the
  // rows it drops are known: its head holds a line per row (no row joined
  // to the next) and the row that becomes the first was printed alone.
  const bool shiftable = !known.shift_row.empty() && anchor > shift_ && known.head_lines == known.history_size;
  // A pane that was moving has most likely moved again since: its history
  // size is asked first, so the rows are not taken twice.
  const tmux::RowsOtherwise otherwise{known.history_size, history_,
                                      known.width,        known.height,
                                      shiftable ? shifted_ranges(anchor - shift_) : whole_ranges(),
                                      known.moving};
  // The anchor row alone, and from it down to the screen's end and to the
  // last history row: what follows the anchor in both is printed as in a
  // whole capture, colours carried on from the anchor. The row a trim would
  // make the first, once it is in the history.
  std::vector<tmux::RowRange> ranges = {{history_row(anchor), history_row(anchor)},
                                        {history_row(anchor), std::nullopt},
                                        {screen_row(-1), screen_row(-1)},
                                        {history_row(anchor), screen_row(-1)},
                                        {history_row(0), history_row(0)}};
  if (known.shift_row.empty() && known.history_size > shift_) ranges.push_back({history_row(shift_), history_row(shift_)});
  auto rows = capture_(known.pane_id, ranges, &otherwise);
  if (rows && rows->otherwise) {
    if (shiftable) return take_shifted(known, *rows);
    ++counts_.at_once;
    return take_whole(known.pane_id, std::move(*rows), known.history_size);
  }
  if (!rows || rows->ranges.size() != ranges.size()) return std::nullopt;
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
  const std::int64_t head_lines =
      known.head_lines + lines_in(std::string_view(history_below).substr(anchor_now.size()));
  keep(Known{known.pane_id, meta.history_size, meta.pane_width, meta.pane_height, std::move(head), rows->ranges[2],
             known.first_row, known.whole_at, meta.history_size != known.history_size, head_lines,
             rows->ranges.size() > 5 ? rows->ranges[5] : known.shift_row});
  tmux::Frame frame = meta;
  frame.ansi_content = rstrip_newlines(std::move(raw));
  return frame;
}

std::vector<tmux::RowRange> FrameCapturer::shifted_ranges(std::int64_t anchor) const {
  // As capture_partial's, the anchor moved up by the rows dropped; first the
  // new first row alone, last the row the next trim makes the first.
  return {{history_row(0), history_row(0)},          {history_row(anchor), history_row(anchor)},
          {history_row(anchor), std::nullopt},       {screen_row(-1), screen_row(-1)},
          {history_row(anchor), screen_row(-1)},     {history_row(shift_), history_row(shift_)}};
}

std::optional<tmux::Frame> FrameCapturer::take_shifted(const Known& known, const tmux::PaneRows& rows) {
  if (rows.ranges.size() != 6) return std::nullopt;
  const tmux::Frame& meta = rows.frame;
  const std::string& first = rows.ranges[0];
  const std::string& anchor_now = rows.ranges[1];
  const std::string& below = rows.ranges[2];
  const std::string& history_below = rows.ranges[4];
  // tmux dropped exactly shift_ rows: the first row now is the one printed
  // alone then, the anchor is shift_ rows up, and the first row prints a
  // character, so what follows it prints as it did (colours carried from it).
  const bool shifted = meta.pane_width == known.width && meta.pane_height == known.height &&
                       meta.history_size > known.history_size - 1 - shift_ && meta.history_size <= history_ &&
                       first == known.shift_row && prints_something(first) && anchor_now == known.last_row &&
                       below.starts_with(anchor_now) && history_below.starts_with(anchor_now);
  if (!shifted) return std::nullopt;
  // The head's line of the row that is now the first ends its kept part.
  std::size_t at = 0;
  for (std::int64_t row = 0; row <= shift_; ++row) {
    at = known.head.find('\n', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  ++counts_.shifted;
  std::string head = first;
  head.append(known.head, at);
  std::string raw = head;
  raw.append(below, anchor_now.size());
  head.append(history_below, anchor_now.size());
  const std::int64_t head_lines = lines_in(head);
  keep(Known{known.pane_id, meta.history_size, meta.pane_width, meta.pane_height, std::move(head), rows.ranges[3],
             first, known.whole_at, true, head_lines, rows.ranges[5]});
  tmux::Frame frame = meta;
  frame.ansi_content = rstrip_newlines(std::move(raw));
  return frame;
}

void FrameCapturer::keep(Known next) {
  if (!prints_something(next.last_row)) return;
  known_.push_front(std::move(next));
  if (known_.size() > MAX_PANES) known_.pop_back();
}

void FrameCapturer::remember(const std::string& pane_id, const tmux::Frame& meta, const std::string& raw,
                             const std::string& last_row, const std::string& tail, const std::string& first_row,
                             double whole_at, bool moving) {
  // A window that starts below the oldest history row moves with every new
  // row; an empty history has no row to start from.
  if (meta.history_size < 1 || meta.history_size > history_) return;
  if (!prints_something(last_row) || !tail.starts_with(last_row)) return;
  const std::size_t below = tail.size() - last_row.size();
  if (raw.size() < below || raw.compare(raw.size() - below, below, tail, last_row.size()) != 0) return;
  Known next{pane_id, meta.history_size, meta.pane_width, meta.pane_height,
             raw.substr(0, raw.size() - below), last_row, first_row, whole_at, moving};
  next.head_lines = lines_in(next.head);
  known_.push_front(std::move(next));
  if (known_.size() > MAX_PANES) known_.pop_back();
}

}  // namespace quorvel::tui::app
