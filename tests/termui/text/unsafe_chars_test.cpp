// Every text path drops exactly the characters is_unsafe_char names: the
// ANSI decoder, markup, the console's layout of plain text and the screen
// writer, over every character up to U+2FFF and a few beyond.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "termui/term/screen_writer.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

std::vector<char32_t> sample_chars() {
  std::vector<char32_t> out;
  for (char32_t c = 0; c < 0x3000; ++c) out.push_back(c);
  for (char32_t c : {0xFEFF, 0xFFFD, 0x1F600, 0xE0001, 0x10FFFD}) out.push_back(c);
  return out;
}

TEST(UnsafeCharsTest, EveryPathDropsExactlyTheUnsafeCharacters) {
  const Console console;
  for (char32_t c : sample_chars()) {
    if (c == 0x1B || c == U'[' || c == U'\\') continue;  // start escapes and tags
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string ch;
    base::utf8::append(ch, c);
    const std::string in = "a" + ch + "b";
    const std::string kept = is_unsafe_char(c) ? "ab" : in;

    EXPECT_EQ(Text::from_ansi(in).plain(), kept);
    EXPECT_EQ(Text::from_markup(in).plain(), kept);
    EXPECT_EQ(Text::from_markup("[bold]" + in + "[/bold]").plain(), kept);

    // Laid out: TAB and LF become blanks and rows, the rest as plain text.
    if (c != U'\t' && c != U'\n') {
      const auto rows = console.render_lines(Text(in), 10, true);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].text(), kept);
    }

    // The last guard: a segment handed straight to the writer.
    ScreenWriter writer({8, 1});
    const std::string bytes = writer.render(std::vector<Strip>{Strip({Segment(in)})});
    for (char32_t out : base::utf8::decode(bytes)) {
      if (out == 0x1B) continue;  // the writer's own sequences
      EXPECT_FALSE(is_unsafe_char(out));
    }
  }
}

}  // namespace
}  // namespace termui
