// Byte recognisers of the Interactive Mode input path: table tests of the
// edge cases, and a differential test against PCRE2 running the patterns.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <random>

#include "quorvel/tui/keyfunnel_bytes.hpp"
#include "support/keyfunnel_notation.hpp"

namespace kf = quorvel::tui::keyfunnel;
using kf::detail::NO_MATCH;
using keyfunnel_test::B;
using keyfunnel_test::show;

namespace {

// In B notation, ~ becomes ESC and %hh a hex byte. The Cb bits read as follows: the low two bits
// give the button, 4 is shift, 8 meta, 16 ctrl, 32 motion and 64 wheel. For example, 35 = 32+3 is
// motion with button 3 ("none"), so M gives drag. 20 = 16+4 gives ctrl and shift on left. -1 has
// every bit set, which gives drag of wheel_down with all three modifiers.
TEST(KeyfunnelMouse, DecodeTable) {
  struct Case {
    const char* in;
    const char* action;
    const char* button;
    std::int64_t x, y, cb;
    bool shift, meta, ctrl;
  } cases[] = {
      {"~[<35;10;5M", "drag", "none", 10, 5, 35, false, false, false},
      {"~[<64;10;5M", "wheel", "wheel_up", 10, 5, 64, false, false, false},
      {"~[<65;10;5M", "wheel", "wheel_down", 10, 5, 65, false, false, false},
      {"~[<66;10;5M", "wheel", "wheel_down", 10, 5, 66, false, false, false},
      {"~[<0;10;5m", "release", "left", 10, 5, 0, false, false, false},
      {"~[<32;10;5m", "move", "left", 10, 5, 32, false, false, false},
      {"~[<20;1;1M", "press", "left", 1, 1, 20, true, false, true},
      {"~[<0;-3;12M", "press", "left", -3, 12, 0, false, false, false},
      {"~[<-1;1;1M", "drag", "wheel_down", 1, 1, -1, true, true, true},
      {"~[<10;1;2M", "press", "right", 1, 2, 10, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = kf::_decode_mouse_events(B(c.in));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].sgr);
    EXPECT_EQ(r[0].action, c.action);
    EXPECT_EQ(r[0].button, c.button);
    EXPECT_EQ(r[0].x, c.x);
    EXPECT_EQ(r[0].y, c.y);
    EXPECT_EQ(r[0].cb, c.cb);
    EXPECT_EQ(r[0].shift, c.shift);
    EXPECT_EQ(r[0].meta, c.meta);
    EXPECT_EQ(r[0].ctrl, c.ctrl);
  }
  EXPECT_TRUE(kf::_decode_mouse_events("").empty());
  // X10 with a high byte; an SGR report after it still comes first.
  const auto mixed = kf::_decode_mouse_events(B("~[M !%ff~[<0;1;2M"));
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_TRUE(mixed[0].sgr);
  EXPECT_FALSE(mixed[1].sgr);
  EXPECT_EQ(mixed[1].action, "x10");
  EXPECT_EQ(mixed[1].cb, 0);
  EXPECT_EQ(mixed[1].x, 1);
  EXPECT_EQ(mixed[1].y, 223);
  // A Cb past 64 bits skips that report only; a short X10 tail is no report.
  const auto big = kf::_decode_mouse_events(B("~[<99999999999999999999;1;1M~[<0;7;8m~[M!"));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].x, 7);
}

// --- differential test against PCRE2 ------------------------------------------

class Pcre {
 public:
  // Setting the newline convention to LF fixes which byte "." refuses to match and where "$" may
  // match, both of which the X10, DCS and prefix patterns rely on.
  explicit Pcre(const char* pattern) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off, cc);
    pcre2_compile_context_free(cc);
    if (!code_) throw std::runtime_error(std::string("bad pattern: ") + pattern);
    // The match data is sized from the pattern's capture count, so group can read every group in
    // the pattern.
    md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;

  // (start, end) of the match found from `from`, anchored there or not.
  std::pair<std::size_t, std::size_t> find(std::string_view s, std::size_t from, bool anchored) const {
    // With PCRE2_ANCHORED the match must begin exactly at from; without it PCRE2 searches forward
    // from there. Any negative code, whether no match or an error, becomes NO_MATCH.
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                               anchored ? PCRE2_ANCHORED : 0, md_, nullptr);
    if (rc < 0) return {NO_MATCH, NO_MATCH};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    return {ov[0], ov[1]};
  }
  // This returns the end offset of a match starting at pos, or NO_MATCH, which is the same
  // convention the kf::detail matchers use.
  std::size_t match_at(std::string_view s, std::size_t pos) const { return find(s, pos, true).second; }
  // This reads the ovector that the most recent find left in the shared match data, so it is only
  // meaningful right after a successful find on the same s.
  std::string group(std::string_view s, int g) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    return std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

const Pcre SGR_MOUSE_RE(R"(\x1b\[\<-?\d+;-?\d+;-?\d+[Mm])");
const Pcre SGR_MOUSE_PARTS_RE(R"(\x1b\[\<(-?\d+);(-?\d+);(-?\d+)([Mm]))");
const Pcre X10_MOUSE_RE(R"(\x1b\[M...)");
const Pcre CSI_U_RE(R"(\x1b\[\d+(?:;\d+)*u)");
// The lookahead rejects "48;" and "48t" right after ESC [, which leaves those to
// IN_BAND_RESIZE_RE. For example, ESC [8;24;80t matches here and ESC [48;1;2t does not.
const Pcre XTWINOPS_RE(R"(\x1b\[(?!48[;t])\d+(?:;\d+)*t)");
const Pcre TERM_RESPONSE_RE(
    R"(\x1bP[^\x1b\x9c]*(?:\x1b\\|\x9c)|\x1b\[[IO]|\x1b\[\?\d+(?:;\d+)*c|\x1b\[>\d+(?:;\d+)*c|\x1b\[\?\d+(?:;\d+)*\$y|\x1b\[\d+;\d+R|\x1b\[\?\d+u)");
const Pcre IN_BAND_RESIZE_RE(R"(\x1b\[48(?:;[\d:]+)*t)");
// The first parameter must be 97 to 122 with modifier 5. A leading zero such as 099 fails because
// the first alternative needs a leading 9.
const Pcre CSI_U_CTRL_LETTER_RE(R"(\x1b\[(9[7-9]|1[01]\d|12[0-2]);5u)");
// The modifier must be 9 to 16 or 25 to 32, and it must be the second and last parameter. So 99;9
// and 99;10 match while 99;41 does not.
const Pcre CSI_U_SUPER_RE(R"(\x1b\[\d+;(9|1[0-6]|2[5-9]|3[0-2])u)");
// This matches ESC P with no ESC or 0x9C anywhere up to the end of the buffer, that is, a DCS
// whose terminator has not arrived.
const Pcre DCS_INCOMPLETE_RE(R"(\x1bP[^\x1b\x9c]*$)");
// The last alternative makes both "[" and "<" optional, so it matches ESC alone anywhere. Callers
// treat a tail as a prefix only when the match reaches the buffer's end.
const Pcre MOUSE_PREFIX_RE(R"(\x1b\[\<[\d;\-]*$|\x1b\[M.{0,2}$|\x1b\[?\<?|\x1b$)");

// Chunks built from the bytes and fragments these patterns care about.
class ChunkGen {
 public:
  explicit ChunkGen(std::uint32_t seed) : rng_(seed) {}
  // Repeated tokens such as ESC and ";" are picked more often. A chunk has 0 to 12 pieces, and
  // each piece is a generated sequence one time in three.
  std::string next() {
    static const char* const tokens[] = {
        "\x1b", "\x1b", "\x1b", "[", "[", "<", "?", ">", "-", ";", ";", ";", ":", "u", "u", "M", "m", "t",
        "R", "c", "n", "y", "$", "P", "\\", "\x9c", "\n", "I", "O", "A", "B", "48", "4", "8", "9", "1",
        "2", "3", "5", "0", "7", "6", "99", "93", "12", "10", "\r", "\x1d", "\x1c", "\x10", "a", " ", "!",
        "\xff", "\x1b[", "\x1b[<", "\x1b[?", "\x1b[>", "\x1bP", "\x1b\\", "\x1b[M", ";5u", ";9u", "\x1b[48;",
    };
    constexpr std::size_t n = sizeof tokens / sizeof tokens[0];
    std::uniform_int_distribution<int> len(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::string out;
    const int count = len(rng_);
    for (int i = 0; i < count; ++i) out += coin(3) ? sequence() : tokens[pick(rng_)];
    return out;
  }

 private:
  // This is true with probability 1/one_in.
  bool coin(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(rng_) == 0; }
  char one_of(std::string_view set) {
    return set[std::uniform_int_distribution<std::size_t>(0, set.size() - 1)(rng_)];
  }
  // A near-miss or complete escape sequence: ESC [ prefix params final.
  std::string sequence() {
    // The parameter pool includes empty, zero-padded (099), negative (-3) and colon-joined (4:1)
    // forms so that near-misses get exercised.
    static const char* const numbers[] = {"", "0", "1", "2", "5", "9", "10", "13", "16", "25", "32", "33",
                                          "48", "48", "97", "99", "112", "122", "123", "099", "-3", "4:1"};
    constexpr std::size_t nn = sizeof numbers / sizeof numbers[0];
    auto number = [&] { return numbers[std::uniform_int_distribution<std::size_t>(0, nn - 1)(rng_)]; };
    // Shapes 0 and 3 both fall through to the generic CSI/DCS form, so that form is drawn half the
    // time.
    const int shape = std::uniform_int_distribution<int>(0, 3)(rng_);
    if (shape == 1) {  // SGR mouse shape
      std::string out = std::string("\x1b[<") + number() + ";" + number() + ";" + number();
      // One time in six the final byte is left off, which leaves an unfinished report.
      if (!coin(6)) out += one_of("MmMmu");
      return out;
    }
    if (shape == 2) {  // kitty key report shape
      std::string out = std::string("\x1b[") + number() + ";" + one_of("5559612") + (coin(3) ? "" : "u");
      // The insertion goes before the last character. From ESC [99;5u this gives ESC [99;50u or
      // ESC [99;5;5u, both near-misses for the Ctrl-letter and super patterns.
      if (coin(4)) out.insert(out.size() - 1, coin(2) ? "0" : ";5");
      return out;
    }
    std::string out = coin(8) ? "\x1bP" : "\x1b[";
    if (coin(2)) out += one_of("<<?>M");
    const int params = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int i = 0; i < params; ++i) {
      if (i) out += one_of(";;;:");
      out += number();
    }
    if (!coin(6)) out += one_of("uuuMmtttRcyIOAB$\\\x9c\n");
    // One time in five a stray trailing byte is added after the final.
    if (coin(5)) out += one_of("uy\\");
    return out;
  }

  std::mt19937 rng_;
};

// The same chunk count is used by all three differential tests.
constexpr int kChunks = 60000;

TEST(KeyfunnelDifferential, AnchoredMatchesAgreeWithPcre) {
  // Both SGR patterns go with one matcher because capture groups do not change where a match ends.
  // The last two entries pair each pattern with the kf::detail matcher of the same name.
  const std::pair<const Pcre*, kf::detail::Matcher> pairs[] = {
      {&SGR_MOUSE_RE, kf::detail::match_sgr_mouse},
      {&SGR_MOUSE_PARTS_RE, kf::detail::match_sgr_mouse},
      {&X10_MOUSE_RE, kf::detail::match_x10_mouse},
      {&CSI_U_RE, kf::detail::match_csi_u},
      {&XTWINOPS_RE, kf::detail::match_xtwinops},
      {&TERM_RESPONSE_RE, kf::detail::match_term_response},
      {&IN_BAND_RESIZE_RE, kf::detail::match_in_band_resize},
      {&CSI_U_CTRL_LETTER_RE, kf::detail::match_csi_u_ctrl_letter},
      {&CSI_U_SUPER_RE, kf::detail::match_csi_u_super},
      {&DCS_INCOMPLETE_RE, kf::detail::DCS_INCOMPLETE_RE},
      {&MOUSE_PREFIX_RE, kf::detail::MOUSE_PREFIX_RE},
  };
  // A fixed seed makes every run see the same chunks, so a failure reproduces.
  ChunkGen gen(20261214);
  std::vector<std::size_t> matched(std::size(pairs));
  for (int i = 0; i < kChunks; ++i) {
    const std::string s = gen.next();
    for (std::size_t k = 0; k < std::size(pairs); ++k) {
      // Every pattern begins with ESC, so at pos == s.size() both sides must report NO_MATCH
      // without reading past the buffer.
      for (std::size_t pos = 0; pos <= s.size(); ++pos) {
        const std::size_t want = pairs[k].first->match_at(s, pos);
        const std::size_t got = pairs[k].second(s, pos);
        // These counts back the coverage check after the loop, so the agreement is not only about
        // misses.
        if (want != NO_MATCH) ++matched[k];
        ASSERT_EQ(got, want) << "pattern #" << k << " at " << pos << " in " << show(s);
      }
    }
  }
  // The generator does reach every pattern's matches often.
  for (std::size_t k = 0; k < matched.size(); ++k) EXPECT_GT(matched[k], 150u) << "pattern #" << k;
}

std::vector<kf::MouseRecord> oracle_decode_mouse(std::string_view buf) {
  std::vector<kf::MouseRecord> out;
  std::size_t pos = 0;
  for (;;) {
    // Each search resumes at the previous match's end, so SGR reports are taken left to right and
    // never overlap.
    auto [b, e] = SGR_MOUSE_PARTS_RE.find(buf, pos, false);
    if (b == NO_MATCH) break;
    pos = e;
    const std::string g1 = SGR_MOUSE_PARTS_RE.group(buf, 1), g2 = SGR_MOUSE_PARTS_RE.group(buf, 2),
                      g3 = SGR_MOUSE_PARTS_RE.group(buf, 3), g4 = SGR_MOUSE_PARTS_RE.group(buf, 4);
    kf::MouseRecord m;
    try {
      std::size_t used = 0;
      m.cb = std::stoll(g1, &used);
      m.x = std::stoll(g2);
      m.y = std::stoll(g3);
    } catch (const std::out_of_range&) {
      // pos has already moved past the report, so an out-of-range number drops that report only
      // and the scan goes on.
      continue;
    }
    const std::int64_t low = m.cb & 3;
    const bool wheel = m.cb & 64, motion = m.cb & 32;
    // A wheel report is wheel_up only when the low bits are 0. Otherwise the low bits index left,
    // middle, right, none.
    m.button = wheel ? (low == 0 ? "wheel_up" : "wheel_down")
                     : std::vector<std::string>{"left", "middle", "right", "none"}[low];
    m.action = g4 == "M" ? (motion ? "drag" : wheel ? "wheel" : "press") : (motion ? "move" : "release");
    m.shift = m.cb & 4;
    m.meta = m.cb & 8;
    m.ctrl = m.cb & 16;
    out.push_back(m);
  }
  // A report needs three bytes after "ESC [M". The next search starts six bytes on, so a report's
  // payload never starts another report. All X10 records come after all SGR ones.
  for (std::size_t p = buf.find("\x1b[M"); p != std::string_view::npos && buf.size() - (p + 3) >= 3;
       p = buf.find("\x1b[M", p + 6)) {
    kf::MouseRecord m;
    m.sgr = false;
    m.action = "x10";
    // Reading through unsigned char keeps high bytes positive, so 0xff gives 255 - 32 = 223.
    m.cb = static_cast<unsigned char>(buf[p + 3]) - 32;
    m.x = static_cast<unsigned char>(buf[p + 4]) - 32;
    m.y = static_cast<unsigned char>(buf[p + 5]) - 32;
    out.push_back(m);
  }
  return out;
}

TEST(KeyfunnelDifferential, MouseDecodeAgreesWithPcre) {
  ChunkGen gen(7);
  for (int i = 0; i < kChunks; ++i) {
    const std::string s = gen.next();
    SCOPED_TRACE(show(s));
    ASSERT_TRUE(kf::_decode_mouse_events(s) == oracle_decode_mouse(s));
  }
}

// The key operations as whole-buffer regular-expression steps, with PCRE2
// running the patterns verbatim.
std::string oracle_remove_all(const Pcre& re, std::string_view s) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto [b, e] = re.find(s, i, false);
    if (b == NO_MATCH) break;
    out.append(s.substr(i, b - i));
    i = e;
  }
  return out.append(s.substr(i));
}

kf::RepliesStripped oracle_strip(std::string_view data, std::string_view dcs) {
  // The held DCS goes in front of the new data, then terminal replies are removed, then
  // super-modified keys. A DCS still open at the end becomes the new held part. For example, held
  // "~P>|xterm" plus "(1)~\cd" completes the reply and leaves "cd".
  const std::string left = oracle_remove_all(CSI_U_SUPER_RE, oracle_remove_all(TERM_RESPONSE_RE, std::string(dcs) + std::string(data)));
  const auto [b, e] = DCS_INCOMPLETE_RE.find(left, 0, false);
  if (b == NO_MATCH) return {left, {}};
  return {left.substr(0, b), left.substr(b)};
}

// At each position the steps are: a whole SGR or X10 report goes to mouse; else ESC as the final
// byte, or ESC whose whole rest is a mouse prefix, ends the scan as pending; else one byte goes to
// the PTY. "~[<1;2Mx" has only two numbers and is no prefix, so it all goes to the PTY.
kf::MouseSplit oracle_split_mouse(std::string_view data, std::string_view pending) {
  const std::string buf = std::string(pending) + std::string(data);
  kf::MouseSplit out;
  for (std::size_t pos = 0; pos < buf.size();) {
    std::size_t e = SGR_MOUSE_RE.match_at(buf, pos);
    if (e == NO_MATCH) e = X10_MOUSE_RE.match_at(buf, pos);
    if (e != NO_MATCH) {
      out.mouse_bytes += buf.substr(pos, e - pos);
      pos = e;
    } else if (buf[pos] == '\x1b' && pos + 1 == buf.size()) {
      out.new_pending = buf.substr(pos);
      return out;
    } else if (buf[pos] == '\x1b' && MOUSE_PREFIX_RE.match_at(buf.substr(pos), 0) == buf.size() - pos) {
      out.new_pending = buf.substr(pos);
      return out;
    } else {
      out.pty_bytes += buf[pos++];
    }
  }
  return out;
}

kf::CsiUSplit oracle_split_csi_u(std::string_view s) {
  kf::CsiUSplit out;
  std::size_t i = 0;
  for (;;) {
    const auto [b, e] = CSI_U_RE.find(s, i, false);
    if (b == NO_MATCH) break;
    out.remaining_bytes.append(s.substr(i, b - i));
    // Each report is kept in order, and the bytes between reports are joined into remaining_bytes.
    out.csi_u_sequences.emplace_back(s.substr(b, e - b));
    i = e;
  }
  out.remaining_bytes.append(s.substr(i));
  return out;
}

std::string oracle_ctrl_letters(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto [b, e] = CSI_U_CTRL_LETTER_RE.find(s, i, false);
    if (b == NO_MATCH) break;
    out.append(s.substr(i, b - i));
    // Subtracting 96 maps 97 to 1 and 122 to 26. For example, ESC [99;5u becomes byte 3.
    out.push_back(static_cast<char>(std::stoi(CSI_U_CTRL_LETTER_RE.group(s, 1)) - 96));
    i = e;
  }
  return out.append(s.substr(i));
}

// The second chunk acts as the held DCS for the strip and as the pending tail for the mouse split.
// It has its own seed.
TEST(KeyfunnelDifferential, KeyOperationsAgreeWithPcre) {
  ChunkGen gen(20261218);
  for (int i = 0; i < kChunks; ++i) {
    const std::string s = gen.next();
    const std::string t = gen.next();
    SCOPED_TRACE(show(s) + " | " + show(t));
    ASSERT_EQ(kf::_strip_term_replies(s, t), oracle_strip(s, t));
    ASSERT_EQ(kf::_split_mouse_bytes(s, t), oracle_split_mouse(s, t));
    ASSERT_EQ(kf::_split_csi_u(s), oracle_split_csi_u(s));
    ASSERT_EQ(kf::_decode_ctrl_csi_u_to_legacy(s), oracle_ctrl_letters(s));
  }
}

// The operations' edge cases, in the notation of keyfunnel_notation.hpp.
TEST(KeyfunnelKeys, ExtractionTable) {
  struct Case {
    const char* data;
    const char* before;
    const char* after;
    bool found;
  };
  // The first hotkey in either form, raw or kitty, splits the data. For example, "x%1dy~[93;5uz"
  // gives before "x" and after "y~[93;5uz". The kitty form with extra parameters or a colon is not
  // found.
  const Case bracket[] = {
      {"", "", "", false},
      {"abc", "abc", "", false},
      {"%1dab", "", "ab", true},
      {"ab~[93;5u", "ab", "", true},
      {"~[93;5u", "", "", true},
      {"x%1dy~[93;5uz", "x", "y~[93;5uz", true},
      {"x~[93;5uy%1dz", "x", "y%1dz", true},
      {"~[93;5;93u", "~[93;5;93u", "", false},
      {"~[93;5:1u", "~[93;5:1u", "", false},
      {"~[<0;1%1d", "~[<0;1", "", true},  // found inside anything: no parsing
  };
  for (const Case& c : bracket) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(kf::_extract_ctrl_bracket(B(c.data)), (kf::Extracted{B(c.before), B(c.after), c.found}));
  }
  EXPECT_EQ(kf::_extract_ctrl_backslash(B("a%1cb~[92;5u")), (kf::Extracted{"a", B("b~[92;5u"), true}));
  EXPECT_EQ(kf::_extract_ctrl_p(B("x%10y%10z")), (kf::Extracted{"x", B("y%10z"), true}));
  EXPECT_EQ(kf::_extract_ctrl_p(B("~[112;5u")), (kf::Extracted{"", "", true}));
  EXPECT_EQ(kf::_extract_ctrl_p(""), (kf::Extracted{"", "", false}));
  // Modifiers 6 and 10 on 99 count as copy keys while 5 does not. Only the first key found is
  // returned, and the rest is left in after.
  EXPECT_EQ(kf::_extract_copy_keys(B("x~[99;6uy~[99;9uz")), (kf::ExtractedKey{"x", B("y~[99;9uz"), B("~[99;6u")}));
  EXPECT_EQ(kf::_extract_copy_keys(B("~[99;10u")), (kf::ExtractedKey{"", "", B("~[99;10u")}));
  EXPECT_EQ(kf::_extract_copy_keys(B("~[99;5u")), (kf::ExtractedKey{B("~[99;5u"), "", ""}));
  EXPECT_EQ(kf::_extract_copy_keys(""), (kf::ExtractedKey{}));
  // Down gives 1 and Up gives -1. Modifier 5 is no Alt arrow, which returns 0 with the input left
  // unchanged.
  EXPECT_EQ(kf::_extract_alt_arrow(B("x~[1;3By~[1;3Az")), (kf::ExtractedArrow{"x", B("y~[1;3Az"), 1}));
  EXPECT_EQ(kf::_extract_alt_arrow(B("~[1;3A")), (kf::ExtractedArrow{"", "", -1}));
  EXPECT_EQ(kf::_extract_alt_arrow(B("~[1;5A")), (kf::ExtractedArrow{B("~[1;5A"), "", 0}));
}

TEST(KeyfunnelKeys, RewriteTable) {
  EXPECT_EQ(kf::_map_alt_enter(""), (kf::AltEnterMapped{"", 0}));
  // Every ESC CR pair becomes one kitty Shift-Enter and the count says how many. In "~~%0d" only
  // the second ESC pairs with CR, and a lone ESC or CR stays unchanged.
  EXPECT_EQ(kf::_map_alt_enter(B("~%0d~%0d")), (kf::AltEnterMapped{B("~[13;2u~[13;2u"), 2}));
  EXPECT_EQ(kf::_map_alt_enter(B("~~%0d")), (kf::AltEnterMapped{B("~~[13;2u"), 1}));
  EXPECT_EQ(kf::_map_alt_enter(B("~")), (kf::AltEnterMapped{B("~"), 0}));
  EXPECT_EQ(kf::_map_alt_enter(B("%0d")), (kf::AltEnterMapped{B("%0d"), 0}));
  // 105, 109 and 104 give 9, 13 and 8. The last row stays unchanged: 96 and 123 are outside the
  // letter range, 92 and 93 are not letters, and the rest have a zero-pad, a wrong modifier, an
  // extra parameter or a colon.
  const std::pair<const char*, const char*> ctrl[] = {
      {"", ""},
      {"x~[99;5uy", "x%03y"},
      {"~[97;5u~[122;5u", "%01%1a"},
      {"~[105;5u~[109;5u~[104;5u", "%09%0d%08"},
      {"~[112;5u", "%10"},
      {"~[96;5u~[123;5u~[93;5u~[92;5u~[099;5u~[99;6u~[99;5;99u~[99;5:1u",
       "~[96;5u~[123;5u~[93;5u~[92;5u~[099;5u~[99;6u~[99;5;99u~[99;5:1u"},
  };
  // Both sides go through show so that a failure prints readable escapes rather than raw control
  // bytes.
  for (const auto& [in, want] : ctrl) EXPECT_EQ(show(kf::_decode_ctrl_csi_u_to_legacy(B(in))), show(B(want))) << in;
  EXPECT_EQ(kf::_split_csi_u(""), (kf::CsiUSplit{}));
  EXPECT_EQ(kf::_split_csi_u(B("x~[13;2uy~[97;5uz")),
            (kf::CsiUSplit{"xyz", {B("~[13;2u"), B("~[97;5u")}}));
  // CSI_U_RE allows any number of ";"-joined parameters, so a three-parameter report is still
  // split out.
  EXPECT_EQ(kf::_split_csi_u(B("~[93;5;93u")), (kf::CsiUSplit{"", {B("~[93;5;93u")}}));
  // Each kept input fails CSI_U_RE: it has a non-u final, a "?" prefix, no digits, a colon, or no
  // final at all.
  for (const char* kept : {"~[1;3A", "~[?1u", "~[u", "~[97:65;2u", "~[93;5:1u", "~[13;"})
    EXPECT_EQ(kf::_split_csi_u(B(kept)), (kf::CsiUSplit{B(kept), {}})) << kept;
}

TEST(KeyfunnelReplies, StripAndMouseSplitTable) {
  struct Strip {
    const char* data;
    const char* held;
    const char* clean;
    const char* new_held;
  } strips[] = {
      {"", "", "", ""},
      {"ab~[Icd", "", "abcd", ""},
      {"ab~P>|xterm", "", "ab", "~P>|xterm"},
      {"(1)~\\cd", "~P>|xterm", "cd", ""},
      {"(1)%9ccd", "~P>|xterm", "cd", ""},
      {"~Pa~[A", "", "~Pa~[A", ""},
      {"~P", "", "", "~P"},
      {"x~[99;9u~[99;10uy", "", "xy", ""},
      {"~[99;5u~[99;41u~[99;9;99u~[99;9:1u", "", "~[99;5u~[99;41u~[99;9;99u~[99;9:1u", ""},
      {"~[1;5R~[12;40R~[?62;22c~[>1;95;0c~[?2004;1$y~[?1u", "", "", ""},
  };
  for (const Strip& c : strips) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(kf::_strip_term_replies(B(c.data), B(c.held)), (kf::RepliesStripped{B(c.clean), B(c.new_held)}));
  }
  struct Split {
    const char* data;
    const char* pending;
    const char* pty;
    const char* mouse;
    const char* new_pending;
  } splits[] = {
      {"", "", "", "", ""},
      {"ab~[<0;12", "", "ab", "", "~[<0;12"},
      {";5M", "~[<0;12", "", "~[<0;12;5M", ""},
      {"x~", "", "x", "", "~"},
      {"x~[", "", "x", "", "~["},
      {"x~<", "", "x", "", "~<"},
      {"x~[A", "", "x~[A", "", ""},
      {"~[<0;1;2M", "", "", "~[<0;1;2M", ""},
      {"~[<0;-3;12M", "", "", "~[<0;-3;12M", ""},
      {"~[<1;2Mx", "", "~[<1;2Mx", "", ""},
      {"~[M !", "", "", "", "~[M !"},
      {"~[M !!y", "", "y", "~[M !!", ""},
      {"~[13;", "", "~[13;", "", ""},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(kf::_split_mouse_bytes(B(c.data), B(c.pending)),
              (kf::MouseSplit{B(c.pty), B(c.mouse), B(c.new_pending)}));
  }
}

TEST(KeyfunnelLog, KeysShownTextCounted) {
  struct Case {
    const char* in;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"hunter2", "<7>"},
      {"ab%0dcd", "<2>\\r<2>"},
      {"%c3%a9t%e9", "<4>"},
      {"~[1;3Axyz", "\\x1b[1;3A<3>"},
      {"~[200%7epass~[201%7e", "\\x1b[200~<4>\\x1b[201~"},
      {"~OPa", "\\x1bOP<1>"},
      {"~x", "\\x1b<1>"},
      {"~[<0;12;5M~[M !%ff", "\\x1b[<0;12;5M\\x1b[M !\\xff"},
      {"%03%7f%1d%09", "\\x03\\x7f\\x1d\\t"},
      {"~[12", "\\x1b[12"},
      {"~P>|xterm", "\\x1b<8>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kf::redact_keys(B(c.in)), c.shown);
  }
}

TEST(KeyfunnelRoute, SequencesThatMoreBytesCouldComplete) {
  struct Case {
    const char* in;
    bool unfinished;
  } cases[] = {
      {"~", true},         {"~[", true},          {"~[1;3", true},     {"~[<0;12", true},   {"~[?62;", true},
      {"~[M", true},       {"~[M !", true},       {"~[M !!", false},   {"~[M%0a", false},   {"~[1;3A", false},
      {"~[200", true},     {"~P>|x", true},       {"~P>|x~", true},    {"~P>|x~\\", false}, {"~P%9c", false},
      {"~O", false},       {"~x", false},         {"~~", false},       {"~[1%1d", false},   {"a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kf::detail::unfinished_sequence(B(c.in)), c.unfinished);
  }
}

}  // namespace
