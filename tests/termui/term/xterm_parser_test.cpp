#include "termui/term/xterm_parser.hpp"

#include <gtest/gtest.h>

#include "termui/term/loop.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace termui {
namespace {

using namespace events;

std::string describe(const Message& m) {
  if (auto* k = dynamic_cast<const Key*>(&m)) return "key:" + k->key;
  if (auto* e = dynamic_cast<const MouseEvent*>(&m)) {
    std::string kind = dynamic_cast<const MouseDown*>(&m)         ? "down"
                       : dynamic_cast<const MouseUp*>(&m)         ? "up"
                       : dynamic_cast<const MouseMove*>(&m)       ? "move"
                       : dynamic_cast<const MouseScrollUp*>(&m)   ? "wheelup"
                       : dynamic_cast<const MouseScrollDown*>(&m) ? "wheeldown"
                                                                   : "?";
    std::string s = kind + ":b" + std::to_string(e->button) + "@" + std::to_string(e->screen_x) + "," +
                    std::to_string(e->screen_y);
    if (e->x != e->screen_x || e->y != e->screen_y) s += "!xy";
    if (e->shift) s += "+shift";
    if (e->meta) s += "+meta";
    if (e->ctrl) s += "+ctrl";
    return s;
  }
  if (auto* p = dynamic_cast<const Paste*>(&m)) return "paste:" + p->text;
  if (dynamic_cast<const FocusIn*>(&m)) return "focus_in";
  if (dynamic_cast<const FocusOut*>(&m)) return "focus_out";
  if (auto* r = dynamic_cast<const Resize*>(&m)) {
    return "resize:" + std::to_string(r->size.width) + "x" + std::to_string(r->size.height) + "/" +
           std::to_string(r->pixel_size.width) + "x" + std::to_string(r->pixel_size.height);
  }
  if (auto* c = dynamic_cast<const CursorPosition*>(&m)) {
    return "cursor:" + std::to_string(c->x) + "," + std::to_string(c->y);
  }
  if (auto* r = dynamic_cast<const ModeReport*>(&m)) {
    return "mode:" + std::to_string(r->mode) + "=" + std::to_string(r->value);
  }
  return "other:" + m.name();
}

std::vector<std::string> describe(const EventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(*e));
  return out;
}

struct FakeClock {
  double t = 100.0;
  XTermParser::Clock fn() {
    return [this] { return t; };
  }
};

// Feeds the whole input, then lets the escape delay run out.
std::vector<std::string> parse_all(const std::string& input) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  auto events = p.feed(input);
  clock.t += 1.0;
  auto late = p.tick();
  events.insert(events.end(), late.begin(), late.end());
  return describe(events);
}

using V = std::vector<std::string>;

struct Case {
  std::string input;
  V expected;
};

TEST(XTermParserTest, KeysInEveryForm) {
  const std::vector<Case> cases = {
      {"a", {"key:a"}},
      {"A", {"key:A"}},
      {"é中", {"key:é", "key:中"}},
      {" ", {"key:space"}},
      {"\r", {"key:enter"}},
      {"\t", {"key:tab"}},
      {"\x7f", {"key:backspace"}},
      {std::string("\x00", 1), {"key:ctrl+@"}},
      {"\x03", {"key:ctrl+c"}},
      {"\x1c\x1d\x1e\x1f", {"key:ctrl+backslash", "key:ctrl+right_square_bracket", "key:ctrl+circumflex_accent",
                            "key:ctrl+underscore"}},
      {"\x1b", {"key:escape"}},
      {"\x1b\x1b", {"key:escape", "key:escape"}},
      // legacy cursor and editing keys
      {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F", {"key:up", "key:down", "key:right", "key:left", "key:home", "key:end"}},
      {"\x1bOA\x1bOP\x1bOS", {"key:up", "key:f1", "key:f4"}},
      {"\x1b[1;5A\x1b[1;3B\x1b[1;2C\x1b[1;6D", {"key:ctrl+up", "key:alt+down", "key:shift+right", "key:ctrl+shift+left"}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~", {"key:insert", "key:delete", "key:pageup", "key:pagedown", "key:home", "key:end"}},
      {"\x1b[3;5~\x1b[15~\x1b[24;2~", {"key:ctrl+delete", "key:f5", "key:shift+f12"}},
      {"\x1b[Z", {"key:shift+tab"}},
      {"\x1b[R", {"key:f3"}},
      // Alt as an ESC prefix
      {"\x1b" "a", {"key:alt+a"}},
      {"\x1b" "A", {"key:alt+shift+a"}},
      {"\x1b\r", {"key:alt+enter"}},
      {"\x1b\x03", {"key:ctrl+alt+c"}},
      {"\x1b\x7f", {"key:alt+backspace"}},
      {"\x1bé", {"key:alt+é"}},
      // kitty CSI u
      {"\x1b[99;5u", {"key:ctrl+c"}},
      {"\x1b[13;2u", {"key:shift+enter"}},
      {"\x1b[93;5u\x1b[92;5u", {"key:ctrl+right_square_bracket", "key:ctrl+backslash"}},
      {"\x1b[99;9u\x1b[99;10u\x1b[99;6u", {"key:super+c", "key:shift+super+c", "key:ctrl+shift+c"}},
      {"\x1b[97;2u", {"key:A"}},
      {"\x1b[97:65;2u", {"key:A"}},
      {"\x1b[49:33;2u", {"key:!"}},
      {"\x1b[27u\x1b[13u\x1b[9u\x1b[127u", {"key:escape", "key:enter", "key:tab", "key:backspace"}},
      {"\x1b[97;3u\x1b[97;7u", {"key:alt+a", "key:ctrl+alt+a"}},
      {"\x1b[97;5:1u\x1b[97;5:2u\x1b[97;5:3u", {"key:ctrl+a", "key:ctrl+a"}},  // press, repeat; release dropped
      {"\x1b[57414u\x1b[57399u", {"key:enter", "key:0"}},
      {"\x1b[57441;2u", {}},  // a modifier key alone types nothing
      {"\x1b[1;5:3A", {}},    // release of ctrl+up
      {"\x1b[?1u", {}},       // keyboard flags reply
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(XTermParserTest, KeyCharacters) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  auto events = p.feed("a\x03\x1b[99;5u\x1b[A\x1b[13;2u\r");
  ASSERT_EQ(events.size(), 6u);
  const auto key = [&](std::size_t i) { return dynamic_cast<const Key&>(*events[i]); };
  EXPECT_EQ(key(0).character, "a");
  EXPECT_TRUE(key(0).is_printable());
  EXPECT_EQ(key(1).character, "\x03");
  EXPECT_TRUE(key(1).ctrl);
  EXPECT_FALSE(key(1).is_printable());
  EXPECT_EQ(key(2), key(1));  // kitty and legacy ctrl+c are the same key
  EXPECT_EQ(key(3).character, std::nullopt);
  EXPECT_TRUE(key(4).shift);
  EXPECT_EQ(key(4).character, std::nullopt);
  EXPECT_EQ(key(5).character, "\r");
}

TEST(XTermParserTest, MouseReports) {
  const std::vector<Case> cases = {
      {"\x1b[<0;10;5M", {"down:b1@9,4"}},
      {"\x1b[<0;10;5m", {"up:b1@9,4"}},
      {"\x1b[<2;1;1M\x1b[<1;1;1M", {"down:b3@0,0", "down:b2@0,0"}},
      {"\x1b[<32;11;5M", {"move:b1@10,4"}},
      {"\x1b[<35;10;5M", {"move:b0@9,4"}},
      {"\x1b[<64;10;5M\x1b[<65;10;5M", {"wheelup:b0@9,4", "wheeldown:b0@9,4"}},
      {"\x1b[<66;10;5M", {}},  // horizontal wheel
      {"\x1b[<20;1;1M", {"down:b1@0,0+shift+ctrl"}},
      {"\x1b[<8;3;4M", {"down:b1@2,3+meta"}},
      {"\x1b[<0;-3;12M", {}},  // outside the screen
      {"\x1b[<0;1M", {}},
      {"\x1b[<0;99999999999;1M", {}},
      // X10: ESC [ M then button+32, column+32, row+32 (1-based)
      {"\x1b[M !!", {"down:b1@0,0"}},
      {"\x1b[M#+%", {"up:b0@10,4"}},
      {"\x1b[M`!!\x1b[Ma!!", {"wheelup:b0@0,0", "wheeldown:b0@0,0"}},
      {"\x1b[M \xef\xbf\xbd!x", {"key:x"}},  // undecodable coordinate: dropped, the rest goes on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(XTermParserTest, PasteFocusResizeReplies) {
  const std::vector<Case> cases = {
      {"\x1b[200~hello \x1b[A world\r\n\x1b[201~x", {"paste:hello \x1b[A world\r\n", "key:x"}},
      {"\x1b[200~\x1b[201~", {"paste:"}},
      {"\x1b[I\x1b[O", {"focus_in", "focus_out"}},
      {"\x1b[48;50;120;800;1200t", {"resize:120x50/1200x800"}},
      {"\x1b[48;0;120;800;1200t\x1b[8;50;120t", {}},
      {"\x1b[12;40R", {"cursor:39,11"}},
      {"\x1b[1;5R", {"cursor:4,0"}},
      {"\x1b[?2026;2$y\x1b[?2048;0$y", {"mode:2026=2", "mode:2048=0"}},
      {"\x1b[?62;22c\x1b[>1;2c\x1b[0n", {}},                    // device attributes and status replies
      {"\x1bP>|kitty(0.26)\x1b\\a", {"key:a"}},                // DCS reply dropped
      {"\x1b]11;rgb:0000/0000/0000\x07" "b", {"key:b"}},        // OSC reply dropped
      {"\x1b]11;rgb:0000/0000/0000\x1b\\c", {"key:c"}},
      {"\x1b[999z\x1b[1;2;3;4q", {}},                           // unknown sequences dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(XTermParserTest, SequencesSplitAcrossFeedsComeOutWhole) {
  const std::vector<std::string> inputs = {
      "\x1b[<0;12;5M", "\x1b[1;5A", "\x1b[99;5u", "\x1b[200~pasted\x1b[201~", "\x1b[48;50;120;800;1200t",
      "\x1bOA", "\x1b[M !!", "\x1b]11;rgb:0/0/0\x1b\\",
  };
  for (const auto& input : inputs) {
    const auto whole = parse_all(input);
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      FakeClock clock;
      XTermParser p(false, clock.fn());
      auto events = p.feed(input.substr(0, cut));
      // Within the escape delay nothing is released early.
      clock.t += 0.05;
      auto mid = p.tick();
      events.insert(events.end(), mid.begin(), mid.end());
      auto rest = p.feed(input.substr(cut));
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(describe(events), whole) << testing::PrintToString(input) << " cut at " << cut;
    }
  }
}

TEST(XTermParserTest, EscapeIsHeldUntilTheDelayRunsOut) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_TRUE(p.pending());
  clock.t += XTermParser::ESCAPE_DELAY - 0.01;
  EXPECT_TRUE(p.tick().empty());
  clock.t += 0.01;
  EXPECT_EQ(describe(p.tick()), V{"key:escape"});
  EXPECT_FALSE(p.pending());

  // ESC followed in time by a key is Alt+key, not escape.
  EXPECT_TRUE(p.feed("\x1b").empty());
  clock.t += 0.05;
  EXPECT_EQ(describe(p.feed("x")), V{"key:alt+x"});

  // An introducer alone becomes Alt+that key; an unfinished sequence is dropped.
  EXPECT_TRUE(p.feed("\x1b[").empty());
  clock.t += 1;
  EXPECT_EQ(describe(p.tick()), V{"key:alt+["});
  EXPECT_TRUE(p.feed("\x1b[1;").empty());
  clock.t += 1;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_FALSE(p.pending());
  // Once its rest can no longer be coming, keys are typing again.
  clock.t += XTermParser::CUT_WINDOW + 0.01;
  EXPECT_EQ(describe(p.feed("z")), V{"key:z"});
}

TEST(XTermParserTest, TheDelayCountsFromWhenTheEscapeArrived) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b[1").empty());
  clock.t += XTermParser::SEQUENCE_HOLD * 0.6;
  EXPECT_TRUE(p.feed(";5").empty());  // still the same sequence: its clock keeps running
  clock.t += XTermParser::SEQUENCE_HOLD * 0.6;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_FALSE(p.pending());
}

// Reads cut apart by a slow link: the pieces are fed with a pause between
// them while tick() runs as the driver runs it.
struct SlowLink {
  FakeClock clock{0.0};  // a freshly booted machine
  XTermParser parser{false, clock.fn()};
  EventList events;

  void pause(double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.01) {
      clock.t += 0.01;
      take(parser.tick());
    }
  }
  void take(const EventList& more) { events.insert(events.end(), more.begin(), more.end()); }
  V feed(const std::vector<std::string>& pieces, double pause_s) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) pause(pause_s);
      take(parser.feed(pieces[i]));
    }
    pause(1.0);
    return describe(events);
  }
};

// The text cut before each byte position in `cuts`.
std::vector<std::string> cut(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    pieces.push_back(text.substr(from, at - from));
    from = at;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

TEST(XTermParserTest, APasteOpensHoweverItsStartMarkerIsCut) {
  // Typed as keys, these would deny a prompt and stop a session.
  const std::string body = "d x\rrm -rf ~\r";
  const std::string input = "\x1b[200~" + body + "\x1b[201~";
  std::vector<std::vector<std::size_t>> cuts;
  for (std::size_t a = 1; a < 6; ++a) {
    cuts.push_back({a});  // once
    for (std::size_t b = a + 1; b < 6; ++b) cuts.push_back({a, b});  // twice
  }
  cuts.push_back({1, 2, 3, 4, 5});  // at each byte
  for (const double pause : {0.1, 0.3, 0.6, 5.0}) {
    for (const auto& at : cuts) {
      SlowLink link;
      const V got = link.feed(cut(input, at), pause);
      const std::string what = testing::PrintToString(at) + " pause " + std::to_string(pause);
      // The paste comes whole; only what went out before the rest came is
      // a key: the ESC, or ESC [ (Alt+[, or Esc then [).
      const auto paste = std::find(got.begin(), got.end(), "paste:" + body);
      EXPECT_NE(paste, got.end()) << what << ": " << testing::PrintToString(got);
      EXPECT_LE(got.size(), 3u) << what << ": " << testing::PrintToString(got);
      for (const auto& e : got) {
        if (e != "paste:" + body) {
          EXPECT_TRUE(e == "key:escape" || e == "key:alt+[" || e == "key:[") << what << ": " << e;
        }
      }
      if (pause < XTermParser::ESCAPE_DELAY) {
        EXPECT_EQ(got, V{"paste:" + body}) << what;
      }
      EXPECT_EQ(describe(link.parser.feed("q")), V{"key:q"}) << what;  // the keyboard is back
    }
  }
}

TEST(XTermParserTest, KeysCutByASlowLinkKeepTheirMeaning) {
  struct SlowCase {
    std::vector<std::string> pieces;
    double pause;
    V expected;
  };
  const std::vector<SlowCase> cases = {
      {{"\x1b", "[1;3A"}, 0.1, {"key:alt+up"}},
      {{"\x1b", "[1;3A"}, 0.2, {"key:alt+up"}},
      {{"\x1b[1;", "3A"}, 0.3, {"key:alt+up"}},
      {{"\x1b", "x"}, 0.2, {"key:alt+x"}},
      // Past its hold a lone ESC is the Esc key, and what follows is typing,
      // unless it is the rest of a sequence (below).
      {{"\x1b", "x"}, 0.3, {"key:escape", "key:x"}},
      {{"\x1b", "["}, 0.3, {"key:escape"}},
      {{"\x1b", "[", "x"}, 0.6, {"key:escape", "key:x"}},
      {{"\x1b", "[2x"}, 0.3, {"key:escape"}},
  };
  for (const auto& c : cases) {
    SlowLink link;
    EXPECT_EQ(link.feed(c.pieces, c.pause), c.expected)
        << testing::PrintToString(c.pieces) << " pause " << c.pause;
  }
}

// A key cut past its hold (a stalled link, a scrolling wheel): its rest
// types nothing (a digit would answer a prompt), and says what it dropped.
TEST(XTermParserTest, TheRestOfASequenceCutPastItsHoldTypesNothing) {
  struct CutCase {
    std::vector<std::string> pieces;
    double pause;
    V expected;
    std::string dropped;
  };
  const std::vector<CutCase> cases = {
      {{"\x1b", "[2~"}, 0.4, {"key:escape"}, "[2~"},
      {{"\x1b", "[3~"}, 0.4, {"key:escape"}, "[3~"},
      {{"\x1b", "[1;3A"}, 0.4, {"key:escape"}, "[1;3A"},
      {{"\x1b", "[<65;12;10M"}, 0.4, {"key:escape"}, "[<65;12;10M"},
      {{"\x1b", "OA"}, 0.4, {"key:escape"}, "OA"},
      {{"\x1b", "[2~1"}, 0.4, {"key:escape", "key:1"}, "[2~"},
      {{"\x1b", "[", "2~"}, 0.4, {"key:escape"}, "[2~"},
      {{"\x1b", "[<65;", "12;10M"}, 0.7, {"key:escape"}, "[<65;12;10M"},
      // Cut inside, past the sequence's hold.
      {{"\x1b[<65;1", "2;10M"}, 0.6, {}, "2;10M"},
      {{"\x1b[1;", "3A"}, 0.6, {}, "3A"},
      {{"\x1b[2", "~"}, 0.6, {}, "~"},
      {{"\x1b[<65;1", "2;1", "0M"}, 0.6, {}, "2;10M"},
      {{"\x1b[2", "y"}, 0.6, {}, "y"},
      // Not the rest of a sequence: typing.
      {{"\x1b", "2"}, 0.4, {"key:escape", "key:2"}, ""},
      {{"\x1b", "2"}, 5.0, {"key:escape", "key:2"}, ""},
      {{"\x1b[1;", "3"}, 5.0, {"key:3"}, ""},
      {{"\x1b", "O"}, 0.4, {"key:escape", "key:O"}, ""},
      {{"\x1b", "[", "x"}, 0.6, {"key:escape", "key:x"}, "["},
      // Keys and replies a stalled link held for seconds: told by their
      // shape (a CSI's parameters and final byte, a string's body and its
      // terminator), not by how long the stall lasted.
      {{"\x1b", "[2~", "j"}, 5.0, {"key:escape", "key:j"}, "[2~"},
      {{"\x1b", "[3~"}, 5.0, {"key:escape"}, "[3~"},
      {{"\x1b", "[1;3A"}, 5.0, {"key:escape"}, "[1;3A"},
      {{"\x1b", "[<65;12;10M"}, 5.0, {"key:escape"}, "[<65;12;10M"},
      {{"\x1b", "[<0;12;10M", "j"}, 5.0, {"key:escape", "key:j"}, "[<0;12;10M"},
      {{"\x1b", "[?2026;2$y"}, 5.0, {"key:escape"}, "[?2026;2$y"},
      {{"\x1b[<65;1", "2;10M"}, 5.0, {}, "2;10M"},
      {{"\x1b[?2026;", "2$y"}, 5.0, {}, "2$y"},
      {{"\x1b", "[M !!", "j"}, 5.0, {"key:escape", "key:j"}, "[M !!"},
      {{"\x1b[M ", "!!j"}, 5.0, {"key:j"}, "!!"},
      // An XTVERSION reply and an OSC colour reply, cut after their ESC,
      // inside, once more, or before their terminator.
      {{"\x1b", "P>|tmux 3.3a\x1b\\", "j"}, 0.3, {"key:escape", "key:j"}, "P>|tmux 3.3a\x1b\\"},
      {{"\x1b", "P>|tmux 3.3a\x1b\\"}, 5.0, {"key:escape"}, "P>|tmux 3.3a\x1b\\"},
      {{"\x1bP>|tm", "ux 3.3a\x1b\\", "j"}, 0.6, {"key:j"}, "ux 3.3a\x1b\\"},
      {{"\x1bP>|tm", "ux 3.3a\x1b\\"}, 5.0, {}, "ux 3.3a\x1b\\"},
      {{"\x1b", "P>|tm", "ux 3.3a\x1b\\"}, 5.0, {"key:escape"}, "P>|tmux 3.3a\x1b\\"},
      {{"\x1bP>|tmux 3.3a", "\x1b\\", "j"}, 5.0, {"key:j"}, "\x1b\\"},
      {{"\x1bP>|tmux 3.3a\x1b", "\\", "j"}, 5.0, {"key:j"}, "\\"},
      {{"\x1b", "]11;rgb:0000/0000/0000\x1b\\", "j"}, 0.3, {"key:escape", "key:j"}, "]11;rgb:0000/0000/0000\x1b\\"},
      {{"\x1b]11;rgb:00", "00/0000/0000\x1b\\"}, 5.0, {}, "00/0000/0000\x1b\\"},
      {{"\x1b]11;rgb:00", "00/0000/0000\x07"}, 0.6, {}, "00/0000/0000\x07"},
      // Long after the hold ran out, keys are typing again.
      {{"\x1b", "[2~"}, XTermParser::CUT_WINDOW + 1.0, {"key:escape", "key:[", "key:2", "key:~"}, ""},
  };
  for (const auto& c : cases) {
    SlowLink link;
    EXPECT_EQ(link.feed(c.pieces, c.pause), c.expected) << testing::PrintToString(c.pieces) << " pause " << c.pause;
    EXPECT_EQ(link.parser.take_dropped(), c.dropped) << testing::PrintToString(c.pieces);
  }
}

TEST(XTermParserTest, ALoneEscapeIsReleasedWhenItsHoldRunsOut) {
  FakeClock clock{0.0};
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b").empty());
  clock.t = 0.2;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_NEAR(p.next_release(), 0.05, 1e-9);
  clock.t = 0.25;
  EXPECT_EQ(describe(p.tick()), V{"key:escape"});
  EXPECT_EQ(p.next_release(), std::numeric_limits<double>::infinity());
  // More of a sequence waits longer.
  EXPECT_TRUE(p.feed("\x1b[1;").empty());
  clock.t += 0.45;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_TRUE(p.pending());
  EXPECT_EQ(describe(p.feed("5A")), V{"key:ctrl+up"});
}

// A paste whose end marker never comes does not keep every later key as
// pasted text: once no byte came for PASTE_TIMEOUT it is handed on as it
// stands, and typing is keys again.
TEST(XTermParserTest, APasteWithoutItsEndMarkerEndsWhenItsBytesStop) {
  FakeClock clock{0.0};
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b[200~abc").empty());
  EXPECT_NEAR(p.next_release(), XTermParser::PASTE_TIMEOUT, 1e-9);
  clock.t = 0.75;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_TRUE(p.feed("d\x1b[20").empty());  // more of it, and a cut end marker
  clock.t = 1.5;
  EXPECT_TRUE(p.tick().empty());  // its bytes came 0.75 s ago
  EXPECT_NEAR(p.next_release(), 0.25, 1e-9);
  clock.t = 0.75 + XTermParser::PASTE_TIMEOUT;
  EXPECT_EQ(describe(p.tick()), V{"paste:abcd\x1b[20"});
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(p.next_release(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(describe(p.feed("j")), V{"key:j"});
}

// tick(at) judges holds as of `at`: a caller that took the time before it
// last looked for input releases nothing that came after.
TEST(XTermParserTest, TickAtJudgesHoldsAsOfTheTimeGiven) {
  FakeClock clock{10.0};
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b").empty());
  clock.t = 11.0;  // the thread ran late; its look for input began at 10.2
  EXPECT_TRUE(p.tick(10.2).empty());
  EXPECT_EQ(describe(p.feed("[1;3B")), V{"key:alt+down"});
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_EQ(describe(p.tick(clock.t + XTermParser::ESCAPE_DELAY)), V{"key:escape"});
}

TEST(XTermParserTest, EmptyFeedFlushesWhatIsHeld) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_EQ(describe(p.feed("")), V{"key:escape"});
  EXPECT_TRUE(p.feed("\x1b[200~half a paste").empty());
  EXPECT_EQ(describe(p.feed("")), V{"paste:half a paste"});
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(describe(p.feed("q")), V{"key:q"});
}

TEST(XTermParserTest, BufferingIsBounded) {
  FakeClock clock;
  XTermParser p(false, clock.fn());
  // An endless CSI or OSC is dropped once it is too long; typing goes on.
  EXPECT_TRUE(p.feed("\x1b[" + std::string(10000, '1') + "m").empty());
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(describe(p.feed("i")), V{"key:i"});
  EXPECT_TRUE(p.feed("\x1b]" + std::string(10000, 'x')).empty());
  EXPECT_TRUE(p.feed(std::string(10000, 'y') + "\x1b\\").empty());
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(describe(p.feed("k")), V{"key:k"});
  EXPECT_TRUE(p.feed("\x1b]" + std::string(10000, 'x')).empty());
  clock.t += 1;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(describe(p.feed("l")), V{"key:l"});
  // ... also when the rest of it arrives later, and typing after a pause is
  // never eaten.
  EXPECT_TRUE(p.feed("\x1b[" + std::string(1000, '2')).empty());
  EXPECT_TRUE(p.feed(std::string(1000, '3') + "m").empty());
  EXPECT_EQ(describe(p.feed("j")), V{"key:j"});
  EXPECT_TRUE(p.feed("\x1b[" + std::string(1000, '2')).empty());
  clock.t += 1;
  EXPECT_TRUE(p.tick().empty());
  EXPECT_EQ(describe(p.feed("7")), V{"key:7"});

  // A huge paste comes in parts, cut on character boundaries, nothing lost.
  std::string big;
  while (big.size() < 3 * XTermParser::MAX_PASTE) big += "ab中";
  auto events = p.feed("\x1b[200~" + big);
  auto rest = p.feed("\x1b[201~");
  events.insert(events.end(), rest.begin(), rest.end());
  std::string joined;
  for (const auto& e : events) {
    const auto& paste = dynamic_cast<const Paste&>(*e);
    EXPECT_LE(paste.text.size(), XTermParser::MAX_PASTE);
    joined += paste.text;
  }
  EXPECT_GE(events.size(), 3u);
  EXPECT_EQ(joined, big);
}

TEST(XTermParserTest, LoopLastFlagsOnlyTheLastItem) {
  std::vector<int> items = {1, 2, 3};
  std::vector<std::pair<bool, int>> seen;
  for (auto [last, item] : loop_last(items)) seen.emplace_back(last, item);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{false, 1}, {false, 2}, {true, 3}}));
  std::vector<int> none;
  for ([[maybe_unused]] auto pair : loop_last(none)) ADD_FAILURE();
}

}  // namespace
}  // namespace termui
