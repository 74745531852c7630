#pragma once
// Python-compatible numeric helpers.
// Failures: none; pure arithmetic and formatting.
#include <cstdint>
#include <string>

namespace base {

// Python's round(x, ndigits): the double nearest to x rounded to ndigits
// decimals, ties as Python rounds them (exact decimal value, half-even).
double py_round(double x, int ndigits);

// Python's repr(float): shortest round-trip digits in Python's layout
// ("5.0", "0.1", "1e-05", "1.5e+16", "inf", "-inf", "nan").
std::string py_float_repr(double x);

// Python's // and % on integers (floor division, result sign of the divisor).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

}  // namespace base
