// The detection tables against the screens the agent suite captured from the
// real agent CLIs (tests/fixtures/agents/real/<tool>-<version>/), each with
// what it must be read as (expected.tsv, written by the suite beside them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvel/core/session/answers.hpp"
#include "quorvel/core/session/detect.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quorvel::core::session;
using quorvel::testing::read_file;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  if (!line.empty() && line.back() == '\t') out.emplace_back();  // an empty last field
  return out;
}

std::string keys_text(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + k;
  return out.empty() ? "-" : out;
}

std::string prompt_text(qs::PromptKind k) {
  return k == qs::PromptKind::PERMISSION ? "permission" : k == qs::PromptKind::QUESTION ? "question" : "none";
}

TEST(DetectRealScreens, EveryCapturedScreen) {
  const fs::path root = fs::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/agents/real";
  std::size_t screens = 0;
  for (const auto& version : fs::directory_iterator(root)) {
    std::ifstream in(version.path() / "expected.tsv");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto f = fields(line);
      ASSERT_EQ(f.size(), 10u) << line;
      const std::string& step = f[0];
      const std::string& tool = f[1];
      SCOPED_TRACE(version.path().filename().string() + "/" + step);
      const std::string screen = read_file(version.path() / (step + ".txt"));
      ASSERT_FALSE(screen.empty());
      const auto o = qs::observe(tool, screen, f[2] == "1", true);
      EXPECT_EQ(qs::to_string(o.status), f[3]) << screen;
      EXPECT_EQ(prompt_text(o.prompt), f[4]);
      EXPECT_EQ(std::to_string(o.choices.size()), f[5]);
      EXPECT_EQ(keys_text(qs::answer_keys(tool, o, qs::Answer::allow())), f[6]);
      EXPECT_EQ(keys_text(qs::answer_keys(tool, o, qs::Answer::deny())), f[7]);
      EXPECT_EQ(keys_text(qs::autopilot_keys(tool, o)), f[8]);
      EXPECT_EQ(o.description, f[9]);
      ++screens;
    }
  }
  // Every pinned version's screens are here (six versions, six screens at least each).
  EXPECT_GE(screens, 36u);
}

}  // namespace
