// Helpers the dialogs share.
#include "base/utf8.hpp"
#include "quorvel/tui/widgets/dialogs/internal.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/text_util.hpp"

namespace quorvel::tui::widgets::dialogs {

namespace detail {

// Trimming works on decoded code points, not bytes, with termui::is_space deciding what counts as
// space; input made only of space comes back as "".
std::string strip(std::string_view text) {
  const std::u32string chars = base::utf8::decode(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && termui::is_space(chars[begin])) ++begin;
  while (end > begin && termui::is_space(chars[end - 1])) --end;
  return base::utf8::encode(std::u32string_view(chars).substr(begin, end - begin));
}

std::string without_controls(std::string_view text) { return termui::widgets_detail::strip_controls(text, false); }

// A press without a button gives "", which matches none of the dialogs' button ids, so every
// dialog ignores that press.
std::string button_id(const termui::Button::Pressed& event) { return event.button ? event.button->id() : std::string(); }

}  // namespace detail

}  // namespace quorvel::tui::widgets::dialogs
