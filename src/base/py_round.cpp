#include "base/py_round.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

namespace {

// Past these the result is x itself (too many digits to matter) or a signed
// zero (rounding away every digit), as Python decides.
constexpr int kNdigitsMax = 323;
constexpr int kNdigitsMin = -308;

double parse_back(const char* first, const char* last) {
  double out = 0.0;
  auto res = std::from_chars(first, last, out);
  if (res.ec == std::errc::result_out_of_range) {
    // Only reachable when rounding up past the largest finite double.
    return (*first == '-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return out;
}

// Rounds to a multiple of 10^-ndigits (ndigits < 0) on the exact decimal
// expansion of x, half-even on exact ties.
double round_left_of_point(double x, int ndigits) {
  // 1074 fractional digits are enough for the exact value of every double.
  std::string buf(1100 + 330, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, 1074);
  std::string_view s(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  std::size_t point = s.find('.');
  std::string_view ipart = s.substr(0, point);
  std::string_view fpart = point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);

  std::size_t drop = static_cast<std::size_t>(-ndigits);
  std::string kept;
  std::string_view dropped;
  if (drop >= ipart.size()) {
    // Every integer digit goes: the result is 0 or 10^drop. Compare |x| with
    // half of 10^drop; an exact tie goes to 0, the even multiple.
    std::string padded(drop - ipart.size(), '0');
    padded.append(ipart);
    bool up = false;
    if (padded.front() > '5') {
      up = true;
    } else if (padded.front() == '5') {
      up = padded.find_first_not_of('0', 1) != std::string::npos ||
           fpart.find_first_not_of('0') != std::string_view::npos;
    }
    kept.assign(1, up ? '1' : '0');
  } else {
    kept.assign(ipart.substr(0, ipart.size() - drop));
    dropped = ipart.substr(ipart.size() - drop);
    bool up = false;
    if (dropped.front() > '5') up = true;
    else if (dropped.front() == '5') {
      bool rest_zero = dropped.find_first_not_of('0', 1) == std::string_view::npos &&
                       fpart.find_first_not_of('0') == std::string_view::npos;
      up = rest_zero ? ((kept.back() - '0') % 2 == 1) : true;
    }
    if (up) {
      std::size_t i = kept.size();
      while (i > 0) {
        --i;
        if (kept[i] == '9') {
          kept[i] = '0';
        } else {
          ++kept[i];
          break;
        }
        if (i == 0) kept.insert(kept.begin(), '1');
      }
    }
  }
  std::string out;
  if (neg) out.push_back('-');
  out += kept;
  out.append(drop, '0');
  return parse_back(out.data(), out.data() + out.size());
}

}  // namespace

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kNdigitsMax) return x;
  if (ndigits < kNdigitsMin) return 0.0 * x;
  if (ndigits < 0) return round_left_of_point(x, ndigits);
  // Correctly rounded fixed notation (exact binary value, ties to even), then
  // read back: the double nearest to that decimal.
  char buf[320 + kNdigitsMax + 8];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  return parse_back(buf, res.ptr);
}

std::string py_float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

  // Shortest round-trip digits with their exponent: "-1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = s.substr(epos + 1);
  bool eneg = es.front() == '-';
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  if (eneg) exp10 = -exp10;

  // Python's layout: the decimal point sits after `decpt` digits; fixed
  // notation while -4 < decpt <= 16, else one digit, point, rest, exponent.
  int decpt = exp10 + 1;
  int nd = static_cast<int>(digits.size());
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  int ae = exp10 < 0 ? -exp10 : exp10;
  if (ae < 10) out.push_back('0');
  out += std::to_string(ae);
  return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw std::domain_error("integer division or modulo by zero");
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
    throw std::overflow_error("integer division overflows");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw std::domain_error("integer division or modulo by zero");
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace base
