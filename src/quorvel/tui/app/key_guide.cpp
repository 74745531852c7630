/*
 * Renders the KEY_GUIDE table two ways: as a markdown table with the backticks kept, and as the
 * --help text. In the help text each key line is indented two spaces, and its description is
 * folded into lines of at most 79 columns that start after a six-space indent.
 */
#include "quorvel/tui/app/key_guide.hpp"

namespace quorvel::tui::app {

namespace {

constexpr std::size_t HELP_WIDTH = 79;
constexpr std::string_view INDENT = "      ";

std::string without_backticks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '`') out.push_back(c);
  return out;
}

// Words of text folded at HELP_WIDTH, each line after INDENT.
void fold(std::string& out, std::string_view text) {
  // Columns used on the current output line, the indent included; zero means nothing is written on
  // it yet.
  std::size_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    // A word that would pass column 79 starts a new line. For example, at column 75 a four-letter
    // word needs 75+1+4=80, so it wraps. A word longer than the room after the indent still goes
    // whole on a line of its own.
    if (line > 0 && line + 1 + word.size() > HELP_WIDTH) {
      out += '\n';
      line = 0;
    }
    if (line == 0) {
      out += INDENT;
      line = INDENT.size();
    } else {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    // Skips the single space that ended the word; two spaces in a row give an empty word, which
    // adds one more space.
    at = end + 1;
  }
  out += '\n';
}

}  // namespace

std::string key_guide_markdown() {
  std::string out = "| key | what it does |\n|---|---|\n";
  for (const KeyGuideRow& row : KEY_GUIDE) {
    out += "| ";
    out += row.keys;
    out += " | ";
    out += row.what;
    out += " |\n";
  }
  return out;
}

std::string help_text() {
  std::string out =
      "usage: quorvel [--version] [--help]\n"
      "\n"
      "Terminal dashboard for AI coding-agent sessions in tmux: sessions on the\n"
      "left, a live preview on the right, Interactive Mode to type into one.\n"
      "\n"
      "keys:\n";
  for (const KeyGuideRow& row : KEY_GUIDE) {
    out += "  " + without_backticks(row.keys) + "\n";
    fold(out, without_backticks(row.what));
  }
  out +=
      "\n"
      "environment: QUORVEL_TMUX_BIN, QUORVEL_TMUX_SOCKET, QUORVEL_DEBUG=1\n";
  return out;
}

}  // namespace quorvel::tui::app
