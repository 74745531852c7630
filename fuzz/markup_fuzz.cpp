// Markup parsing never crashes; escape() round-trips any text, alone and
// inside a tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "termui/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const termui::Text t = termui::Text::from_markup(in);
    for (const termui::Span& sp : t.spans()) {
      if (!(sp.start < sp.end && sp.end <= t.length())) std::abort();
    }
    (void)t.render();
  } catch (const termui::MarkupError&) {
  }
  const std::string clean = base::utf8::sanitize(in);
  const std::string e = termui::escape(clean);
  if (termui::Text::from_markup(e).plain() != clean) std::abort();
  const termui::Text row = termui::Text::from_markup("[bold red]" + e + "[/bold red]z");
  if (row.plain() != clean + "z") std::abort();
  const auto segs = row.render();
  if (segs.empty() || !segs.back().style.is_null()) std::abort();
  return 0;
}
