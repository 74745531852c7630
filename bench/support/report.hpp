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

// The benchmarks the command line selects, reported by `reporter` (the
// console's when none); 1 when the command line has an unknown argument.
inline int run_benchmarks(int* argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 1;
  if (reporter) {
    benchmark::RunSpecifiedBenchmarks(reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
