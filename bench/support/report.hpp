#pragma once
// What every benchmark program prints: console tables in colour only when
// stdout is a terminal (a run written to a file gets no escape codes), and a
// closing summary line that says whether the program's goal is met.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace benchsupport {

inline benchmark::ConsoleReporter::OutputOptions console_options() {
  return ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

// A console reporter built with console_options(); derive from it to collect runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : benchmark::ConsoleReporter(console_options()) {}
};

// "<summary> (goal <goal>: met)" or "... NOT met".
inline void print_goal(const std::string& summary, const std::string& goal, bool met) {
  std::printf("%s (goal %s: %s)\n", summary.c_str(), goal.c_str(), met ? "met" : "NOT met");
}

}  // namespace benchsupport
