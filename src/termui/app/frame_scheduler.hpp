#pragma once
// FrameScheduler: the damage since the last frame, i.e. what the next frame
// must do: restyle every visible widget or only some subtrees, lay out
// again, repaint some regions or everything, rewrite the whole terminal.
// The app reads it to decide whether a frame is due and what it covers.
// Failure: nothing here throws (allocation aside).
//
// Threads: the UI thread, except ask_full_repaint / full_repaint_asked
// (any thread; the app calls them under its queue lock).
#include <atomic>
#include <vector>

#include "termui/app/widget.hpp"
#include "termui/event/geometry.hpp"

namespace termui {

class FrameScheduler {
 public:
  // A repaint of what was damaged (and a new layout when asked).
  void request(bool layout);
  // A repaint of everything.
  void refresh(bool layout) {
    full_damage_ = true;
    request(layout);
  }
  void damage(const Region& region) { damage_.push_back(region); }
  // Styles: of every visible widget, or of root's subtree.
  void restyle_all() { style_dirty_ = true; }
  void restyle(Widget& root);
  // The next frame rewrites every cell of the terminal.
  void ask_full_repaint() { full_repaint_.store(true); }
  bool full_repaint_asked() const { return full_repaint_.load(); }
  bool take_full_repaint() { return full_repaint_.exchange(false); }

  bool pending() const;
  // Restyle and layout are due before the frame can be composed.
  bool needs_settling() const { return style_dirty_ || layout_dirty_ || !restyle_roots_.empty(); }
  // Takes the "restyle everything" request.
  bool take_restyle_all();
  // Takes the restyle roots asked for since the last take.
  std::vector<WidgetRef<>> take_restyle_roots();
  // Takes the "lay out again" request (a restyle may raise it again).
  bool take_layout();
  void layout_needed() { layout_dirty_ = true; }
  // What the compositor repaints: the damaged regions, or null for all.
  const std::vector<Region>* damaged() const { return full_damage_ ? nullptr : &damage_; }
  // The frame went out: no damage left.
  void drawn();

 private:
  bool layout_dirty_ = true;
  bool repaint_dirty_ = true;
  bool style_dirty_ = true;
  bool full_damage_ = true;
  std::vector<WidgetRef<>> restyle_roots_;
  std::vector<Region> damage_;
  std::atomic<bool> full_repaint_{false};
};

}  // namespace termui
