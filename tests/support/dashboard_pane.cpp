/*
 * Drives the dashboard in a pane named "dash" on a second tmux server, whose socket sits in the
 * agents server's directory, and reads that pane back. Every action builds a tmux argv with
 * outer() and runs it through outer_check, which records a test failure on a non-zero exit but
 * still returns stdout. start has to come first, because the screen, key and click methods all
 * target the session "dash", and it sets started_ so the destructor kills this server. Reading
 * flows from rows to screen to wait_screen and wait_text, and clicking flows from rows to find or
 * click_button, then to click and send_bytes.
 */
#include "support/dashboard_pane.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/pane_app.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

DashboardPane::~DashboardPane() {
  // Only after start, so a fixture that was never started runs no tmux command.
  if (started_) base::run(outer({"kill-server"}));
}

std::vector<std::string> DashboardPane::outer(std::vector<std::string> args) const {
  // "-f /dev/null" keeps any user tmux configuration out of the dashboard's terminal.
  std::vector<std::string> argv{"tmux", "-S", (agents.dir() / "outer.sock").string(), "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string DashboardPane::outer_check(std::vector<std::string> args) const {
  auto r = base::run(outer(std::move(args)));
  // EXPECT_EQ does not stop the test, so stdout is returned even after a failed command.
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  return r.stdout_text;
}

void DashboardPane::start(const std::string& program, bool debug) {
  core::updater::state::UpdateState updates;
  updates.auto_check = false;
  // Saved before the session is created, so the program finds the setting when it starts.
  core::updater::state::save_state(updates);
  std::vector<std::string> args{"new-session", "-d", "-x", "120", "-y", "32", "-s", "dash"};
  if (debug) args.insert(args.end(), {"-e", "QUORVEL_DEBUG=1"});
  // tmux hands this string to a shell, so once the program ends the shell writes its status ($?)
  // to status_file, for example 0 after a clean exit.
  args.push_back("'" + program + "'; echo $? > '" + status_file().string() + "'");
  outer_check(args);
  // Set before remain-on-exit, so the destructor kills the server even if the next command fails.
  started_ = true;
  // Keeps the pane and its last screen after the program exits, so capture-pane and status checks
  // still work.
  outer_check({"set-option", "-t", "dash", "remain-on-exit", "on"});
}

fs::path DashboardPane::status_file() const { return agents.dir() / "exit-status"; }

std::vector<std::string> DashboardPane::rows() const {
  std::vector<std::string> out;
  // capture-pane -p prints the visible pane, one line per screen row.
  std::istringstream in(outer_check({"capture-pane", "-p", "-t", "dash"}));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string DashboardPane::screen() const {
  std::string s;
  for (const auto& r : rows()) s += r + "\n";
  return s;
}

bool DashboardPane::wait_screen(const std::function<bool(const std::string&)>& pred, double timeout_s) {
  std::string last;
  const bool ok = wait_until(
      [&] {
        // Keeps the last screen sampled, so a timeout reports what was actually shown.
        last = screen();
        return pred(last);
      },
      timeout_s);
  if (!ok) ADD_FAILURE() << "screen was:\n" << last;
  return ok;
}

bool DashboardPane::wait_text(const std::string& text, double timeout_s) {
  return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout_s);
}

void DashboardPane::keys(std::vector<std::string> names) {
  std::vector<std::string> args{"send-keys", "-t", "dash"};
  args.insert(args.end(), names.begin(), names.end());
  outer_check(args);
}

void DashboardPane::type(const std::string& text) { outer_check({"send-keys", "-t", "dash", "-l", text}); }

void DashboardPane::click(int x, int y) {
  // A press and then a release of button 0; the +1 turns the 0-based cell into the 1-based
  // coordinates of SGR reports.
  for (const bool release : {false, true}) send_bytes(sgr_mouse(0, x + 1, y + 1, release));
}

namespace {
// Columns count characters (every character on these rows is one cell wide).
int column_of(const std::string& row, std::size_t byte) {
  int x = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, a row
  // starting with the three-byte border character and byte offset 3 gives column 1.
  for (std::size_t i = 0; i < byte; ++i) x += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
  return x;
}
}  // namespace

std::optional<std::pair<int, int>> DashboardPane::find(const std::string& text, const std::string& beside) const {
  const auto r = rows();
  // The condition y + 1 < size leaves out the last captured row, the footer.
  for (std::size_t y = 0; y + 1 < r.size(); ++y) {
    const std::size_t byte = r[y].find(text);
    // An empty `beside` is found at position 0, so every row passes that test.
    if (byte == std::string::npos || r[y].find(beside) == std::string::npos) continue;
    return std::pair{column_of(r[y], byte), static_cast<int>(y)};
  }
  return std::nullopt;
}

void DashboardPane::click_button(const std::string& label) {
  const auto r = rows();
  for (std::size_t y = 0; y + 1 < r.size(); ++y) {
    std::string bare;
    // Builds `bare`, the row with border characters and spaces dropped, so a boxed "  OK  " row
    // becomes "OK" and side-by-side "Save  Cancel" becomes "SaveCancel".
    for (std::size_t i = 0; i < r[y].size();) {
      if (r[y].compare(i, 3, "\u2502") == 0) {
        i += 3;
      } else {
        if (r[y][i] != ' ') bare += r[y][i];
        ++i;
      }
    }
    if (bare == label || (bare.find(label) != std::string::npos && bare.find("Cancel") != std::string::npos)) {
      // Clicks one cell into the label, at the column of its second character.
      click(column_of(r[y], r[y].find(label)) + 1, static_cast<int>(y));
      return;
    }
  }
  // ADD_FAILURE lets the test go on; nothing is clicked.
  ADD_FAILURE() << "no button " << label << " on screen:\n" << screen();
}

void DashboardPane::click_text(const std::string& text, const std::string& beside) {
  auto at = find(text, beside);
  if (!at) {
    ADD_FAILURE() << text << " not on screen:\n" << screen();
    return;
  }
  click(at->first + 1, at->second);
}

void DashboardPane::send_bytes(const std::string& bytes) {
  std::vector<std::string> args{"send-keys", "-t", "dash", "-H"};
  // With -H, tmux reads each following argument as one byte in hex.
  for (std::string& hex : hex_bytes(bytes)) args.push_back(std::move(hex));
  outer_check(args);
}

std::string DashboardPane::pane_format(const std::string& format) const {
  std::string out = outer_check({"display-message", "-p", "-t", "dash", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quorvel::testing
