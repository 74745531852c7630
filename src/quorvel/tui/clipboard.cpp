#include "quorvel/tui/clipboard.hpp"

#include <exception>

#include "base/platform.hpp"
#include "base/process.hpp"

namespace quorvel::tui::clipboard {

bool write_native_clipboard(const std::string& text) {
  if (!base::is_macos()) return false;
  try {
    base::RunOptions opts;
    opts.timeout_s = detail::TIMEOUT_S;
    opts.input = text;
    opts.capture_output = false;  // pbcopy's own output goes where ours goes
    const auto r = base::run({"pbcopy"}, opts);
    // A pbcopy that left before taking the whole text did not copy it.
    return !r.timed_out && !r.input_broken && r.returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::tui::clipboard
