#pragma once
// The one way this program starts other programs: an argument vector, never a
// shell. Only fds 0-2 reach the child; SIGPIPE and SIGXFSZ are back to their
// defaults and the signal mask is empty in the child. All waits loop on EINTR.
// Failures: a program that cannot be started throws std::system_error; its exit, time-out and
// broken input are results, never exceptions.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace base {

enum class StdinMode { Inherit, DevNull, Pipe };

struct RunOptions {
  // Kill the child (its process group when new_process_group) and reap it once
  // this many seconds have passed; the result then has timed_out set.
  std::optional<double> timeout_s;
  // Bytes written to the child's stdin (implies StdinMode::Pipe); the pipe is
  // closed afterwards. A child that exits without reading does not hurt us.
  std::optional<std::string> input;
  StdinMode stdin_mode = StdinMode::Inherit;
  // Full environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
  // Child leads its own process group (time-outs kill the whole group).
  bool new_process_group = false;
  // false: the child's stdout and stderr are ours (nothing is captured).
  bool capture_output = true;
};

struct RunResult {
  // Exit status, or minus the signal number when a signal ended the child
  // (as Python's subprocess reports it). -9 after a time-out kill.
  int returncode = 0;
  std::string stdout_text;  // raw bytes as the child wrote them
  std::string stderr_text;
  bool timed_out = false;
  // The child closed its stdin before taking all of RunOptions::input.
  bool input_broken = false;
};

// Runs argv[0] (looked up on PATH when it has no '/') to completion, capturing
// stdout and stderr. Throws std::system_error when the program cannot be
// started (ENOENT, EACCES, ...; EINVAL for an empty argv or an argument or
// environment entry holding a NUL byte); a child's non-zero exit is a result.
// Without a time-out it waits until the child has ended and both pipes are
// at end of file; with one, everything (input included) fits in that time.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

struct SpawnOptions {
  // Descriptors for the child's 0, 1, 2; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Open this terminal as the child's 0, 1 and 2 after setsid, so it becomes
  // the child's controlling terminal (overrides the three fds above).
  std::optional<std::string> controlling_tty;
  bool setsid = false;
  bool new_process_group = false;
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
};

// A started child that we poll, wait for, signal and reap. The destructor does
// not wait: a child still running is left to run (call kill()+wait() first).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child() = default;

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Exit status once reaped (returncode convention of RunResult), else nullopt.
  std::optional<int> returncode() const { return returncode_; }
  // Reaps without blocking; returns the status when the child has ended.
  std::optional<int> poll();
  // Waits up to timeout_s (forever when nullopt); status, or nullopt on time-out.
  std::optional<int> wait(std::optional<double> timeout_s = std::nullopt);
  void send_signal(int sig);  // no-op once reaped
  void terminate();           // SIGTERM
  void kill();                // SIGKILL

 private:
  pid_t pid_ = -1;
  std::optional<int> returncode_;
  bool group_ = false;
  friend Child spawn(const std::vector<std::string>&, const SpawnOptions&);
};

// Starts argv; throws std::system_error when it cannot be started.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Looks a program up on PATH as execvp would; nullopt when not found.
std::optional<std::string> which(const std::string& name);

}  // namespace base
