#include "quorvel/core/updater/pep440.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel::core::updater::pep440 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_sep(char c) { return c == '.' || c == '-' || c == '_'; }
// White space around a version (as Python's str.isspace sees it), UTF-8.
constexpr std::string_view BLANKS[] = {
    " ",  "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", "\u0085", "\u00a0", "\u1680", "\u2000",
    "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
    "\u2029", "\u202f", "\u205f", "\u3000"};

std::string_view strip_blanks(std::string_view t) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view b : BLANKS) {
      if (t.starts_with(b)) t.remove_prefix(b.size()), again = true;
      if (t.ends_with(b)) t.remove_suffix(b.size()), again = true;
    }
  }
  return t;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits without leading zeros ("000" -> "0").
std::string strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Compares two numbers given as digit strings without leading zeros.
std::strong_ordering cmp_num(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// A cursor over the lower-cased text.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }
  // Consumes a run of digits; empty when there is none.
  std::string_view digits() {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return s.substr(start, i - start);
  }
  // Consumes the first of the words that the text continues with (callers
  // list longer words before their prefixes).
  template <std::size_t N>
  int word(const std::array<std::string_view, N>& words) {
    for (std::size_t k = 0; k < N; ++k)
      if (s.substr(i).starts_with(words[k])) {
        i += words[k].size();
        return static_cast<int>(k);
      }
    return -1;
  }
  // [sep] word [sep] [digits]: the labelled segments share this shape. On a
  // miss nothing is consumed. The number is "0" when it is left out.
  template <std::size_t N>
  std::optional<std::pair<int, std::string>> labelled(const std::array<std::string_view, N>& words) {
    std::size_t start = i;
    if (is_sep(peek())) ++i;
    int k = word(words);
    if (k < 0) {
      i = start;
      return std::nullopt;
    }
    // A separator after the word belongs to this segment even when no
    // number follows ("1.0a." is 1.0a0); the next segment may bring its own.
    if (is_sep(peek())) ++i;
    std::string_view n = digits();
    return std::pair{k, n.empty() ? std::string("0") : strip_zeros(n)};
  }
};

constexpr std::array<std::string_view, 8> PRE_WORDS = {"alpha", "a", "beta", "b", "preview", "pre", "rc", "c"};
constexpr std::array<Version::PreKind, 8> PRE_KINDS = {Version::PreKind::a,  Version::PreKind::a,
                                                       Version::PreKind::b,  Version::PreKind::b,
                                                       Version::PreKind::rc, Version::PreKind::rc,
                                                       Version::PreKind::rc, Version::PreKind::rc};
constexpr std::array<std::string_view, 3> POST_WORDS = {"post", "rev", "r"};
constexpr std::array<std::string_view, 1> DEV_WORDS = {"dev"};

// Orders local segments: numbers above words, numbers by value, words
// lexically; a longer label with an equal start is the greater.
std::strong_ordering cmp_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    bool an = std::all_of(a[k].begin(), a[k].end(), is_digit);
    bool bn = std::all_of(b[k].begin(), b[k].end(), is_digit);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = cmp_num(a[k], b[k]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::greater : std::strong_ordering::less;
    } else {
      int r = a[k].compare(b[k]);
      c = r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

// Where a segment sits against "absent": -1 below every value, +1 above.
struct Slot {
  int rank;            // -1 below, 0 a value, +1 above
  int kind = 0;        // pre-release kind when a value
  std::string number;  // the value
};

std::strong_ordering cmp_slot(const Slot& a, const Slot& b) {
  if (a.rank != b.rank) return a.rank <=> b.rank;
  if (a.rank != 0) return std::strong_ordering::equal;
  if (a.kind != b.kind) return a.kind <=> b.kind;
  return cmp_num(a.number, b.number);
}

}  // namespace

std::string_view to_string(Version::PreKind kind) noexcept {
  switch (kind) {
    case Version::PreKind::a:
      return "a";
    case Version::PreKind::b:
      return "b";
    case Version::PreKind::rc:
      return "rc";
  }
  return "";
}

bool Version::parse_into(std::string_view text, Version& out) {
  std::string low(strip_blanks(text));
  for (char& c : low) c = lower(c);
  Scanner sc{low};

  if (sc.peek() == 'v') ++sc.i;
  // Epoch ("N!") or the release's first number.
  std::string_view first = sc.digits();
  if (first.empty()) return false;
  if (sc.peek() == '!') {
    ++sc.i;
    out.epoch_ = strip_zeros(first);
    first = sc.digits();
    if (first.empty()) return false;
  }
  out.release_.push_back(strip_zeros(first));
  while (sc.peek() == '.' && is_digit(sc.peek(1))) {
    ++sc.i;
    out.release_.push_back(strip_zeros(sc.digits()));
  }

  if (auto pre = sc.labelled(PRE_WORDS)) out.pre_ = Pre{PRE_KINDS[static_cast<std::size_t>(pre->first)], pre->second};

  // "-N" is a post release without its word.
  if (sc.peek() == '-' && is_digit(sc.peek(1))) {
    ++sc.i;
    out.post_ = strip_zeros(sc.digits());
  } else if (auto post = sc.labelled(POST_WORDS)) {
    out.post_ = post->second;
  }

  if (auto dev = sc.labelled(DEV_WORDS)) out.dev_ = dev->second;

  if (sc.peek() == '+') {
    ++sc.i;
    for (;;) {
      std::size_t start = sc.i;
      while (is_alnum_lower(sc.peek())) ++sc.i;
      if (sc.i == start) return false;
      std::string_view seg = std::string_view(low).substr(start, sc.i - start);
      bool numeric = std::all_of(seg.begin(), seg.end(), is_digit);
      out.local_.push_back(numeric ? strip_zeros(seg) : std::string(seg));
      if (is_sep(sc.peek()) && is_alnum_lower(sc.peek(1))) {
        ++sc.i;
        continue;
      }
      break;
    }
  }
  return sc.at_end();
}

Version::Version(std::string_view text) {
  if (!parse_into(text, *this)) throw InvalidVersion("Invalid version: '" + std::string(text) + "'");
}

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  if (!parse_into(text, v)) return std::nullopt;
  return v;
}

std::string Version::base_version() const {
  std::string out;
  if (epoch_ != "0") out += epoch_ + "!";
  for (std::size_t k = 0; k < release_.size(); ++k) {
    if (k) out += '.';
    out += release_[k];
  }
  return out;
}

std::string Version::public_version() const {
  std::string out = base_version();
  if (pre_) out += std::string(to_string(pre_->kind)) + pre_->number;
  if (post_) out += ".post" + *post_;
  if (dev_) out += ".dev" + *dev_;
  return out;
}

std::string Version::str() const {
  std::string out = public_version();
  for (std::size_t k = 0; k < local_.size(); ++k) out += (k ? "." : "+") + local_[k];
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = cmp_num(epoch_, other.epoch_); c != 0) return c;

  // Release numbers, trailing zeros ignored.
  auto trimmed = [](const std::vector<std::string>& r) {
    std::size_t n = r.size();
    while (n > 0 && r[n - 1] == "0") --n;
    return n;
  };
  std::size_t na = trimmed(release_), nb = trimmed(other.release_);
  for (std::size_t k = 0; k < std::min(na, nb); ++k)
    if (auto c = cmp_num(release_[k], other.release_[k]); c != 0) return c;
  if (na != nb) return na <=> nb;

  // A bare dev release sorts below every pre-release of its release; a
  // version without pre-release above them all.
  auto pre_slot = [](const Version& v) {
    if (v.pre_) return Slot{0, static_cast<int>(v.pre_->kind), v.pre_->number};
    if (!v.post_ && v.dev_) return Slot{-1};
    return Slot{+1};
  };
  if (auto c = cmp_slot(pre_slot(*this), pre_slot(other)); c != 0) return c;

  auto post_slot = [](const Version& v) { return v.post_ ? Slot{0, 0, *v.post_} : Slot{-1}; };
  if (auto c = cmp_slot(post_slot(*this), post_slot(other)); c != 0) return c;

  auto dev_slot = [](const Version& v) { return v.dev_ ? Slot{0, 0, *v.dev_} : Slot{+1}; };
  if (auto c = cmp_slot(dev_slot(*this), dev_slot(other)); c != 0) return c;

  // No label sorts below any label.
  if (local_.empty() || other.local_.empty()) return !local_.empty() <=> !other.local_.empty();
  return cmp_local(local_, other.local_);
}

}  // namespace quorvel::core::updater::pep440
