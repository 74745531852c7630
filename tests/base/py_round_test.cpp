/*
 * Tests base::py_float_repr, base::py_round, and base::floor_div with base::floor_mod. The cases
 * pin them to Python's float repr, its round() and the // and % operators.
 */
#include "base/py_round.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

struct ReprCase {
  double x;
  const char* want;
};

// Shortest round-trip digits; from 1e16 upward and below 1e-4 the exponent form is used, with its
// sign and at least two digits, and integral values keep ".0".
TEST(PyFloatRepr, MatchesPythonLayout) {
  const ReprCase cases[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123456789.125, "123456789.125"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e-7, "-2.5e-07"},
      {100000.0, "100000.0"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1152921504606846976.0, "1.152921504606847e+18"},
      {1000000000000000.2, "1000000000000000.2"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::py_float_repr(c.x), c.want) << c.want;
}

struct RoundCase {
  double x;
  int n;
  double want;
};

// Rounds the exact binary value; true ties go to even, and a negative n rounds to tens or
// hundreds.
TEST(PyRound, CorrectlyRoundedOnExactValue) {
  const RoundCase cases[] = {
      {2.675, 2, 2.67},  // 2.675 is just below the tie in binary
      {0.125, 2, 0.12},  // exact tie: half to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {0.00005, 4, 0.0001},
      {0.00015, 4, 0.0001},
      {12345.678901234, 4, 12345.6789},
      {1.23456789e-7, 10, 1.235e-07},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1249.999, -2, 1200.0},
      {-1250.0, -2, -1200.0},
      {50.0, -2, 0.0},
      {50.0001, -2, 100.0},
      {49.9, -2, 0.0},
      {999.9, -3, 1000.0},
      {123.456, -5, 0.0},
      {1e300, -300, 1e300},
      {1.5, 400, 1.5},
      {1.5, -400, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::py_round(c.x, c.n), c.want) << c.x << " " << c.n;
  }
}

TEST(PyRound, KeepsSignOfZeroAndNonFinite) {
  // -0.00001 rounds to -0.0, keeping its sign; infinity and NaN pass through.
  EXPECT_TRUE(std::signbit(base::py_round(-0.00001, 2)));
  EXPECT_TRUE(std::signbit(base::py_round(-1.5, -400)));
  EXPECT_TRUE(std::isinf(base::py_round(std::numeric_limits<double>::infinity(), 2)));
  EXPECT_TRUE(std::isnan(base::py_round(std::numeric_limits<double>::quiet_NaN(), 2)));
}

// The quotient rounds toward minus infinity and the remainder takes the divisor's sign: -7 // 2 =
// -4 and -7 % 2 = 1, since -4*2+1 = -7.
TEST(FloorDivMod, FollowTheDivisorsSign) {
  struct Case {
    std::int64_t a, b, q, r;
  };
  const Case cases[] = {
      {7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {6, 3, 2, 0}, {-6, 3, -2, 0}, {0, 5, 0, 0},
      {std::numeric_limits<std::int64_t>::min(), 1, std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::floor_div(c.a, c.b), c.q) << c.a << " // " << c.b;
    EXPECT_EQ(base::floor_mod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
  // min % -1 is 0, but min // -1 would be 2^63, so it throws overflow_error; a zero divisor throws
  // domain_error.
  EXPECT_EQ(base::floor_mod(std::numeric_limits<std::int64_t>::min(), -1), 0);
  EXPECT_THROW(base::floor_div(1, 0), std::domain_error);
  EXPECT_THROW(base::floor_mod(1, 0), std::domain_error);
  EXPECT_THROW(base::floor_div(std::numeric_limits<std::int64_t>::min(), -1), std::overflow_error);
}

}  // namespace
