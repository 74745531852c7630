#pragma once
// The dashboard's keys as the user reads them, in one table: `quorvel --help`
// prints it and the README's key table is it, word for word (a test compares
// the README with key_guide_markdown()). A key added here reaches both.
#include <string>
#include <string_view>

namespace quorvel::tui::app {

struct KeyGuideRow {
  std::string_view keys;  // markdown: literal keys in backticks
  std::string_view what;
};

inline constexpr KeyGuideRow KEY_GUIDE[] = {
    {"`j` `k`, Down Up", "select the next / previous session (the \"~ Home\" row clears the preview)"},
    {"`i`, Enter, a click on the preview", "Interactive Mode: your keystrokes go to the selected session"},
    {"Ctrl-]", "leave Interactive Mode"},
    {"Alt+Up, Alt+Down", "in Interactive Mode: previous / next session, still interactive"},
    {"`n`", "new session (name, directory with completion, tool; the launch history fills the form)"},
    {"`r`", "rename the selected session (a rename made with tmux is followed too)"},
    {"`x`", "stop the selected session (after confirmation); a stopped one's row is removed"},
    {"`=`", "resize the session's window to the preview"},
    {"Ctrl-\\", "hide / show the session list (drag the bar to resize it)"},
    {"Ctrl+Shift+C, Cmd+C", "copy the preview's selection (Interactive Mode selects text)"},
    {"`a`, `d`, `1`-`9`", "answer the selected session's permission prompt: allow, deny, choose an option"},
    {"Ctrl-P",
     "autopilot on / off for the selected session's running agent (also in Interactive Mode); it ends when that "
     "agent does"},
    {"`s`", "start a stopped session again (from its launch record; never while its tmux session still runs)"},
    {"Ctrl+U, a click on the update badge", "the update panel"},
    {"`b`", "file a bug report (saved under `~/.quorvel/reports`)"},
    {"Ctrl-Z", "suspend"},
    {"`q`, Ctrl-C", "quit; the sessions keep running in tmux and are listed at the next start"},
};

// The table as the README shows it: header, rule, one row per key.
std::string key_guide_markdown();

// What `quorvel --help` prints: usage, the keys (the same table as plain
// text, folded to 79 columns), the environment.
std::string help_text();

}  // namespace quorvel::tui::app
