// Markup parsing never crashes and never keeps a character of the unsafe
// set; escape() round-trips any text (less those characters), alone and
// inside a tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace {

// Calls fn with each character of s, decoded in place (the checks allocate
// nothing of their own: under ASan every allocation is filled and queued).
template <class Fn>
void each_char(std::string_view s, Fn fn) {
  char32_t c;
  for (std::size_t pos = 0; pos < s.size();) {
    pos += base::utf8::decode_one(s, pos, c);
    fn(c);
  }
}

void check_safe(std::string_view s) {
  each_char(s, [](char32_t c) {
    if (termui::is_unsafe_char(c)) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const termui::Text t = termui::Text::from_markup(in);
    for (const termui::Span& sp : t.spans()) {
      if (!(sp.start < sp.end && sp.end <= t.length())) std::abort();
    }
    check_safe(t.plain());
    for (const termui::Segment& seg : t.render()) check_safe(seg.text);
  } catch (const termui::MarkupError&) {
  }
  // Copies only where they are needed: most inputs are valid UTF-8, and the
  // buffers are kept across inputs (under ASan every allocation is filled).
  std::string sanitized;
  const std::string_view valid = base::utf8::is_valid(in) ? in : (sanitized = base::utf8::sanitize(in));
  static std::string clean;
  clean.clear();
  each_char(valid, [](char32_t c) {
    if (!termui::is_unsafe_char(c)) base::utf8::append(clean, c);
  });
  const std::string e = termui::escape(valid);
  if (termui::Text::from_markup(e).plain() != clean) std::abort();
  static std::string tagged;
  tagged.assign("[bold red]").append(e).append("[/bold red]z");
  const termui::Text row = termui::Text::from_markup(tagged);
  const std::string_view row_plain = row.plain();
  if (!row_plain.ends_with('z') || row_plain.substr(0, row_plain.size() - 1) != clean) std::abort();
  const auto segs = row.render();
  if (segs.empty() || !segs.back().style.is_null()) std::abort();
  return 0;
}
