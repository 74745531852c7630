#pragma once
// The real dashboard program in a real terminal: it runs in a pane of a
// private tmux server of its own (its terminal) and manages the sessions of
// another (the agents', `agents`). Keys go in with send-keys, clicks as SGR
// mouse reports, and the screen is read back with capture-pane.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tmux_server.hpp"

namespace quorvel::testing {

class DashboardPane {
 public:
  DashboardPane() = default;
  DashboardPane(const DashboardPane&) = delete;
  DashboardPane& operator=(const DashboardPane&) = delete;
  ~DashboardPane();

  // Starts `program` (the dashboard binary) at 120x32, with QUORVEL_DEBUG=1
  // when `debug`. Automatic update checks are switched off in this HOME: a
  // test never reaches the network.
  void start(const std::string& program, bool debug);

  // A tmux command on the dashboard's own server; check fails the test on a
  // non-zero exit and returns stdout.
  std::vector<std::string> outer(std::vector<std::string> args) const;
  std::string outer_check(std::vector<std::string> args) const;

  // Where the shell notes the program's exit status once it ended.
  std::filesystem::path status_file() const;

  std::vector<std::string> rows() const;
  std::string screen() const;
  bool wait_screen(const std::function<bool(const std::string&)>& pred, double timeout_s = 20.0);
  bool wait_text(const std::string& text, double timeout_s = 20.0);

  void keys(std::vector<std::string> names);
  void type(const std::string& text);
  // A left click at a screen cell (0-based), as the terminal reports it.
  void click(int x, int y);
  // The cell of the first occurrence of text above the footer row (on a row
  // that also shows `beside`, when given).
  std::optional<std::pair<int, int>> find(const std::string& text, const std::string& beside = "") const;
  // A button: a row that shows only its label (buttons stacked), or the
  // label on the row of the Cancel button (buttons side by side).
  void click_button(const std::string& label);
  void click_text(const std::string& text, const std::string& beside = "");
  // Bytes as the terminal would send them, in one write to the dashboard.
  void send_bytes(const std::string& bytes);
  // A tmux format of the dashboard's pane.
  std::string pane_format(const std::string& format) const;

  TmuxServer agents;

 private:
  bool started_ = false;
};

}  // namespace quorvel::testing
