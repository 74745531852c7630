// Text typed right behind the `i` that enters Interactive Mode, as a second
// write of the terminal 0, 1 or 5 ms later: it reaches the session, on the
// dashboard's first entry (its attach client not started yet) and on the
// entries after it, and so does a paste right behind the `i`. The real
// program on a PTY of the test's own (support/dashboard_pty).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "quorvel/core/tmux.hpp"
#include "support/dashboard_pty.hpp"
#include "support/tmux_server.hpp"

namespace {

using quorvel::testing::ByteRecorder;
using quorvel::testing::DashboardPty;

const std::string kProgram = std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel";

// Dashboards started per gap (QUORVEL_ENTRY_ROUNDS for a longer run).
int rounds() {
  const char* v = std::getenv("QUORVEL_ENTRY_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 4;
}

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class EntryTyping : public ::testing::TestWithParam<int> {
 protected:
  quorvel::testing::TmuxServer tmux;

  // `i`, then `text` as a write of its own `gap` ms later.
  static void enter_and_type(DashboardPty& dash, const std::string& text, int gap) {
    dash.write("i");
    pause_ms(gap);
    dash.write(text);
  }
  static void quit(DashboardPty& dash) {
    dash.write("\x1d");  // Ctrl-]: the keyboard back
    pause_ms(100);
    dash.write("q");
    if (!dash.wait_exit(10.0)) dash.signal(SIGKILL);
  }
};

TEST_P(EntryTyping, TextRightBehindTheEntryKeyReachesTheSession) {
  const int gap = GetParam();
  ByteRecorder rec(tmux.dir(), true);
  quorvel::core::tmux::create_session("w1", rec.command());
  ASSERT_TRUE(rec.wait_ready());
  std::string want;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("dashboard " + std::to_string(round));
    DashboardPty dash(kProgram);
    ASSERT_TRUE(dash.wait_output("w1")) << dash.output();
    pause_ms(200);  // the first listing taken in
    dash.write("j");  // the session selected
    pause_ms(200);
    // The first entry: its attach client starts now.
    const std::string first = "first" + std::to_string(round) + ";";
    enter_and_type(dash, first, gap);
    want += first;
    ASSERT_TRUE(rec.wait_for(want.size(), 10.0)) << "the session got " << rec.bytes();
    // Entries again, on the connection kept.
    for (int again = 0; again < 3; ++again) {
      dash.write("\x1d");
      pause_ms(50);
      const std::string text = "again" + std::to_string(again) + ";";
      enter_and_type(dash, text, gap);
      want += text;
      ASSERT_TRUE(rec.wait_for(want.size(), 10.0)) << "the session got " << rec.bytes();
    }
    // A paste right behind the `i`: whole, with its markers (the program asked for them).
    dash.write("\x1d");
    pause_ms(50);
    const std::string paste = "\x1b[200~pasted\nline\x1b[201~";
    enter_and_type(dash, paste, gap);
    want += paste;
    ASSERT_TRUE(rec.wait_for(want.size(), 10.0)) << "the session got " << rec.bytes();
    EXPECT_EQ(rec.bytes(), want);
    quit(dash);
  }
}

INSTANTIATE_TEST_SUITE_P(GapMs, EntryTyping, ::testing::Values(0, 1, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
