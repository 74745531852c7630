// Started by relauncher_test in a tmux pane: the launch guard with its real
// terminal output, on a release 9.9.9 staged in $HOME whose install does
// nothing, re-executing the command given as the arguments.
#include <memory>
#include <string>
#include <vector>

#include "base/program.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/relauncher.hpp"

namespace {
namespace rl = quorvel::core::updater::relauncher;
namespace checker = quorvel::core::updater::checker;
namespace wh = quorvel::core::updater::backends::wheelhand;
using quorvel::core::updater::backends::base::InstallerBackend;
using quorvel::core::updater::backends::base::StageResult;

// A backend whose staging hands back the version and path with no digest, and whose apply and
// rollback do nothing, so the guard goes straight from the install message to the re-execution.
struct Installed : InstallerBackend {
  StageResult stage(const std::string& v, const std::filesystem::path& p) override { return {v, p, std::nullopt}; }
  void apply(const std::string&, const std::filesystem::path&, const std::optional<std::string>&) override {}
  void rollback(const std::string&, const std::filesystem::path&) override {}
  // "/env" is the environment also given to mark_staged_ready below, so the staged release counts
  // as this install's own.
  std::optional<std::string> environment() const override { return "/env"; }
};
}  // namespace

int main(int argc, char** argv) {
  base::capture_program_start(argc, argv);
  // The probe's own arguments after its name, e.g. "/bin/echo relaunched", become the command the
  // guard re-executes.
  const std::vector<std::string> next(argv + 1, argv + argc);
  auto seams = rl::detail::real_seams();
  // Kept below the staged 9.9.9, so the staged release is newer than what runs.
  seams.running_version = "0.0.1";
  seams.load_state = [](const std::optional<std::filesystem::path>&) {
    quorvel::core::updater::state::UpdateState s;
    // Every load returns a fresh state with 9.9.9 staged ready, whatever is on disk.
    checker::mark_staged_ready(s, "9.9.9", wh::staged_dir("9.9.9").string(), std::nullopt, "/env");
    return s;
  };
  // Nothing is ever written to the state file of the test's home.
  seams.save_state = [](const auto&, const auto&) {};
  seams.default_backend = [] { return std::make_unique<Installed>(); };
  seams.auto_apply_setting = [] { return std::string("prompt"); };
  seams.emit_exec_event = [](const std::string&) {};
  seams.argv_for_exec = [next] { return next; };
  // On success this replaces the process; the return of 3 below is reached only if the guard
  // returns, which gives the test a distinct status.
  rl::detail::launch_guard_with(seams, std::nullopt);
  return 3;
}
