/*
 * Supplies terminal output for the decoder's and the console's tests. The two list functions each
 * build a function-local static vector once, on first call, and hand it out by reference.
 * random_ansi joins random picks from a fragment list, usually the one ansi_fragments returns, and
 * now and then puts in a raw byte instead. Each random line depends only on the state of the
 * generator passed in, so a fixed seed and the same order of calls reproduce the same lines.
 */
#pragma once
// Terminal output to decode, shared by the decoder's and the console's
// tests: hand-picked lines that have tripped decoders up, and the escape
// fragments random lines are built from.
#include <random>
#include <string>
#include <vector>

namespace termui::testinputs {

inline const std::vector<std::string>& tricky_ansi() {
  // Kept for the program's life, so callers may hold the returned reference. Entries holding a NUL
  // are built with an explicit length, because a string literal would stop at its first NUL. Long
  // runs are built with std::string(count, char) and joined with +.
  static const std::vector<std::string> lines = {
      "",
      "plain",
      "\x1b[1;31mA\x1b[0mB",
      "\x1b[38;5;208mA\x1b[48;5;7mB\x1b[38;2;1;2;3mC\x1b[48;2;255;255;255mD",
      "\x1b[38;5;256mA\x1b[38;2;1;2;256mB\x1b[38;5mC\x1b[38;2;1mD",
      "\x1b[38;5;1;48;5;2;38;2;9;9;9;1;4mX",
      "\x1b[38;9;1mA\x1b[38mB\x1b[48;5;3;mC",
      "\x1b[38:5:1mA\x1b[38:2:1:2:3mB\x1b[38:2::1:2:3mC\x1b[48:2:0:1:2:3:4:5:6:7:8mD\x1b[38:5mE\x1b[38:2:1:2mF",
      "\x1b[4:0mA\x1b[4:mB\x1b[4:3mC\x1b[1:2:3mD\x1b[0:1mE\x1b[38;5:3;9mF\x1b[38;2:1;2;3;4mG",
      "\x1b[58;5;9;1mA\x1b[58:2:1:2:3;3mB\x1b[58;2;1;2;3;4mC",
      "\x1b[1m\x1b[22mA\x1b[1mB\x1b[0mC\x1b[mD\x1b[;1mE\x1b[1;mF",
      "\x1b[21;53mA\x1b[24;55mB\x1b[5;6mC\x1b[25mD\x1b[8;9mE\x1b[28;29mF\x1b[7mG\x1b[27mH\x1b[2;3mI\x1b[23mJ",
      "\x1b[39;49mA\x1b[90;100mB\x1b[97;107mC\x1b[98;108mD\x1b[38;49;1mE",
      "\x1b[01;031mA\x1b[0000000000000000000000001mB\x1b[4294967297mC\x1b[1048577mD\x1b[38;5;4294967297mE",
      "\x1b[1mA\x1b[0m\x1b[1mB\x1b[1mC\x1b[0mD",
      "\x1b[1mA\n\x1b[31mB\tC\x1b[0m\n",
      "\x1b[?1mA\x1b[>1mB\x1b[1?mC\x1b[=1mD\x1b[<1mE\x1b[1 mF\x1b[1!mG\x1b[1 !mH\x1b[1 nI",
      "\x1b[1\x1b[31mA\x1b[1\nB\x1b[31\xc3\xa9mC\x1b[1\x80mD",
      "\x1b[1;31",
      "\x1b[",
      "\x1b",
      "a\x1b",
      "\x1b]0;title\x07" "A\x1b]8;;x\x1b\\B\x1b]2;\xc2\x9c" "C\x1bPq\x1b\\D\x1b_\x18" "E\x1b^\x1a" "F\x1bX\x1b[1mG",
      "\x1b]0;never ends \x1b",
      "\x1b(B\x1b)0A\x1b#8B\x1b 1C\x1b" "7D\x1b" "8E\x1b\x01" "F\x1b\xc3\xa9G\x1b \x01H\x1b !",
      std::string("\x00\x01\x07\x08\x0b\x0c\x0d\x0e\x1f\x7f" "A", 11),
      "\xc2\x80\xc2\x9b" "31mA\xc2\x85\xc2\x9f\xc2\xa0" "B",
      "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9" "A",
      "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa" "A",
      "\xff\xfe\x80\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe6\xbc",
      "\x1b[31m\xff" "A\x1b]0;\xff\x07" "B\x1b[1\xffmC\x1b\xff" "D\xef\xbf\xbd",
      "\x1b[31m\xe6\xbc\xa2\xe5\xad\x97\x1b[0mab\x1b[1m\xc3\xa9\xf0\x9f\x98\x80",
      "\x1b[1m" + std::string(40, 'x') + "\x1b[31m" + std::string(17, 'y') + "\xe2\x9c\x93" + std::string(30, 'z'),
      "\x1b[" + std::string(600, '1') + ";1mA\x1b[" + std::string(600, ';') + "3mB\x1b[" + std::string(40, ':') + "4mC",
  };
  return lines;
}

inline const std::vector<std::string>& ansi_fragments() {
  // Escape introducers, separators, numbers, controls, single bytes, characters and whole
  // sequences sit side by side, so random joins of them form both complete and broken sequences.
  static const std::vector<std::string> fragments = {
      "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x1b", "m", ";", ":", "0", "1", "2", "3", "4", "5", "7", "9", "22",
      "31", "38", "39", "48", "49", "58", "97", "107", "255", "256", "99999999999", "?", ">", " ", "!", "H",
      "\x07", "\x18", "\x1b\\", "\xc2\x9c", "\xc2\x9b", "\xc2\x85", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\x8f",
      "\xe6\xbc\xa2", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe6\xbc", "\xc0", "\x80", "\t", "\n", "\r",
      std::string(1, '\0'), "\x7f", "a", "word ", "a longer run of plain text, ", "\x1b[0m", "\x1b[1m", "\x1b[31m",
      "\x1b[38;5;208m", "\x1b[48;2;1;2;3m", "\x1b[38:2::4:5:6m", "\x1b[4:0m", "\x1b[22;23;24m", "\x1b(B",
  };
  return fragments;
}

// Up to max_pieces fragments, with a random byte in place of one now and then.
inline std::string random_ansi(std::mt19937& rng, const std::vector<std::string>& fragments, int max_pieces = 40) {
  std::string s;
  // The count runs from 0 to max_pieces - 1, and max_pieces must be positive because it is the
  // divisor.
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces));
  for (int j = 0; j < n; ++j) {
    // About one pick in eight is any byte from 0 to 255, so NULs, stray high bytes and lone ESCs
    // can land anywhere, including inside a sequence.
    if (rng() % 8 == 0) {
      s += static_cast<char>(rng() % 256);  // any byte
    } else {
      s += fragments[rng() % fragments.size()];
    }
  }
  return s;
}

}  // namespace termui::testinputs
