#pragma once
// A capture like `tmux capture-pane -e` of a busy program: lines of about
// 200 columns, colour changes every few words (16, 256 and truecolor), bold
// and reset runs, some CJK. Shared by the benchmarks that reflow it.
#include <random>
#include <string>
#include <vector>

namespace benchsupport {

inline std::vector<std::string> make_busy_capture(int lines_wanted = 2000, int columns = 200) {
  std::mt19937 rng(42);
  const char* words[] = {"build", "src/termui/text.cpp", "ok", "warning:", "12.5ms", "->", "漢字", "✓", "[INFO]",
                         "request", "GET", "/api/v1/items", "200", "compile", "link", "test"};
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(lines_wanted));
  for (int i = 0; i < lines_wanted; ++i) {
    std::string line;
    int cells = 0;
    while (cells < columns) {
      switch (rng() % 6) {
        case 0: line += "\x1b[" + std::to_string(31 + rng() % 7) + "m"; break;
        case 1: line += "\x1b[38;5;" + std::to_string(rng() % 256) + "m"; break;
        case 2:
          line += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
                  std::to_string(rng() % 256) + "m";
          break;
        case 3: line += "\x1b[1m"; break;
        case 4: line += "\x1b[0m"; break;
        default: break;
      }
      const std::string w = words[rng() % (sizeof words / sizeof *words)];
      line += w;
      line += ' ';
      cells += static_cast<int>(w.size()) + 1;
    }
    line += "\x1b[0m";
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace benchsupport
