/*
 * Runs the test program a second time inside a tmux pane and drives it from the test.
 * run_as_pane_app is the child's side: it sees the variable PaneApp::start puts in the
 * environment, runs the app and exits. PaneApp is the test's side: it launches a detached session
 * and polls capture-pane output. hex_bytes and sgr_mouse build the input the test sends with
 * send-keys.
 */
#include "support/pane_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

namespace quorvel::testing {

namespace fs = std::filesystem;

int run_as_pane_app(const char* var, const std::function<void(const std::string& out)>& app) {
  const char* out = std::getenv(var);
  if (!out) return 0;
  int code = 0;
  try {
    app(out);
  } catch (const std::exception& e) {
    // Appended, so whatever the app wrote before throwing stays ahead of the error line.
    std::ofstream(out, std::ios::app) << "error " << e.what() << "\n";
    code = 1;
  }
  // std::_Exit skips atexit handlers and static destructors, so the child never goes on into the
  // test program's own main.
  std::_Exit(code);
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> hex_bytes(std::string_view bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    char hex[3];
    // Reading the bytes as unsigned char keeps 0xe2 as "e2" instead of a sign-extended value; the
    // buffer holds two digits and the NUL.
    std::snprintf(hex, sizeof hex, "%02x", c);
    out.emplace_back(hex);
  }
  return out;
}

std::string sgr_mouse(int code, int x, int y, bool release) {
  // For example, sgr_mouse(0, 5, 3) gives ESC "[<0;5;3M", and a release ends in "m".
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) + (release ? "m" : "M");
}

PaneApp::PaneApp(const TmuxServer& tmux, std::string var, std::string session, int width, int height)
    : tmux_(tmux), var_(std::move(var)), session_(std::move(session)), width_(width), height_(height),
      out_(tmux.dir() / (session_ + ".out")) {}

void PaneApp::start(const std::string& env) {
  // Paths are single-quoted for sh. Afterwards "sleep 60" keeps the pane open, so the final screen
  // can still be captured.
  const std::string cmd =
      "env " + env + " " + var_ + "='" + out_.string() + "' '" + self_exe() + "'; echo APP-ENDED; sleep 60";
  tmux_.check({"new-session", "-d", "-s", session_, "-x", std::to_string(width_), "-y", std::to_string(height_), "sh",
               "-c", cmd});
}

std::string PaneApp::screen() const { return tmux_.run({"capture-pane", "-p", "-t", session_}).stdout_text; }

bool PaneApp::screen_has(const std::string& text) const {
  return wait_until([&] { return screen().find(text) != std::string::npos; });
}

}  // namespace quorvel::testing
