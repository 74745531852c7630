// Frames captured in part are the frames a whole capture gives, on a real
// tmux pane through random output, edits, clears, resizes and history trims.
#include "quorvel/tui/app/frame_capturer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <string>

#include "support/tmux_server.hpp"

namespace qt = quorvel::core::tmux;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;
using quorvel::tui::app::FrameCapturer;

namespace {

// Output written to the pane's terminal as its program would print it.
class PaneWriter {
 public:
  explicit PaneWriter(const std::string& tty) : fd_(::open(tty.c_str(), O_WRONLY | O_NOCTTY)) {}
  ~PaneWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void write(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class Output {
 public:
  explicit Output(unsigned seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // One line of words in random colours and attributes, sometimes wider
  // than the pane (tmux wraps it) unless narrow, sometimes empty.
  std::string line(int width, bool narrow = false) {
    static const char* const words[] = {"alpha", "β-test", "中文", "x", "  ", "build:", "ok", "ERROR", "…", "done"};
    static const char* const styles[] = {"\x1b[31m", "\x1b[1m", "\x1b[0m", "\x1b[38;5;208m", "\x1b[44m",
                                         "\x1b[39;49m", "\x1b[7m", "\x1b[m"};
    std::string out;
    const int cells = pick(0, 5) == 0 ? 0 : pick(1, narrow ? width / 2 : width * 5 / 2);
    for (int used = 0; used < cells;) {
      if (pick(0, 3) == 0) out += styles[pick(0, 7)];
      const std::string w = words[pick(0, 9)];
      if (narrow && used + static_cast<int>(w.size()) + 1 >= width / 2) break;
      out += w + " ";
      used += static_cast<int>(w.size()) + 1;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

struct Case {
  const char* what;
  unsigned seed;
  std::int64_t window;  // history rows a frame holds
  bool mostly_partial;  // the history stays within the window
  bool narrow = false;  // no line wider than the pane, no resize: trims can be taken in part
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FrameCapturerTest : public ::testing::TestWithParam<Case> {
 protected:
  TmuxServer tmux;
};

TEST_P(FrameCapturerTest, PartialFramesEqualWholeFrames) {
  const Case c = GetParam();
  // A short history limit: the history fills and tmux trims it often.
  tmux.check({"set-option", "-g", "history-limit", "150"});
  tmux.check({"new-session", "-d", "-s", "cap", "-x", "60", "-y", "12", "exec sleep 100000"});
  const std::string pane = tmux.check({"display-message", "-p", "-t", "=cap:", "#{pane_id}"});
  const std::string id = pane.substr(0, pane.find('\n'));
  const std::string tty = tmux.check({"display-message", "-p", "-t", id, "#{pane_tty}"});
  PaneWriter out(tty.substr(0, tty.find('\n')));
  ASSERT_TRUE(out.ok());

  // The capturer told the panes' history limit, so trims are taken in part.
  FrameCapturer capturer(qt::capture_rows, [] { return 0.0; }, c.window, 5.0, 150);
  Output gen(c.seed);
  int width = 60;
  const int steps = 100;
  for (int step = 0; step < steps; ++step) {
    const int kind = gen.pick(0, 99);
    std::string what;
    if (kind < 40) {
      for (int n = gen.pick(1, 12); n > 0; --n) out.write(gen.line(width, c.narrow) + "\n");
      what = "lines";
    } else if (kind < 52) {
      for (int n = gen.pick(c.narrow ? 10 : 30, c.narrow ? 40 : 120); n > 0; --n)
        out.write(gen.line(width, c.narrow) + "\n");
      what = "burst";
    } else if (kind < 64) {
      out.write("\x1b[" + std::to_string(gen.pick(1, 12)) + ";" +
                std::to_string(gen.pick(1, c.narrow ? width / 2 : width)) + "H" + gen.line(width / 3, c.narrow));
      what = "edit";
    } else if (kind < 70) {
      out.write(gen.line(width, c.narrow));
      what = "partial line";
    } else if (kind < 76) {
      out.write("\x1b[H\x1b[2J");
      what = "clear screen";
    } else if (kind < 80) {
      out.write("\x1b[2K");
      what = "erase line";
    } else if (kind < 86) {
      tmux.check({"clear-history", "-t", id});
      what = "clear history";
    } else if (kind < 92 && !c.narrow) {
      width = gen.pick(20, 100);
      tmux.check({"resize-window", "-t", "=cap:", "-x", std::to_string(width), "-y", std::to_string(gen.pick(4, 30))});
      what = "resize";
    } else {
      what = "nothing";
    }
    // The title is set after the output: once tmux shows it, it has taken
    // in everything before it.
    const std::string token = "step-" + std::to_string(step);
    out.write("\x1b]2;" + token + "\x07");
    ASSERT_TRUE(wait_until([&] {
      return tmux.run({"display-message", "-p", "-t", id, "#{pane_title}"}).stdout_text == token + "\n";
    })) << token;
    const auto got = capturer.capture(id);
    const auto want = qt::capture_frame(id, c.window);
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(got, want) << "step " << step << " after " << what;
  }
  // Many frames came from partial captures (trims, clears and resizes,
  // frequent here, each take a whole one), one tmux run each; a shrunk
  // history or a resize is taken whole in the partial capture's run.
  const auto& n = capturer.counts();
  EXPECT_GT(n.partial, c.mostly_partial ? steps / 5 : 0) << n.whole;
  EXPECT_GT(n.at_once + n.shifted, 0);
  EXPECT_LE(n.runs, steps + n.whole - n.at_once);
  // Trims of a history whose rows are each a line are taken in part.
  if (c.narrow) {
    EXPECT_GT(n.shifted, 0) << n.whole;
  }
}

INSTANTIATE_TEST_SUITE_P(Panes, FrameCapturerTest,
                         ::testing::Values(Case{"history_within_window", 1, 2000, true},
                                           Case{"other_output", 7, 2000, true},
                                           Case{"history_beyond_window", 3, 100, false},
                                           Case{"trimmed_in_part", 11, 2000, true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// What is asked of tmux, and when a capture is whole, without tmux: a
// scripted pane of 3 history rows and 2 screen rows, "h0".."h2", "s0", "s1".
TEST(FrameCapturer, AsksWholeFirstThenFromTheLastHistoryRow) {
  std::vector<std::vector<qt::RowRange>> asked;
  std::vector<bool> looked_first;  // per run: the pane's history asked first
  std::int64_t history = 3;
  std::string first_row = "h0\n";
  double now = 0;
  std::int64_t width = 80;
  auto pane = [&](const std::string&, const std::vector<qt::RowRange>& asked_ranges,
                  const qt::RowsOtherwise* otherwise) -> std::optional<qt::PaneRows> {
    asked.push_back(asked_ranges);
    looked_first.push_back(otherwise && otherwise->look_first);
    qt::PaneRows rows;
    // As tmux decides in the run: the other ranges when the pane is not as given.
    rows.otherwise = otherwise && (history < otherwise->min_history || history > otherwise->max_history ||
                                   width != otherwise->width || otherwise->height != 2);
    const auto& ranges = rows.otherwise ? otherwise->ranges : asked_ranges;
    rows.frame = qt::Frame{"", history, width, 2, {true, 0, 1, 2}};
    std::vector<std::string> all = {first_row};
    for (std::int64_t k = 1; k < history; ++k) all.push_back("h" + std::to_string(k) + "\n");
    all.push_back("s0\n");
    all.push_back("s1\n");
    auto row_of = [&](const qt::RowBound& b) { return b.from_top ? b.row : b.row + history; };
    for (const auto& r : ranges) {
      std::string text;
      const std::int64_t a = std::max<std::int64_t>(row_of(r.first), 0);
      const std::int64_t b = r.last ? row_of(*r.last) : static_cast<std::int64_t>(all.size()) - 1;
      for (std::int64_t k = a; k <= b; ++k) text += all[static_cast<std::size_t>(k)];
      rows.ranges.push_back(text);
    }
    return rows;
  };
  FrameCapturer capturer(pane, [&] { return now; });
  auto text = [&] { return capturer.capture("%1")->ansi_content; };

  EXPECT_EQ(text(), "h0\nh1\nh2\ns0\ns1");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].front(), (qt::RowRange{{-2000, false}, std::nullopt}));  // whole, as capture_frame

  history = 4;  // one row more: the rows from h2 down are asked for
  EXPECT_EQ(text(), "h0\nh1\nh2\nh3\ns0\ns1");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].front(), (qt::RowRange{{2, true}, qt::RowBound{2, true}}));
  EXPECT_EQ(capturer.counts().partial, 1);

  first_row = "h9\n";  // the oldest row changed under the same size: trimmed, taken whole again
  EXPECT_EQ(text(), "h9\nh1\nh2\nh3\ns0\ns1");
  EXPECT_EQ(asked.size(), 4u);
  // A history that shrank or a pane resized cannot be captured in part:
  // tmux takes it whole in the same run.
  history = 2;
  EXPECT_EQ(text(), "h9\nh1\ns0\ns1");
  EXPECT_EQ(asked.size(), 5u);
  width = 90;
  EXPECT_EQ(text(), "h9\nh1\ns0\ns1");
  EXPECT_EQ(asked.size(), 6u);
  EXPECT_EQ(capturer.counts().runs, 6);
  now = 10.0;  // past the resync interval: whole, in one run
  EXPECT_EQ(text(), "h9\nh1\ns0\ns1");
  EXPECT_EQ(asked.size(), 7u);
  EXPECT_EQ(capturer.counts().whole, 5);
  EXPECT_EQ(capturer.resync("%1"), std::nullopt);  // not due: nothing asked
  EXPECT_EQ(asked.size(), 7u);

  // A key's echo past the interval is still taken in part; the whole
  // capture comes after it, from resync().
  now = 20.0;
  history = 3;
  EXPECT_EQ(capturer.capture("%1", FrameCapturer::Urgency::echo)->ansi_content, "h9\nh1\nh2\ns0\ns1");
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_EQ(asked[7].front(), (qt::RowRange{{1, true}, qt::RowBound{1, true}}));
  const auto whole = capturer.resync("%1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ansi_content, "h9\nh1\nh2\ns0\ns1");
  EXPECT_EQ(asked.size(), 9u);
  EXPECT_EQ(capturer.counts().whole, 6);
  EXPECT_EQ(capturer.resync("%1"), std::nullopt);

  // A pane whose history moved at its last capture has most likely moved
  // again: its history is asked first (not a second capture run). One that
  // kept still is asked straight away.
  const std::vector<bool> want_looked = {false, false, true, false, false, true, false, false, false};
  EXPECT_EQ(looked_first, want_looked);
}

TEST(FrameCapturer, GoneOrUnreadablePaneGivesNone) {
  TmuxServer tmux;
  FrameCapturer capturer(qt::capture_rows, [] { return 0.0; });
  EXPECT_EQ(capturer.capture("%999"), std::nullopt);
  EXPECT_EQ(capturer.capture("not-a-pane"), std::nullopt);
}

}  // namespace
