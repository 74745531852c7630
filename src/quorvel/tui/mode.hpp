#pragma once
// The host application's mode and the small interface through which the
// modules read it. Header-only and below the host (quorvel/tui/app), so the
// raw input driver and the preview can both include it without linking each
// other or the host.
#include <atomic>

namespace quorvel::tui::app {

// Interactive Mode sends keystrokes straight to the selected session; the
// terminal view allows text selection only then.
enum class Mode { NORMAL, INTERACTIVE };

// What the modules read of the host application's mode. The application
// derives from it (through keyfunnel's BypassHost) and sets `_mode` on the
// interface thread; other threads may read it.
class ModeHost {
 public:
  virtual ~ModeHost() = default;
  std::atomic<Mode> _mode{Mode::NORMAL};
};

}  // namespace quorvel::tui::app
