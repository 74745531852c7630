// The new-session dialog's completion reads whatever the user types or
// pastes as a path or a name: any value must give a proposal or none without
// an exception, and a proposal never carries a control character, keeps
// what was typed before the last component, and for names is a history name.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "quorvel/tui/widgets/dialogs.hpp"
#include "support/check.hpp"
#include "termui/widgets/text_util.hpp"

namespace fs = std::filesystem;
using fuzzsupport::check;
using namespace quorvel::tui::widgets::dialogs;

namespace {

fs::path g_home;

void make_tree() {
  char tmpl[] = "/tmp/quorvel-fuzz-home-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_home = tmpl;
  for (const char* d : {"Desktop", "code/src", "code/.git", "Alpine", "alpha/beta", ".hidden/x", "ctl/a\x01" "b"})
    fs::create_directories(g_home / d);
  fs::create_directory_symlink(g_home / "code", g_home / "link");
  fs::create_symlink(g_home / "gone", g_home / "dangling");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_home, ec);
  });
  ::setenv("HOME", g_home.c_str(), 1);
}

bool clean(const std::string& s) { return termui::widgets_detail::strip_controls(s, false) == s; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  PathSuggester paths(false);
  if (const auto p = paths.get_suggestion(value)) {
    check(!p->empty());
    check(!clean(value) || clean(*p));
    check(value.find('\0') == std::string::npos);
    // Everything up to the last "/" that was typed stays as typed.
    std::string head = value;
    while (head.ends_with('/')) head.pop_back();
    const std::size_t slash = head.rfind('/');
    if (slash != std::string::npos) check(p->compare(0, slash, head, 0, slash) == 0);
  }
  static const auto history = std::make_shared<const History>(
      History{{"api", "~/code", "shell"}, {"Alpha", "~/alpha", "codex"}, {"ctl\x07", "~/ctl", "shell"}});
  SessionNameSuggester names(history, false);
  if (const auto n = names.get_suggestion(value)) check(*n == "api" || *n == "Alpha");
  return 0;
}
