// The screen writer against a real terminal: this test program re-runs
// itself inside a tmux pane and writes the writer's frames to it; tmux's
// screen must then match the writer's own idea of it cell for cell, also
// after clusters whose width terminals disagree on.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/pane_app.hpp"
#include "support/tmux_server.hpp"
#include "termui/term/screen_writer.hpp"

namespace termui {
namespace {

constexpr int W = 30;
constexpr int H = 5;

std::vector<Strip> frame(const std::vector<std::string>& rows) {
  std::vector<Strip> out;
  for (const auto& r : rows) out.emplace_back(std::vector<Segment>{Segment(r)});
  return out;
}

// The frames, one per key the test sends: a screen full of "#", then rows
// with joined emoji, a heart with its emoji selector, a skin tone, wide
// characters and combining marks, then later output over them.
std::vector<std::vector<std::string>> frames() {
  const std::string hashes(W, '#');
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  return {
      {hashes, hashes, hashes, hashes, hashes},
      {"zwj " + family + "|END", "heart \u2764\uFE0F|V", "thumb \U0001F44D\U0001F3FD|T", "wide \u4E2D\u6587|W",
       "e\u0301 cafe\u0301|C"},
      {"zwj " + family + "|END later", "heart \u2764\uFE0F|V x", "thumb \U0001F44D\U0001F3FD|T y", "z", "done"},
  };
}

// Runs before main when the program is started in the pane.
const int writer_hook = quorvel::testing::run_as_pane_app("TERMUI_WRITER_OUT", [](const std::string& out) {
  termios saved{};
  ::tcgetattr(0, &saved);
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  ScreenWriter writer({W, H});
  int n = 0;
  for (const auto& rows : frames()) {
    const std::string bytes = writer.render(frame(rows));
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t k = ::write(1, bytes.data() + done, bytes.size() - done);
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
    std::string model;
    for (int y = 0; y < H; ++y) model += writer.row_text(y) + "\n";
    std::ofstream(out, std::ios::app) << "frame " << ++n << "\n" << model;
    char c;
    if (::read(0, &c, 1) != 1) break;  // the test's key: next frame
  }
  ::tcsetattr(0, TCSANOW, &saved);
});

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Lines of `text`, blanks at their ends dropped.
std::vector<std::string> lines(const std::string& text, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t at = from; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(rtrim(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at)));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

TEST(ScreenWriterOnATerminal, NoStaleCellsAfterClustersOfUncertainWidth) {
  quorvel::testing::TmuxServer tmux;
  quorvel::testing::PaneApp pane(tmux, "TERMUI_WRITER_OUT", "writer", W, H);
  pane.start();
  const int count = static_cast<int>(frames().size());
  for (int n = 1; n <= count; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const std::string mark = "frame " + std::to_string(n) + "\n";
    ASSERT_TRUE(quorvel::testing::wait_until(
        [&] { return quorvel::testing::read_file(pane.out()).find(mark) != std::string::npos; }))
        << quorvel::testing::read_file(pane.out());
    const std::string log = quorvel::testing::read_file(pane.out());
    std::vector<std::string> model = lines(log, log.find(mark) + mark.size());
    model.resize(H);
    // tmux has drawn the whole frame once its screen holds the model's last row.
    const bool same = quorvel::testing::wait_until([&] {
      std::vector<std::string> seen = lines(tmux.check({"capture-pane", "-p", "-t", "writer"}));
      seen.resize(H);
      return seen == model;
    });
    std::vector<std::string> seen = lines(tmux.check({"capture-pane", "-p", "-t", "writer"}));
    seen.resize(H);
    EXPECT_TRUE(same);
    for (int y = 0; y < H; ++y) EXPECT_EQ(seen[static_cast<std::size_t>(y)], model[static_cast<std::size_t>(y)]) << y;
    if (n > 1) {
      for (const auto& row : seen) EXPECT_EQ(row.find('#'), std::string::npos) << row;
    }
    tmux.check({"send-keys", "-t", "writer", "-l", "k"});
  }
}

}  // namespace
}  // namespace termui
