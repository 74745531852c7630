/*
 * Tests Text::from_ansi, which turns terminal output into characters plus style spans, and
 * Text::plain_from_ansi, which yields only the characters. Table tests pin the style each SGR form
 * gives and which sequences, controls and bytes are dropped. Randomized tests check that decoding
 * into an already used Text equals a fresh decode. They also compare the decoder with
 * ReferenceDecoder, a slow decoder that reads the sanitised input one code point at a time. Each
 * random test seeds its own std::mt19937, so a failing round replays.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ansi_inputs.hpp"
#include "base/utf8.hpp"
#include "support/styled_text.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

using testsupport::describe;

TEST(FromAnsiTest, SgrDecoding) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Wanted strings give each run as text{style}, joined by '|'. An unknown colour mode after 38
  // consumes only the mode, so in 38;7;1 the 1 still sets bold. A colour with an out-of-range part
  // or too few parameters sets nothing. Oversized numbers saturate and match no code.
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"bold on", "\x1b[1mA", "A{bold}"},
      {"dim on", "\x1b[2mA", "A{dim}"},
      {"italic on", "\x1b[3mA", "A{italic}"},
      {"underline on", "\x1b[4mA", "A{underline}"},
      {"blink on", "\x1b[5mA", "A{blink}"},
      {"reverse on", "\x1b[7mA", "A{reverse}"},
      {"conceal on", "\x1b[8mA", "A{conceal}"},
      {"strike on", "\x1b[9mA", "A{strike}"},
      {"bold+dim off", "\x1b[1;2mA\x1b[22mB", "A{bold dim}|B{not bold not dim}"},
      {"italic off", "\x1b[3mA\x1b[23mB", "A{italic}|B{not italic}"},
      {"underline off", "\x1b[4mA\x1b[24mB", "A{underline}|B{not underline not underline2}"},
      {"blink off", "\x1b[5mA\x1b[25mB", "A{blink}|B{not blink not blink2}"},
      {"reverse off", "\x1b[7mA\x1b[27mB", "A{reverse}|B{not reverse}"},
      {"strike off", "\x1b[9mA\x1b[29mB", "A{strike}|B{not strike}"},
      {"underline colon off", "\x1b[4mA\x1b[4:0mB", "A{underline}|B{not underline not underline2}"},
      {"curly underline", "\x1b[4:3mA", "A{underline}"},
      {"standard fg/bg", "\x1b[31;42mA", "A{red on green}"},
      {"bright fg/bg", "\x1b[91;104mA", "A{bright_red on bright_blue}"},
      {"default colours", "\x1b[39;49mA", "A{default on default}"},
      {"256 fg", "\x1b[38;5;208mA", "A{color(208)}"},
      {"256 bg low index", "\x1b[48;5;1mA", "A{on red}"},
      {"truecolor", "\x1b[38;2;144;144;144mA", "A{#909090}"},
      {"truecolor bg", "\x1b[48;2;1;2;3mA", "A{on #010203}"},
      {"colon 256", "\x1b[38:5:208mA", "A{color(208)}"},
      {"colon truecolor", "\x1b[38:2:1:2:3mA", "A{#010203}"},
      {"colon truecolor with space id", "\x1b[38:2:0:1:2:3mA", "A{#010203}"},
      {"underline colour skipped", "\x1b[58;5;9;1mA", "A{bold}"},
      {"reset by 0", "\x1b[1;31mA\x1b[0mB", "A{bold red}|B"},
      {"reset by empty", "\x1b[1mA\x1b[mB", "A{bold}|B"},
      {"reset inside list", "\x1b[1;0;3mA", "A{italic}"},
      {"empty param means reset", "\x1b[1m\x1b[;3mA", "A{italic}"},
      {"attributes accumulate", "\x1b[1mA\x1b[31mB", "A{bold}|B{bold red}"},
      {"style over line feed", "\x1b[32mA\nB", "A\nB{green}"},
      {"huge numbers clamp", "\x1b[99999999999999999999999999mA\x1b[38;5;99999999999999999999mB", "AB"},
      {"rgb out of range ignored", "\x1b[38;2;256;0;0mA", "A"},
      {"truncated 256", "\x1b[38;5mA", "A"},
      {"truncated truecolor", "\x1b[38;2;1;2mA", "A"},
      {"unknown mode", "\x1b[38;7;1mA", "A{bold}"},
      {"truecolor then more", "\x1b[38;2;1;2;3;1;48;5;4mA", "A{bold #010203 on blue}"},
      {"unknown codes ignored", "\x1b[1;66;77mA", "A{bold}"},
      {"private marker not SGR", "\x1b[?1mA\x1b[>4;1mB", "AB"},
      {"intermediate not SGR", "\x1b[1 mA", "A"},
      {"many params", "\x1b[" + std::string(500, '1') + ";1mA", "A{bold}"},
      {"many separators", "\x1b[" + std::string(500, ';') + "1mA", "A{bold}"},
  };
  // Reused across cases, so each call must replace the buffer's contents rather than append to
  // them.
  std::string plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(Text::from_ansi(c.in)), c.want);
    Text::plain_from_ansi(c.in, plain);  // the characters alone
    EXPECT_EQ(plain, Text::from_ansi(c.in).plain());
  }
}

TEST(FromAnsiTest, DroppedSequencesAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string plain;
  };
  // A string sequence ends at BEL, ST, C1 ST, CAN or an ESC, and an unterminated one swallows the
  // rest of the input. A CSI broken by a byte outside its grammar is dropped, and reading resumes
  // at that byte; that is why the 'm' after the NUL survives.
  const Case cases[] = {
      {"OSC with BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"OSC with ST", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"OSC with C1 ST", "a\x1b]2;t\xc2\x9c" "b", "ab"},
      {"OSC unterminated", "a\x1b]2;title", "a"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"APC/PM/SOS", "a\x1b_x\x1b\\b\x1b^y\x1b\\c\x1bXz\x1b\\d", "abcd"},
      {"string aborted by CAN", "a\x1b]0;x\x18" "b", "ab"},
      {"string aborted by ESC", "a\x1b]0;x\x1b[1mb", "ab"},
      {"cursor moves", "a\x1b[2J\x1b[H\x1b[10;20Hb\x1b[5A\x1b[K", "ab"},
      {"private modes", "\x1b[?1049h\x1b[?25la\x1b[?2004l", "a"},
      {"lone ESC at end", "ab\x1b", "ab"},
      {"ESC before control", "a\x1b\nb", "a\nb"},
      {"ESC before non-ASCII", "a\x1b\xc3\xa9", "aé"},
      {"two-byte ESC", "a\x1b" "7b\x1b" "8c\x1bMd\x1b" "c", "abcd"},
      {"charset designation", "a\x1b(Bb\x1b)0c", "abc"},
      {"C0 controls", std::string("a\x00\x01\x07\x08\x0b\x0c\x0d\x0e\x1f" "b", 12), "ab"},
      {"tab and LF kept", "a\tb\nc", "a\tb\nc"},
      {"CR dropped", "a\r\nb", "a\nb"},
      {"DEL", "a\x7f" "b", "ab"},
      {"C1 as UTF-8", "a\xc2\x9b" "31mb\xc2\x85" "c", "a31mbc"},
      {"C1 raw bytes", "a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"invalid UTF-8", "a\xff\xfe" "b\xe6\xbc", "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"CSI interrupted by LF", "a\x1b[12\nb", "a\nb"},
      {"CSI at end", "a\x1b[12;", "a"},
      {"NUL inside CSI", std::string("a\x1b[1\x00mb", 7), "amb"},
      {"bidi override", "a\xe2\x80\xae" "b\xe2\x80\xac" "c", "abc"},
      {"bidi embeddings", "a\xe2\x80\xaa\xe2\x80\xab" "b", "ab"},
      {"bidi isolates", "\x1b[1ma\xe2\x81\xa6" "b\xe2\x81\xa9" "c", "abc"},
      {"marks kept", "a\xe2\x80\x8f" "b\xe2\x80\xaf" "c\xe2\x81\xaa", "a\xe2\x80\x8f" "b\xe2\x80\xaf" "c\xe2\x81\xaa"},
  };
  // Starts non-empty, so the first check already shows the old contents are replaced.
  std::string plain = "left over";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t = Text::from_ansi(c.in);
    EXPECT_EQ(t.plain(), c.plain);
    Text::plain_from_ansi(c.in, plain);
    EXPECT_EQ(plain, c.plain);
    // Besides the plain text, no rendered segment may carry DEL or a C0 control other than TAB and
    // LF. Bytes of 0x80 and above pass, since they belong to multibyte UTF-8 characters.
    for (const Segment& s : t.render()) {
      for (unsigned char ch : s.text) {
        EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t') << static_cast<int>(ch);
        EXPECT_NE(ch, 0x7F);
      }
    }
  }
}

TEST(FromAnsiTest, LengthAndSpansCountCharacters) {
  // Each of the two wide characters is one character but two cells, so length is 5 while cell_len
  // is 2+2+1+1+1 = 7. Span bounds are character indices, giving red [0, 2) and bold [4, 5).
  const Text t = Text::from_ansi("\x1b[31m漢字\x1b[0mab\x1b[1mé");
  EXPECT_EQ(t.plain(), "漢字abé");
  EXPECT_EQ(t.length(), 5u);
  ASSERT_EQ(t.spans().size(), 2u);
  EXPECT_EQ(t.spans()[0].start, 0u);
  EXPECT_EQ(t.spans()[0].end, 2u);
  EXPECT_EQ(t.spans()[1].start, 4u);
  EXPECT_EQ(t.spans()[1].end, 5u);
  EXPECT_EQ(t.cell_len(), 7);
}

// Decoding line after line into one Text gives what a fresh decode gives,
// whatever the Text held before (a base style, meta entries, longer text,
// more spans) and also for input that needs sanitising; so do its
// characters decoded alone.
TEST(FromAnsiTest, DecodingIntoAReusedTextMatchesAFreshDecode) {
  const char* pieces[] = {"\x1b[31m", "\x1b[38;5;200m", "\x1b[38;2;1;2;3m", "\x1b[48:2::9:8:7m", "\x1b[1;4m",
                          "\x1b[0m",  "\x1b[39;49m",    "\x1b[22m",         "\x1b]0;title\x07", "\x1b[2J",
                          "word ",    "漢字",           "e\xcc\x81",         "\t",              "\x01",
                          "\xff",     "\xc2\x9b",       "\n",               "  ",               "a long run of text here"};
  std::mt19937 rng(7);
  // The reused Text starts with a base style, a click meta span, an offset meta span and longer
  // text. A decode must clear all of these before it can equal a fresh one.
  Text reused = Text::from_markup("[bold on red]old[/] text [@click=x]with[/] spans", Style::parse("italic"));
  reused.stylize(Style::from_offset(3, 4), 1, 5);
  std::string plain = "an older and longer line of characters";
  for (int round = 0; round < 500; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 24);
    // Up to 23 pieces mixing colours, resets, dropped sequences, a combining mark, tabs, controls,
    // invalid bytes and LFs.
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    Text::from_ansi(line, reused);
    const Text fresh = Text::from_ansi(line);
    ASSERT_EQ(reused, fresh) << "round " << round << ": " << describe(fresh);
    ASSERT_EQ(reused.length(), fresh.length()) << "round " << round;
    Text::plain_from_ansi(line, plain);
    ASSERT_EQ(plain, fresh.plain()) << "round " << round;
  }
}

// A slow, direct decoder to compare the real one with: the input made valid
// UTF-8 first, then read one code point at a time, each kept character
// given the style in force; spans are the runs of equal, non-null styles.
class ReferenceDecoder {
 public:
  // Sanitising first means every later step sees valid UTF-8, so a C1 string terminator can only
  // arrive as the two bytes escape() checks for.
  explicit ReferenceDecoder(std::string_view raw) : in_(base::utf8::sanitize(raw)) {}

  // An ESC hands off to escape(), which returns the index where reading resumes. Every other code
  // point is kept unless is_unsafe_char rejects it. Each kept one records the style in force at
  // that moment, and spans are built afterwards from runs of equal styles.
  Text decode() {
    std::vector<Style> styles;  // one per kept character
    std::string plain;
    std::size_t i = 0;
    while (i < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == 0x1B) {
        i = escape(i + 1);
        continue;
      }
      const std::size_t at = i;
      char32_t cp;
      i += base::utf8::decode_one(in_, i, cp);
      // Dropped characters add no entry to styles, so positions in styles are character indices
      // into plain, not byte offsets.
      if (is_unsafe_char(cp)) continue;
      plain.append(in_, at, i - at);
      styles.push_back(style_);
    }
    Text t(plain);
    for (std::size_t a = 0; a < styles.size();) {
      std::size_t b = a + 1;
      while (b < styles.size() && styles[b] == styles[a]) ++b;
      // Example: styles red, red, null, bold give red over [0, 2) and bold over [3, 4); the null
      // run makes no span.
      if (!styles[a].is_null()) t.stylize(styles[a], static_cast<long>(a), static_cast<long>(b));
      a = b;
    }
    return t;
  }

 private:
  static bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(in_[i]); }

  // ESC as the last byte consumes nothing more. After '[' csi() takes over. After ']', 'P', 'X',
  // '^' or '_', a string runs to a terminator. Bytes 0x20-0x2F are intermediates ended by one
  // final byte 0x30-0x7E, and a lone final byte makes a two-byte sequence. Any other byte is left
  // in place, so a control or non-ASCII character after ESC is read as text.
  std::size_t escape(std::size_t i) {
    if (i >= in_.size()) return i;
    const unsigned char c = at(i);
    if (c == '[') return csi(i + 1);
    if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
      for (++i; i < in_.size(); ++i) {
        const unsigned char d = at(i);
        if (d == 0x07 || d == 0x18 || d == 0x1A) return i + 1;
        if (d == 0xC2 && i + 1 < in_.size() && at(i + 1) == 0x9C) return i + 2;
        // ESC '\\' ends the string. Any other ESC also ends it but is not consumed, so it starts
        // the next sequence, as in the 'string aborted by ESC' case.
        if (d == 0x1B) return i + 1 < in_.size() && in_[i + 1] == '\\' ? i + 2 : i;
      }
      // With no terminator, the string swallows the rest of the input.
      return i;
    }
    if (in(c, 0x20, 0x2F)) {
      while (i < in_.size() && in(at(i), 0x20, 0x2F)) ++i;
      return i < in_.size() && in(at(i), 0x30, 0x7E) ? i + 1 : i;
    }
    return in(c, 0x30, 0x7E) ? i + 1 : i;
  }

  // Parameters are bytes 0x30-0x3F, intermediates 0x20-0x2F and the final byte 0x40-0x7E. Input
  // that ends mid-sequence drops the rest. A byte outside these ranges ends the sequence without
  // being consumed. Only a final 'm' with no intermediates and none of '<', '=', '>', '?' among
  // the parameters applies SGR; every other CSI is dropped.
  std::size_t csi(std::size_t i) {
    const std::size_t params = i;
    while (i < in_.size() && in(at(i), 0x30, 0x3F)) ++i;
    const std::string_view p = std::string_view(in_).substr(params, i - params);
    const std::size_t inter = i;
    while (i < in_.size() && in(at(i), 0x20, 0x2F)) ++i;
    if (i >= in_.size()) return i;
    if (!in(at(i), 0x40, 0x7E)) return i;
    if (at(i) == 'm' && inter == i && p.find_first_of("<=>?") == std::string_view::npos) sgr(p);
    return i + 1;
  }

  // Saturates at 1 << 20 at every step, so no digit run can overflow: 4294967297 reads as 1048576,
  // which matches no code. An empty string reads as 0, which resets. Only digits reach this
  // function, because csi() rejects the markers and split removes ';' and ':'.
  static std::uint32_t number(std::string_view s) {
    std::uint32_t v = 0;
    for (char d : s) v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(d - '0'), 1u << 20);
    return v;
  }
  // Keeps empty pieces and always returns at least one: "1;;2" gives "1", "", "2", and "" gives
  // one empty piece, so sub[0] in sgr always exists.
  static std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t a = 0;;) {
      const std::size_t b = s.find(sep, a);
      out.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
      if (b == std::string_view::npos) return out;
      a = b + 1;
    }
  }

  // Only 38 and 48 store a colour. A 58 (underline colour) is parsed and consumed but discarded
  // here.
  void set_color(std::uint32_t target, Color c) {
    if (target == 38) style_.color = c;
    if (target == 48) style_.bgcolor = c;
  }

  // A 38, 48 or 58 without ':' opens pending, and the following ';' parameters are consumed into
  // it whatever their values. Mode 5 takes one index, mode 2 takes r, g and b, and any other mode
  // is consumed alone. Example: 38;2;1;2;3;1 sets #010203 and then bold. A list that ends
  // mid-colour sets nothing.
  void sgr(std::string_view params) {
    std::vector<std::uint32_t> pending;  // the ';' form of 38/48/58 read so far
    for (std::string_view param : split(params, ';')) {
      std::vector<std::uint32_t> sub;
      for (std::string_view v : split(param, ':')) sub.push_back(number(v));
      // Inside a pending colour, only the first sub-parameter of each ';' parameter counts.
      const std::uint32_t v = sub[0];
      if (!pending.empty()) {
        pending.push_back(v);
        if (pending[1] == 5) {
          if (pending.size() == 3) {
            // An out-of-range index is consumed without effect, so 38;5;256 leaves the colour as
            // it was.
            if (v <= 255) set_color(pending[0], Color::from_index(static_cast<int>(v)));
            pending.clear();
          }
        } else if (pending[1] == 2) {
          if (pending.size() == 5) {
            if (pending[2] <= 255 && pending[3] <= 255 && pending[4] <= 255) {
              set_color(pending[0], Color::from_rgb(static_cast<std::uint8_t>(pending[2]),
                                                    static_cast<std::uint8_t>(pending[3]),
                                                    static_cast<std::uint8_t>(pending[4])));
            }
            pending.clear();
          }
        } else {
          pending.clear();
        }
        continue;
      }
      code(v, sub, pending);
    }
  }

  // Applies one parameter to style_. Code 0 restores the default Style, and any code not handled
  // here leaves the style unchanged.
  void code(std::uint32_t v, const std::vector<std::uint32_t>& sub, std::vector<std::uint32_t>& pending) {
    // With sub-parameters, the colour is complete within this one parameter and never opens
    // pending.
    const bool colon = sub.size() > 1;
    Style& s = style_;
    switch (v) {
      case 0: s = Style(); return;
      case 1: s.set(Attr::bold, true); return;
      case 2: s.set(Attr::dim, true); return;
      case 3: s.set(Attr::italic, true); return;
      case 4:
        // 4:0 clears both underline kinds. Any other 4 or 4:n, such as 4:3, only sets underline.
        if (colon && sub[1] == 0) {
          s.set(Attr::underline, false);
          s.set(Attr::underline2, false);
        } else {
          s.set(Attr::underline, true);
        }
        return;
      case 5: s.set(Attr::blink, true); return;
      case 6: s.set(Attr::blink2, true); return;
      case 7: s.set(Attr::reverse, true); return;
      case 8: s.set(Attr::conceal, true); return;
      case 9: s.set(Attr::strike, true); return;
      case 21: s.set(Attr::underline2, true); return;
      case 22: s.set(Attr::bold, false), s.set(Attr::dim, false); return;
      case 23: s.set(Attr::italic, false); return;
      case 24: s.set(Attr::underline, false), s.set(Attr::underline2, false); return;
      case 25: s.set(Attr::blink, false), s.set(Attr::blink2, false); return;
      case 27: s.set(Attr::reverse, false); return;
      case 28: s.set(Attr::conceal, false); return;
      case 29: s.set(Attr::strike, false); return;
      case 39: s.color = Color::default_color(); return;
      case 49: s.bgcolor = Color::default_color(); return;
      case 53: s.set(Attr::overline, true); return;
      case 55: s.set(Attr::overline, false); return;
      case 38:
      case 48:
      case 58:
        if (!colon) {
          pending = {v};
        } else if (sub.size() >= 3 && sub[1] == 5) {
          if (sub[2] <= 255) set_color(v, Color::from_index(static_cast<int>(sub[2])));
        } else if (sub.size() >= 5 && sub[1] == 2) {
          // r, g, b follow the colour space id when there is one.
          const std::size_t k = std::min<std::size_t>(sub.size(), 8) >= 6 ? 3 : 2;
          // Five values (38:2:r:g:b) put r at index 2. Six or more assume a colour space id at
          // index 2, which may be empty, and put r at 3, ignoring anything past index 5. So
          // 38:2::1:2:3 gives #010203.
          if (sub[k] <= 255 && sub[k + 1] <= 255 && sub[k + 2] <= 255) {
            set_color(v, Color::from_rgb(static_cast<std::uint8_t>(sub[k]), static_cast<std::uint8_t>(sub[k + 1]),
                                         static_cast<std::uint8_t>(sub[k + 2])));
          }
        }
        return;
      default:
        // 30-37 and 40-47 map to indices 0-7, and 90-97 and 100-107 to 8-15; for example 91 gives
        // index 9 and 104 gives index 12.
        if (v >= 30 && v <= 37) s.color = Color::from_index(static_cast<int>(v - 30));
        if (v >= 90 && v <= 97) s.color = Color::from_index(static_cast<int>(v - 90 + 8));
        if (v >= 40 && v <= 47) s.bgcolor = Color::from_index(static_cast<int>(v - 40));
        if (v >= 100 && v <= 107) s.bgcolor = Color::from_index(static_cast<int>(v - 100 + 8));
        return;
    }
  }

  // The sanitised copy of the input, which escape() and csi() index into.
  std::string in_;
  // The style in force, changed by SGR and stamped on each kept character.
  Style style_;
};

// The decoder against the reference, on tricky inputs and on random ones
// built from escape fragments: same characters, length and spans, and the
// same characters from plain_from_ansi.
TEST(FromAnsiTest, MatchesAReferenceDecoder) {
  const std::vector<std::string>& tricky = testinputs::tricky_ansi();
  const std::vector<std::string>& fragments = testinputs::ansi_fragments();
  std::mt19937 rng(20261216);
  std::vector<std::string> inputs = tricky;
  // Again with text after them: sequences far from the end of the input
  // are read by wider loads than those near it.
  for (const std::string& t : tricky) inputs.push_back(t + std::string(40, 'x') + t);
  // Random lines come from the shared fragments under a fixed seed, so input k is the same on
  // every run.
  for (int k = 0; k < 4000; ++k) inputs.push_back(testinputs::random_ansi(rng, fragments));
  Text reused;
  std::string plain;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::string& in = inputs[k];
    const Text want = ReferenceDecoder(in).decode();
    const Text got = Text::from_ansi(in);
    ASSERT_EQ(got.plain(), want.plain()) << "input " << k << ": " << testing::PrintToString(in);
    ASSERT_EQ(got.length(), want.length()) << "input " << k << ": " << testing::PrintToString(in);
    ASSERT_EQ(got.spans(), want.spans()) << "input " << k << ": " << testing::PrintToString(in) << "\n"
                                         << describe(got) << "\n" << describe(want);
    // reused carries the previous input's decode into each round, so any state left behind by one
    // input would show up on the next.
    Text::from_ansi(in, reused);
    ASSERT_EQ(reused, got) << "input " << k;
    Text::plain_from_ansi(in, plain);
    ASSERT_EQ(plain, want.plain()) << "input " << k;
  }
}

}  // namespace
}  // namespace termui
