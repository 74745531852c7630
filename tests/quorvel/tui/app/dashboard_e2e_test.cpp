// The real program in a real terminal (support/dashboard_pane): what a user
// does, end to end, against sessions on a private tmux server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/dashboard_pane.hpp"
#include "support/lasting_mismatch.hpp"
#include "support/pane_app.hpp"
#include "support/stand_in_agent.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::wait_until;

class DashboardE2E : public ::testing::TestWithParam<bool>, protected quorvel::testing::DashboardPane {
 protected:
  void start(bool debug) { DashboardPane::start(std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel", debug); }

  // A managed session whose program records the bytes it reads.
  std::unique_ptr<quorvel::testing::ByteRecorder> recorder(const std::string& name, bool bracketed_paste = false) {
    auto rec = std::make_unique<quorvel::testing::ByteRecorder>(agents.dir(), bracketed_paste);
    quorvel::core::tmux::create_session(name, rec->command());
    EXPECT_TRUE(rec->wait_ready());
    return rec;
  }
  // Interactive Mode on a session of the list.
  void interact(const std::string& name) {
    ASSERT_TRUE(wait_text(name));
    click_text(name);
    keys({"i"});
    ASSERT_TRUE(wait_text("INTERACTIVE")) << "events:\n" << event_log();
  }
  // Bytes in two writes `pause` seconds apart, as a slow link delivers a
  // key cut in two (the pause kept by the terminal's own tmux server).
  void send_apart(const std::string& first, const std::string& second, double pause) {
    std::vector<std::string> args{"send-keys", "-t", "dash", "-H"};
    for (std::string& hex : quorvel::testing::hex_bytes(first)) args.push_back(std::move(hex));
    args.insert(args.end(), {";", "run-shell", "sleep " + std::to_string(pause), ";", "send-keys", "-t", "dash", "-H"});
    for (std::string& hex : quorvel::testing::hex_bytes(second)) args.push_back(std::move(hex));
    outer_check(args);
  }
  // The run's event log (started with debug).
  std::string event_log() const {
    std::ifstream in(fs::path(std::getenv("HOME")) / ".quorvel" / "runs" / "latest" / "events.jsonl");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_P(DashboardE2E, CreateTypeRenameStopQuit) {
  const bool debug = GetParam();
  const fs::path home = std::getenv("HOME");
  start(debug);
  ASSERT_TRUE(wait_text("Home"));
  ASSERT_TRUE(wait_text("q quit"));

  // A shell session through the dialog.
  keys({"n"});
  ASSERT_TRUE(wait_text("Name:"));
  type("e2e");
  keys({"Tab"});
  type(agents.dir().string());
  click_text("Shell");
  click_button("Create");
  // The shell's prompt in the preview: a row right of the bar that begins
  // with it, other than the one where the session's command was typed.
  ASSERT_TRUE(wait_screen([](const std::string& screen) {
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) {
      const std::size_t bar = row.find("\u2502");
      if (bar == std::string::npos || row.find("kill-session") != std::string::npos) continue;
      const char c = bar + 3 < row.size() ? row[bar + 3] : ' ';
      if (c == '#' || c == '$') return true;
    }
    return false;
  }));
  EXPECT_EQ(agents.session_names(), std::vector<std::string>{"quorvel-e2e"});

  // Fit the window to the preview, then type into the session.
  keys({"="});
  // Keys typed while tmux is asked are dropped: wait for the fit to end.
  ASSERT_TRUE(wait_screen([](const std::string& s) { return s.find("Waiting for tmux") == std::string::npos; }));
  keys({"i"});
  // An `i` that still met the fit's wait was dropped: once more, then.
  if (!wait_until([&] { return screen().find("INTERACTIVE") != std::string::npos; }, 20.0)) keys({"i"});
  ASSERT_TRUE(wait_text("INTERACTIVE"));
  type("echo hello-$((6*7))");
  keys({"Enter"});
  ASSERT_TRUE(wait_text("hello-42"));
  keys({"C-]"});
  ASSERT_TRUE(wait_text("q quit"));

  // Rename through the dialog: the field holds the current name.
  keys({"r"});
  ASSERT_TRUE(wait_text("Rename: e2e"));
  keys({"BSpace", "BSpace", "BSpace"});
  type("renamed");
  click_button("Rename");
  ASSERT_TRUE(wait_until([&] { return agents.session_names() == std::vector<std::string>{"quorvel-renamed"}; }));
  ASSERT_TRUE(wait_text("renamed"));
  // tmux has renamed it, but until the dashboard has taken the answer it still
  // waits for tmux and drops the next key: wait for its own footer.
  ASSERT_TRUE(wait_screen([](const std::string& s) {
    return s.find("x stop") != std::string::npos && s.find("Rename:") == std::string::npos;
  }));

  // Stop after confirmation.
  keys({"x"});
  ASSERT_TRUE(wait_text("Stop this session?"));
  click_button("Stop");
  ASSERT_TRUE(wait_until([&] { return agents.session_names().empty(); }));

  // Quit: the terminal comes back as it was.
  keys({"q"});
  // tmux may still be reading the program's last output when it sees it end.
  const std::string restored = "1 0 0000";
  const std::string format =
      "#{pane_dead} #{alternate_on} #{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}#{mouse_sgr_flag}";
  wait_until([&] { return pane_format(format) == restored; });
  EXPECT_EQ(pane_format(format), restored) << "ended, alternate screen, mouse modes";
  ASSERT_TRUE(wait_until([&] { return fs::exists(status_file()); }));
  wait_until([&] {
    std::ifstream f(status_file());
    std::string v;
    return std::getline(f, v) && v == "0";
  });
  std::ifstream status(status_file());
  std::string code;
  std::getline(status, code);
  EXPECT_EQ(code, "0");

  const fs::path latest = home / ".quorvel" / "runs" / "latest";
  if (!debug) {
    EXPECT_FALSE(fs::exists(latest));
    return;
  }
  std::ifstream in(latest / "events.jsonl");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* kind : {"\"recorder_started\"", "\"key.", "\"shutdown.pty_close_begin\"", "\"recorder_stopped\""})
    EXPECT_NE(log.find(kind), std::string::npos) << kind;
  // The connection closed before the recorder stopped.
  EXPECT_LT(log.find("\"shutdown.pty_fd_closed\""), log.find("\"recorder_stopped\""));
}

// Keys after Alt+Up/Down in the same read belong to the session switched
// to, and every switch of a read is carried out, in order.
TEST_P(DashboardE2E, KeysBehindASwitchInOneReadReachTheSessionSwitchedTo) {
  std::vector<std::unique_ptr<quorvel::testing::ByteRecorder>> recs;
  for (const char* name : {"k1", "k2", "k3", "k4"}) recs.push_back(recorder(name));
  start(GetParam());
  ASSERT_TRUE(wait_text("k4"));
  interact("k1");
  const std::string down = "\x1b[1;3B", up = "\x1b[1;3A";
  send_bytes(down + "xyz");
  EXPECT_TRUE(recs[1]->wait_for(3)) << "k2 got " << recs[1]->bytes() << ", k1 got " << recs[0]->bytes();
  send_bytes(down + down + "w");
  EXPECT_TRUE(recs[3]->wait_for(1)) << "k4 got " << recs[3]->bytes();
  send_bytes(up + up + up + "secret-v");
  EXPECT_TRUE(recs[0]->wait_for(8)) << "k1 got " << recs[0]->bytes() << ", k2 got " << recs[1]->bytes()
                                    << "\nevents:\n" << event_log();
  EXPECT_EQ(recs[0]->bytes(), "secret-v");
  EXPECT_EQ(recs[1]->bytes(), "xyz");
  EXPECT_EQ(recs[2]->bytes(), "");
  EXPECT_EQ(recs[3]->bytes(), "w");
  EXPECT_TRUE(wait_text("INTERACTIVE"));
  // What was typed is in the log only as its length.
  if (GetParam()) {
    keys({"C-]"});
    keys({"q"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(status_file()); }));
    const std::string log = event_log();
    EXPECT_NE(log.find("\"key.write_pty\""), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

// A bracketed paste reaches the session whole, markers included, whatever
// it holds: nothing in it runs as a hotkey or a dashboard key.
TEST_P(DashboardE2E, APasteReachesTheSessionWholeAndRunsNothing) {
  auto rec = recorder("p1", true);
  auto other = recorder("p2");
  start(GetParam());
  ASSERT_TRUE(wait_text("p2"));
  interact("p1");
  const std::string paste = "\x1b[200~abc\x10" "def\x1dld!\x1c\x1b[1;3Bxq\x1b[201~";
  send_bytes(paste + "k");
  EXPECT_TRUE(rec->wait_for(paste.size() + 1)) << "p1 got " << rec->bytes();
  EXPECT_EQ(rec->bytes(), paste + "k");
  EXPECT_EQ(other->bytes(), "");
  const std::string shown = screen();
  EXPECT_NE(shown.find("INTERACTIVE"), std::string::npos) << shown;
  for (const char* text : {"Rename", "Autopilot", "Stop this session?"})
    EXPECT_EQ(shown.find(text), std::string::npos) << text << " in\n" << shown;
}

// Keys read with the `i` that enters Interactive Mode, and keys whose bytes
// come apart, reach the session they were meant for; a session waiting at
// a permission prompt gets none of them.
TEST_P(DashboardE2E, SplitKeysAndTheReadOfTheEnteringKeyReachTheirSession) {
  namespace cs = quorvel::core::session;
  {
    cs::SessionStore store(cs::SessionStore::default_path());
    store.load();
    store.remember_launch({"ww", agents.dir().string(), "claude-code"});
  }
  auto p1 = recorder("p1", true);
  auto p2 = recorder("p2");
  quorvel::testing::StandInAgent waiting(agents.dir(), "ww", "claude-code");
  ASSERT_TRUE(waiting.show("permission"));
  start(GetParam());
  ASSERT_TRUE(wait_text("\u25c6"));
  click_text("p1");
  send_bytes("ihello");
  EXPECT_TRUE(p1->wait_for(5)) << "p1 got " << p1->bytes();
  EXPECT_EQ(p1->bytes(), "hello");
  ASSERT_TRUE(wait_text("INTERACTIVE"));
  // A paste whose start marker is cut: whole to p1, nothing in it acts.
  const std::string body = "abc\x1d d\x1c\x1b[1;3Bx\x10 a";
  const std::string paste = "\x1b[200~" + body + "\x1b[201~";
  send_apart("\x1b", paste.substr(1), 0.1);
  EXPECT_TRUE(p1->wait_for(5 + paste.size())) << "p1 got " << p1->bytes();
  send_apart("\x1b[2", paste.substr(3) + "k", 0.3);
  EXPECT_TRUE(p1->wait_for(5 + 2 * paste.size() + 1)) << "p1 got " << p1->bytes();
  EXPECT_EQ(p1->bytes(), "hello" + paste + paste + "k");
  // Alt+Down cut after its ESC still switches; what follows is p2's.
  send_apart("\x1b", "[1;3Bxyz", 0.1);
  EXPECT_TRUE(p2->wait_for(3)) << "p2 got " << p2->bytes() << ", p1 got " << p1->bytes();
  EXPECT_EQ(p2->bytes(), "xyz");
  EXPECT_EQ(p1->bytes(), "hello" + paste + paste + "k");
  const std::string shown = screen();
  EXPECT_NE(shown.find("INTERACTIVE"), std::string::npos) << shown;
  EXPECT_EQ(waiting.keys(), "");
}

// A session that ends while typed into: what follows is dropped until the
// user takes the keyboard back with Ctrl-] or a click, and never runs as a
// dashboard key, Esc included (the key most often sent to an agent).
TEST_P(DashboardE2E, TypingOnAfterTheSessionEndedRunsNoDashboardKey) {
  namespace cs = quorvel::core::session;
  quorvel::core::tmux::create_session("sh", "sh");
  {
    cs::SessionStore store(cs::SessionStore::default_path());
    store.load();
    store.remember_launch({"zz", agents.dir().string(), "claude-code"});
  }
  quorvel::testing::StandInAgent waiting(agents.dir(), "zz", "claude-code");
  ASSERT_TRUE(waiting.show("permission"));
  start(GetParam());
  // zz waits at its prompt: the keys below would answer it.
  ASSERT_TRUE(wait_text("\u25c6"));
  interact("sh");
  type("exit");
  keys({"Enter"});
  keys({"Escape"});
  type("just adjust the jets and add a test, then bnrx 1");
  ASSERT_TRUE(wait_text("'sh' ended"));
  keys({"Escape"});
  type("just adjust the jets and add a test");
  keys({"Escape", "j", "a", "C-p"});
  // The keys went nowhere: no selection, dialog, answer or autopilot.
  EXPECT_TRUE(wait_text("Keys typed now are dropped"));
  EXPECT_TRUE(wait_text("Ctrl-] or click"));
  std::string shown = screen();
  for (const char* text : {"Report a Bug", "Name:", "Rename", "Stop this session?", "not waiting", "Autopilot"})
    EXPECT_EQ(shown.find(text), std::string::npos) << text << " in\n" << shown;
  // Ctrl-] gives the keyboard back to the dashboard; keys are taken in
  // order, so by the time `n` acts all the typing before it was handled.
  keys({"C-]"});
  ASSERT_TRUE(
      wait_screen([](const std::string& s) { return s.find("Keys typed now are dropped") == std::string::npos; }));
  keys({"n"});
  EXPECT_TRUE(wait_text("Name:"));
  EXPECT_EQ(waiting.keys(), "");
  EXPECT_EQ(agents.session_names(), std::vector<std::string>{"quorvel-zz"})
      << "tmux said: " << agents.run({"list-sessions"}).stderr_text << "\nevents:\n" << event_log();
  keys({"Escape"});
  ASSERT_TRUE(wait_screen([](const std::string& s) { return s.find("Name:") == std::string::npos; }));

  // A click gives it back too.
  quorvel::core::tmux::create_session("sh2", "sh");
  interact("sh2");
  type("exit");
  keys({"Enter"});
  ASSERT_TRUE(wait_text("'sh2' ended"));
  keys({"Escape"});
  type("nbr");
  EXPECT_TRUE(wait_text("Keys typed now are dropped"));
  click_text("Keys typed now are dropped");
  ASSERT_TRUE(
      wait_screen([](const std::string& s) { return s.find("Keys typed now are dropped") == std::string::npos; }));
  keys({"n"});
  EXPECT_TRUE(wait_text("Name:"));
  shown = screen();
  for (const char* text : {"Report a Bug", "Rename"}) EXPECT_EQ(shown.find(text), std::string::npos) << text;
}

// Sessions switched through in Interactive Mode while some print, one of
// them flooding: the preview never keeps one session's text under another's
// name. Each session prints a word of its own ("<name>-own"); the screen is
// sampled throughout, and a sample whose preview holds another session's
// word under the selected name may only be a passing one (the terminal read
// in the middle of a frame), never a state that lasts.
class DashboardSwitch : public ::testing::Test, protected quorvel::testing::DashboardPane {
 protected:
  static constexpr int SESSIONS = 8;
  static std::string name(int i) { return "w0" + std::to_string(i); }

  // The selected name (the preview's header) and the other sessions' words
  // in the preview below it; the name is empty when no header shows.
  struct Sample {
    std::string selected;
    std::set<std::string> foreign;
  };
  static Sample read(const std::vector<std::string>& rows) {
    Sample out;
    const std::string bar = "\u2502";
    for (const std::string& row : rows) {
      const std::size_t at = row.find(bar);
      if (at == std::string::npos) continue;
      const std::string right = row.substr(at + bar.size());
      for (int i = 1; i <= SESSIONS; ++i) {
        const std::string n = name(i);
        if (out.selected.empty()) {
          // The header: " <name>  ·  <directory>".
          if (right.starts_with(" " + n + " ") || right == " " + n) out.selected = n;
          continue;
        }
        if (n != out.selected && right.find(n + "-own") != std::string::npos) out.foreign.insert(n);
      }
    }
    return out;
  }
};

TEST_F(DashboardSwitch, NoSessionsTextStaysUnderAnotherName) {
  namespace qt = quorvel::core::tmux;
  for (int i = 1; i <= SESSIONS; ++i) {
    const std::string n = name(i);
    std::string command = "sh -c 'echo " + n + "-own; exec cat'";
    if (i == 3) command = "yes " + n + "-own";
    if (i == 2 || i == 5)
      command = "sh -c 'i=0; while :; do i=$((i+1)); echo " + n + "-own $i; sleep 0.01; done'";
    qt::create_session(n, command);
  }
  start(std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel", false);
  ASSERT_TRUE(wait_text(name(SESSIONS)));
  ASSERT_TRUE(wait_text(name(1)));
  click_text(name(1));
  keys({"i"});
  ASSERT_TRUE(wait_text("INTERACTIVE"));

  // A state that lasts this long is no passing read of a frame.
  constexpr double LASTING_S = 0.5;
  using clock = std::chrono::steady_clock;
  quorvel::testing::LastingMismatch mismatch(LASTING_S);
  std::set<std::string> selected;  // every name the header showed
  auto sample = [&] {
    const Sample now = read(rows());
    if (!now.selected.empty()) selected.insert(now.selected);
    mismatch.sample(now.selected, now.foreign.empty() ? std::string() : *now.foreign.begin() + "-own", clock::now());
  };
  auto sample_for = [&](double seconds) {
    const auto t0 = clock::now();
    while (std::chrono::duration<double>(clock::now() - t0).count() < seconds) sample();
  };
  const std::string down = "\x1b[1;3B", up = "\x1b[1;3A";
  for (int round = 0; round < 3; ++round) {
    for (const std::string& key : {down, up}) {
      for (int k = 1; k < SESSIONS; ++k) {
        send_bytes(key);
        sample_for(0.1);
      }
      sample_for(1.5);  // the keys stopped: what shows now stays
    }
  }
  EXPECT_LT(mismatch.longest_s(), LASTING_S) << mismatch.worst() << " for " << mismatch.longest_s() << " s";
  EXPECT_EQ(selected.size(), static_cast<std::size_t>(SESSIONS)) << "the header was not read";
  EXPECT_TRUE(wait_text("INTERACTIVE"));
}

INSTANTIATE_TEST_SUITE_P(Recording, DashboardE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "debug" : "plain"; });

}  // namespace
