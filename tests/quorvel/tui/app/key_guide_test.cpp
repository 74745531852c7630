// The keys have one source: `quorvel --help` prints the key guide, and the
// README's key table is the guide's table, row for row.
#include "quorvel/tui/app/key_guide.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::app {
namespace {

std::string without_backticks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '`') out.push_back(c);
  return out;
}

// The README's table that starts with the guide's header, to the first line
// after it that is no table row.
std::string readme_key_table() {
  std::ifstream in(testsupport::source_dir() / "README.md");
  std::string out;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (!in_table && line == "| key | what it does |") in_table = true;
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    out += line + "\n";
  }
  return out;
}

TEST(KeyGuide, TheReadmeTableIsTheGuide) {
  EXPECT_EQ(readme_key_table(), key_guide_markdown())
      << "README.md's key table differs from the key guide (quorvel/tui/app/key_guide.hpp); the table it should be:\n"
      << key_guide_markdown();
}

TEST(KeyGuide, HelpListsEveryKeyFoldedToItsWidth) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  const auto out = dir / "out";
  base::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out_fd);
  base::Child child = base::spawn({std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel", "--help"},
                                  {.stdin_fd = -1, .stdout_fd = out_fd.get()});
  const auto status = child.wait(120.0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string printed = testsupport::read_text(out);
  EXPECT_EQ(printed, help_text());

  // Every key and every word of what it does, in order, none of it in
  // markdown; no line past 79 columns.
  std::size_t at = 0;
  for (const KeyGuideRow& row : KEY_GUIDE) {
    SCOPED_TRACE(row.keys);
    const std::string keys = "  " + without_backticks(row.keys) + "\n";
    at = printed.find(keys, at);
    ASSERT_NE(at, std::string::npos) << printed;
    std::istringstream words(without_backticks(row.what));
    for (std::string word; words >> word;) {
      at = printed.find(word, at);
      ASSERT_NE(at, std::string::npos) << word << "\n" << printed;
    }
  }
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_EQ(printed.find('`'), std::string::npos);
}

}  // namespace
}  // namespace quorvel::tui::app
