/*
 * Writes a python3 script named tmux into a numbered directory of its own under `dir`, with a
 * rules file and a call log beside it. Each run of the script appends its arguments to
 * calls.jsonl, then answers with the first matching rule from rules.json. The constructor, on and
 * reset all rewrite rules.json from rules_, so a change applies to the very next call without
 * restarting anything. calls parses the log back, line by line.
 */
#include "support/fake_tmux.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorvel::testing {

namespace fs = std::filesystem;

FakeTmux::FakeTmux(const fs::path& dir) {
  // A process-wide counter gives each fake its own directory, for example fake-tmux-0 and then
  // fake-tmux-1.
  static std::atomic<int> counter{0};
  auto base = dir / ("fake-tmux-" + std::to_string(counter++));
  fs::create_directories(base);
  exe_ = base / "tmux";
  rules_file_ = base / "rules.json";
  log_ = base / "calls.jsonl";
  // The shebang points at /usr/bin/python3 when it exists, and otherwise lets env find python3 on
  // PATH.
  std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "/usr/bin/env python3";
  std::ofstream(exe_) << "#!" << py << R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps(args) + "\n")
try:
    rules = json.load(open(os.path.join(here, "rules.json")))
except FileNotFoundError:
    rules = []
for r in rules:
    if r["needle"] == "" or r["needle"] in args:
        time.sleep(r["sleep"])
        sys.stdout.buffer.write(bytes.fromhex(r["out"]))
        sys.stderr.buffer.write(bytes.fromhex(r["err"]))
        sys.exit(r["rc"])
)PY";
  // Replaces the permissions with read, write and execute for the owner only.
  fs::permissions(exe_, fs::perms::owner_all, fs::perm_options::replace);
  // Writes "[]" at once, so the script finds a rules file even before any rule is added.
  write_rules();
}

namespace {
// Hex keeps any bytes of out and err intact through JSON; the script decodes them with
// bytes.fromhex. For example, "A\n" becomes "410a".
std::string hex(const std::string& s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 0xf]);
  }
  return out;
}
}  // namespace

FakeTmux& FakeTmux::on(const std::string& needle, const std::string& out, int rc, const std::string& err,
                       double sleep_s) {
  rules_.push_back({needle, out, err, rc, sleep_s});
  write_rules();
  return *this;
}

void FakeTmux::write_rules() const {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : rules_) {
    j.push_back({{"needle", r.needle}, {"out", hex(r.out)}, {"err", hex(r.err)}, {"rc", r.rc}, {"sleep", r.sleep_s}});
  }
  std::ofstream(rules_file_) << j.dump();
}

void FakeTmux::reset() {
  rules_.clear();
  write_rules();
  std::error_code ec;
  // The error code ignores a log that does not exist yet.
  fs::remove(log_, ec);
}

std::vector<std::vector<std::string>> FakeTmux::calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    // Each non-empty line is one JSON array of arguments.
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

}  // namespace quorvel::testing
