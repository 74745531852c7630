// Output of tmux as the frame and row captures and the pane queries read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/core/tmux.hpp"

namespace td = quorvel::core::tmux::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A frame is accepted only with a positive pane size, a cursor of the same height and content no
  // longer than the input, with no trailing newline.
  if (auto f = td::parse_frame_output(in)) {
    if (f->history_size < 0 || f->pane_width < 1 || f->pane_height < 1 || f->cursor.pane_height != f->pane_height ||
        f->ansi_content.size() > in.size() || f->ansi_content.ends_with("\n"))
      __builtin_trap();
  }
  // Three ranges are asked for with separator SEP; a rows capture gives pane sizes but never frame
  // content.
  if (auto r = td::parse_rows_output(in, "SEP", 3)) {
    std::size_t total = 0;
    for (const auto& part : r->ranges) total += part.size();
    if (r->ranges.size() != 3 || total > in.size() || r->frame.pane_width < 1 || !r->frame.ansi_content.empty())
      __builtin_trap();
  }
  if (auto c = td::parse_cursor_state(in)) {
    if (c->pane_height < 1) __builtin_trap();
  }
  if (auto m = td::parse_pane_metrics(in)) {
    if (m->history_size < 0 || m->pane_height < 1) __builtin_trap();
  }
  return 0;
}
