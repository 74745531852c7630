/*
 * Records the program's argument vector and the resolved path of its executable once per process,
 * under one mutex, and hands out a reference to that record. capture_program_start fills it from
 * main's argv; program_start falls back to /proc/self/cmdline and /proc/self/exe. Whichever call
 * runs first fixes the values, and later calls never reassign them.
 */
#include "base/program.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace base {
namespace {

std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

std::optional<ProgramStart>& stored() {
  static std::optional<ProgramStart> s;
  return s;
}

std::string real_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not add a NUL, and a result that fills the whole buffer may be cut short, so
  // both cases give an empty path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  // The file was replaced since we started: the name no longer is ours.
  if (p.ends_with(" (deleted)")) return {};
  return p;
}

std::vector<std::string> proc_cmdline() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each NUL ends one argument, so "a\0\0b\0" gives "a", "", "b"; after the last NUL start equals
  // the size and the loop stops without an extra empty entry.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

void capture_program_start(int argc, const char* const* argv) {
  std::lock_guard lock(start_mutex());
  if (stored()) return;
  ProgramStart s;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) s.argv.emplace_back(argv[i]);
  s.executable = real_executable();
  stored() = std::move(s);
}

const ProgramStart& program_start() {
  std::lock_guard lock(start_mutex());
  // The reference stays valid after the lock is released because the record is never reassigned
  // once set.
  if (!stored()) stored() = ProgramStart{proc_cmdline(), real_executable()};
  return *stored();
}

}  // namespace base
