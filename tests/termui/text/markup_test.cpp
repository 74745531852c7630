/*
 * Checks how Text::from_markup turns bracketed style tags into styled spans, and what it does with
 * escapes, non-style tags and unmatched closing tags. Most cases compare against
 * testsupport::describe, which prints each run as its text plus "{style}", separates runs with
 * "|", and leaves unstyled runs bare. The escape tests check that escape() output always parses
 * back to its input, both alone and inside a tag pair. Nested and crossing tags are checked
 * against the same spans built by hand with stylize. The last tests cover Text itself: append,
 * stylize ranges, split and join, slice, and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/styled_text.hpp"
#include "termui/text/text.hpp"

namespace termui {
namespace {

using testsupport::describe;

TEST(MarkupTest, Parse) {
  struct Case {
    const char* markup;
    const char* want;
  };
  // Rules shown by these cases: repeated words in a tag count once; a named close ends the
  // innermost open tag of that name even when other tags sit inside it; a backslash escapes only a
  // following bracket or backslash.
  const Case cases[] = {
      {"plain", "plain"},
      {"[bold]B[/bold] n", "B{bold}| n"},
      {"[red]a[/]b", "a{red}|b"},
      {"[#909090]~[/#909090] [#909090 bold]Home[/#909090 bold]", "~{#909090}| |Home{bold #909090}"},
      {"[bold bold yellow]x[/bold bold yellow]", "x{bold yellow}"},
      {"[dim]?[/dim] [bold dim]api[/bold dim]", "?{dim}| |api{bold dim}"},
      {"[red]a[green]b[/green]c[/red]", "a{red}|b{green}|c{red}"},
      {"[bold red][green]x[/green][/bold red]", "x{bold green}"},
      {"[red]a[bold]b[/red]c[/bold]", "a{red}|b{bold red}|c{bold}"},
      {"[red]open to the end", "open to the end{red}"},
      {"a[b]c", "a|c{bold}"},               // "b" is bold, left open
      {"[nosuchstyle]x[/nosuchstyle]", "x"},  // not a style: tag consumed, no effect
      {"[@click]x[/@click]", "x"},
      {"a[B]c", "a[B]c"},                   // not a tag: must start with a-z # / @
      {"a[]b [ c ] d[", "a[]b [ c ] d["},
      {"x]y", "x]y"},
      {"\\[bold]x", "[bold]x"},
      {"\\\\[bold]x[/bold]", "\\|x{bold}"},
      {"\\\\\\[bold]x", "\\[bold]x"},
      {"C:\\path\\to", "C:\\path\\to"},
      {"end\\", "end\\"},
      {"end\\\\", "end\\"},
      {"", ""},
  };
  // SCOPED_TRACE puts the markup of a failing case into the failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(describe(Text::from_markup(c.markup)), c.want);
  }
}

TEST(MarkupTest, UnmatchedClosingTagIsAnError) {
  // The four cases are a bare close with nothing open, closing a name never opened, closing a
  // different name, and one bare close too many.
  for (const char* bad : {"[/]", "x[/bold]", "[red]x[/blue]", "[red]a[/red][/]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Text::from_markup(bad), MarkupError);
  }
}

TEST(MarkupTest, EscapeRoundTrips) {
  const std::string samples[] = {
      "",          "plain",      "a[b]",       "[/x]",        "[/]",         "name\\",     "\\",
      "\\\\",      "a\\[b]",     "\\[bold]",   "[bold]x[/bold]", "[[[",     "]]]",        "a[B]",
      "x\\y\\\\z", "[@click]",   "漢字[red]",  "[#fff]",      "tail\\\\\\", "\\[",        "[\\",
  };
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    // The escaped text must parse back to the original plain string, with no tag consumed and no
    // backslash lost.
    const std::string e = escape(s);
    EXPECT_EQ(Text::from_markup(e).plain(), s);
    // Inside a tag, as a session row puts a name, also when the name ends
    // in a backslash: the closing tag must still close.
    const Text row = Text::from_markup("[bold red]" + e + "[/bold red] tail");
    // A name ending in a backslash must not escape the "[" of the closing tag that follows it.
    EXPECT_EQ(row.plain(), s + " tail");
    ASSERT_FALSE(row.render().empty());
    EXPECT_EQ(row.render().back().text, s.empty() ? " tail" : " tail");
    // An unstyled final segment shows that "[/bold red]" closed, so " tail" carries no style.
    EXPECT_TRUE(row.render().back().style.is_null());
  }
}

TEST(MarkupTest, EscapeRoundTripsGeneratedStrings) {
  // Every string of length <= 5 over an alphabet that matters to markup.
  const std::string alphabet = "[]/\\ab";
  std::string s;
  // The current string is checked before it is extended, so every string of length 0 through 5 is
  // tested: 1+6+36+216+1296+7776 = 9331 strings.
  std::function<void(int)> gen = [&](int depth) {
    const std::string e = escape(s);
    ASSERT_EQ(Text::from_markup(e).plain(), s) << "escaped: " << e;
    // The trailing "x" must come out as plain text, which shows the escaped text did not swallow
    // the closing "[/red]".
    ASSERT_EQ(Text::from_markup("[red]" + e + "[/red]x").plain(), s + "x") << "escaped: " << e;
    if (depth == 0) return;
    for (char c : alphabet) {
      s.push_back(c);
      gen(depth - 1);
      s.pop_back();
    }
  };
  gen(5);
}

TEST(MarkupTest, BaseStyleAndSpansInCharacters) {
  // The base style covers the whole text without being a span, so only the red tag produces one.
  const Text t = Text::from_markup("漢[red]字[/red]x", Style::parse("bold"));
  EXPECT_EQ(t.length(), 3u);
  ASSERT_EQ(t.spans().size(), 1u);
  // Span offsets count characters, not bytes: "漢" is three UTF-8 bytes but one character, so "字"
  // spans [1, 2).
  EXPECT_EQ(t.spans()[0].start, 1u);
  EXPECT_EQ(t.spans()[0].end, 2u);
  EXPECT_EQ(describe(t), "漢{bold}|字{bold red}|x{bold}");
}

// Random nesting, crossing closes, tags opened at the same place, tags left
// open: the text renders exactly as its spans stacked in markup order do
// (sorted by start; of two that start together, the one closed later below),
// and however deep the nesting its spans never overlap, so rendering and
// folding it costs no more than for flat markup.
TEST(MarkupTest, NestedTagsRenderAsTheirStackedSpans) {
  const std::vector<std::string> names = {"bold",  "red",    "on blue", "italic", "not bold", "green bold",
                                          "@click", "nosuch", "#ff0000 on #00ff00", "underline", "dim reverse"};
  // A fixed seed makes the 400 rounds repeat the same markup on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    struct Open {
      std::string name;
      std::size_t start;
    };
    struct Closed {
      std::string name;
      std::size_t start, end, seq;
    };
    std::vector<Open> open;
    std::vector<Closed> closed;
    std::string markup, plain;
    const int steps = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < steps; ++k) {
      // 40% open a tag, 30% close one if any is open, and every other roll, including a close with
      // nothing open, appends a letter.
      const unsigned r = rng() % 10;
      if (r < 4) {
        const std::string& n = names[rng() % names.size()];
        markup += "[" + n + "]";
        // Only the letters a, b and c are appended to plain, so its byte size equals its character
        // count.
        open.push_back({n, plain.size()});
      } else if (r < 7 && !open.empty()) {
        // Any open tag by name (the innermost of that name closes), or the last.
        const std::size_t pick = rng() % open.size();
        const bool bare = rng() % 4 == 0;
        // A bare "[/]" closes the last open tag. A named close scans down from the innermost tag,
        // which always stops at pick itself at the latest.
        std::size_t at = open.size() - 1;
        if (!bare)
          while (open[at].name != open[pick].name) --at;
        markup += bare ? "[/]" : "[/" + open[pick].name + "]";
        // seq records the order of closing and is used as the tie-break when sorting.
        closed.push_back({open[at].name, open[at].start, plain.size(), closed.size()});
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const char c = static_cast<char>('a' + rng() % 3);
        markup += c;
        plain += c;
      }
    }
    // Tags left open reach the end of the text and close innermost first.
    while (!open.empty()) {
      closed.push_back({open.back().name, open.back().start, plain.size(), closed.size()});
      open.pop_back();
    }
    std::stable_sort(closed.begin(), closed.end(), [](const Closed& a, const Closed& b) {
      // When two tags start at the same place, the one closed later is applied first, so the inner
      // one is applied afterwards and wins.
      return a.start != b.start ? a.start < b.start : a.seq > b.seq;
    });
    for (const Style& base : {Style(), Style::parse("italic blue")}) {
      Text want(plain, base);
      for (const Closed& c : closed)
        if (auto st = Style::try_parse(c.name); st && c.name[0] != '@')
          want.stylize(*st, static_cast<long>(c.start), static_cast<long>(c.end));
      const Text got = Text::from_markup(markup, base);
      SCOPED_TRACE(markup);
      ASSERT_EQ(got.plain(), plain);
      ASSERT_EQ(describe(got), describe(want));
      // Spans must come out sorted and must not overlap.
      for (std::size_t k = 1; k < got.spans().size(); ++k) ASSERT_LE(got.spans()[k - 1].end, got.spans()[k].start);
    }
  }
}

TEST(TextTest, AppendStylizeSplitJoin) {
  Text t("ab漢");
  t.append("cd", Style::parse("red"));
  t.append(Text("ef", Style::parse("blue")));
  EXPECT_EQ(t.plain(), "ab漢cdef");
  EXPECT_EQ(t.length(), 7u);
  // There are 7 characters but 8 cells, because "漢" is two cells wide.
  EXPECT_EQ(t.cell_len(), 8);
  t.stylize(Style::parse("reverse"), 2, 4);
  EXPECT_EQ(describe(t), "ab|漢{reverse}|c{reverse red}|d{red}|ef{blue}");
  Text u("hello");
  // A negative start counts from the end: for length 5, -2 gives 3, which styles "lo".
  u.stylize(Style::parse("bold"), -2);
  u.stylize(Style::parse("italic"), 10);     // past the end: nothing
  u.stylize(Style::parse("italic"), 3, 1);   // empty: nothing
  EXPECT_EQ(describe(u), "hel|lo{bold}");

  const Text lines = Text::from_ansi("\x1b[31mab\ncd\x1b[0m\n\nx\n");
  // With true, the empty part after the final newline is kept, giving 5 parts. With false it is
  // dropped, giving the 4 checked below.
  const auto parts = lines.split(U'\n', true);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(describe(parts[0]), "ab{red}");
  EXPECT_EQ(describe(parts[1]), "cd{red}");
  EXPECT_EQ(parts[2].plain(), "");
  EXPECT_EQ(parts[3].plain(), "x");
  EXPECT_EQ(parts[4].plain(), "");
  EXPECT_EQ(lines.split(U'\n', false).size(), 4u);
  // Splitting an empty text still yields one empty part.
  EXPECT_EQ(Text().split(U'\n', true).size(), 1u);
  const Text joined = Text("\n").join(parts);
  EXPECT_EQ(joined.plain(), lines.plain());
  // The "\n" separators are unstyled, so they merge with the unstyled "\nx\n" of the last parts.
  EXPECT_EQ(describe(joined), "ab{red}|\n|cd{red}|\n\nx\n");

  // slice takes character indices [1, 3), and the red span moves along with "bc".
  const Text sl = Text::from_markup("a[red]bc[/red]d").slice(1, 3);
  EXPECT_EQ(describe(sl), "bc{red}");
}

TEST(TextTest, InvalidUtf8BecomesReplacement) {
  Text t(std::string("a\xff"));
  t.append("\xe6\xbc");
  EXPECT_EQ(t.plain(), "a\xef\xbf\xbd\xef\xbf\xbd");
  // Each invalid or truncated sequence becomes one replacement character, so the length is 3
  // characters.
  EXPECT_EQ(t.length(), 3u);
}

}  // namespace
}  // namespace termui
