#pragma once
// What the program was started as: its argument vector and the real path of
// its executable, taken once, before anything can replace the file on disk
// (after an in-place upgrade /proc/self/exe names a deleted file).
// Failures: never throws for OS errors; an executable path it cannot resolve is empty.
#include <string>
#include <vector>

namespace base {

struct ProgramStart {
  std::vector<std::string> argv;  // as main received it
  std::string executable;         // real path of the running executable; empty when unknown
};

// Records argv and the executable's real path. The first capture wins: a
// later call changes nothing. main calls it before anything else.
void capture_program_start(int argc, const char* const* argv);

// The captured start. When nothing was captured yet, it is captured now from
// /proc/self/cmdline and /proc/self/exe.
const ProgramStart& program_start();

}  // namespace base
