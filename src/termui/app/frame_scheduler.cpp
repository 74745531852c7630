/*
 * Records what the next frame needs as flags and lists. The app consumes them with the take_ calls
 * before composing, and drawn clears the damage and the repaint flag once the frame is out.
 */
#include "termui/app/frame_scheduler.hpp"

namespace termui {

void FrameScheduler::request(bool layout) {
  repaint_dirty_ = true;
  if (layout) layout_dirty_ = true;
}

void FrameScheduler::restyle(Widget& root) {
  restyle_roots_.emplace_back(&root);
  request(false);
}

bool FrameScheduler::pending() const {
  return repaint_dirty_ || layout_dirty_ || style_dirty_ || !restyle_roots_.empty() || full_repaint_.load();
}

bool FrameScheduler::take_restyle_all() {
  if (!style_dirty_) return false;
  style_dirty_ = false;
  // A full restyle covers every subtree, so the pending roots are dropped with it.
  restyle_roots_.clear();
  return true;
}

std::vector<WidgetRef<>> FrameScheduler::take_restyle_roots() {
  auto roots = std::move(restyle_roots_);
  // A moved-from vector is only valid-unspecified, so it is cleared to leave a known empty list.
  restyle_roots_.clear();
  return roots;
}

bool FrameScheduler::take_layout() {
  const bool due = layout_dirty_;
  layout_dirty_ = false;
  return due;
}

void FrameScheduler::drawn() {
  damage_.clear();
  full_damage_ = false;
  repaint_dirty_ = false;
}

}  // namespace termui
