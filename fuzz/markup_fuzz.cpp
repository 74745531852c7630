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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const termui::Text t = termui::Text::from_markup(in);
    for (const termui::Span& sp : t.spans()) {
      if (!(sp.start < sp.end && sp.end <= t.length())) std::abort();
    }
    for (char32_t c : base::utf8::decode(t.plain()))
      if (termui::is_unsafe_char(c)) std::abort();
    for (const termui::Segment& seg : t.render())
      for (char32_t c : base::utf8::decode(seg.text))
        if (termui::is_unsafe_char(c)) std::abort();
  } catch (const termui::MarkupError&) {
  }
  const std::string valid = base::utf8::sanitize(in);
  std::string clean;
  for (char32_t c : base::utf8::decode(valid))
    if (!termui::is_unsafe_char(c)) base::utf8::append(clean, c);
  const std::string e = termui::escape(valid);
  if (termui::Text::from_markup(e).plain() != clean) std::abort();
  const termui::Text row = termui::Text::from_markup("[bold red]" + e + "[/bold red]z");
  if (row.plain() != clean + "z") std::abort();
  const auto segs = row.render();
  if (segs.empty() || !segs.back().style.is_null()) std::abort();
  return 0;
}
