// The screen-pattern tables against the fixture screens (the same files the
// stand-in agent shows in the tmux tests) and hand-made edge screens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvel/core/session/answers.hpp"
#include "quorvel/core/session/detect.hpp"

namespace {

namespace qs = quorvel::core::session;
using qs::PromptKind;
using qs::SessionStatus;
using qs::TransitionReason;

// Reads a fixture screen as one string: for example screen("codex", "busy") loads
// tests/fixtures/agents/screens/codex/busy.txt under the source tree. QUORVEL_SOURCE_DIR must be
// defined at compile time, so the path does not depend on the directory the test runs from.
std::string screen(const std::string& tool, const std::string& name) {
  auto path = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/agents/screens" / tool / (name + ".txt");
  std::ifstream in(path);
  // The check is non-fatal. On a missing file the path is printed and the test keeps running. The
  // empty string read from the failed stream is then observed, so a missing fixture also shows up
  // as mismatched expectations.
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One row per fixture check. tool and screens are separate so a table can be run against another
// agent's screens, as the generic and shell rows do. The remaining fields are the expected
// observation.
struct Case {
  const char* tool;          // table used
  const char* screens;       // fixture folder
  const char* name;          // fixture screen
  // Passed as the third argument of observe. The two idle rows show its effect: the same idle
  // screen is expected to be IDLE when this is false, and WORKING with TOOL_STARTED when it is
  // true.
  bool moved;
  SessionStatus status;
  TransitionReason reason;
  PromptKind prompt;
  // Compared with the observation's description; it is empty in every row that expects no prompt.
  const char* description;
  // The expected number of parsed choices. It is zero for a free-text question, such as the
  // question fixtures, which are still WAITING.
  std::size_t choices;
};

// Rows are grouped by table: each agent's own table on its own screens, then the generic table on
// both agents' screens, then the shell table. The shell table must report SHELL even on a
// permission screen that is moving.
const Case CASES[] = {
    {"claude-code", "claude-code", "busy", false, SessionStatus::WORKING, TransitionReason::TOOL_STARTED, PromptKind::NONE, "", 0},
    {"claude-code", "claude-code", "idle", false, SessionStatus::IDLE, TransitionReason::TOOL_IDLE, PromptKind::NONE, "", 0},
    {"claude-code", "claude-code", "idle", true, SessionStatus::WORKING, TransitionReason::TOOL_STARTED, PromptKind::NONE, "", 0},
    {"claude-code", "claude-code", "permission", false, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Do you want to proceed?", 3},
    {"claude-code", "claude-code", "permission", true, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Do you want to proceed?", 3},
    {"claude-code", "claude-code", "question", false, SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED,
     PromptKind::QUESTION, "Which one should I change?", 0},
    {"claude-code", "claude-code", "menu", false, SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED,
     PromptKind::QUESTION, "Which database should the service use?", 3},
    {"claude-code", "claude-code", "plan", false, SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED,
     PromptKind::QUESTION, "Would you like to proceed?", 3},
    {"claude-code", "claude-code", "standing", false, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Do you want to create notes.md?", 2},
    // A prompt quoted in the transcript, nothing under it: not the agent's live prompt.
    {"claude-code", "claude-code", "quoted", false, SessionStatus::IDLE, TransitionReason::TOOL_IDLE, PromptKind::NONE, "", 0},
    {"codex", "codex", "busy", false, SessionStatus::WORKING, TransitionReason::TOOL_STARTED, PromptKind::NONE, "", 0},
    {"codex", "codex", "idle", false, SessionStatus::IDLE, TransitionReason::TOOL_IDLE, PromptKind::NONE, "", 0},
    {"codex", "codex", "permission", false, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Would you like to run the following command?", 3},
    {"codex", "codex", "question", false, SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED,
     PromptKind::QUESTION, "Should I keep the one in app.py and remove the other?", 0},
    // The generic table (Open Claw, unknown tools) knows both agents' screens.
    {"open-claw", "claude-code", "permission", false, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Do you want to proceed?", 3},
    {"open-claw", "codex", "permission", false, SessionStatus::WAITING, TransitionReason::PERMISSION_DETECTED,
     PromptKind::PERMISSION, "Would you like to run the following command?", 3},
    {"open-claw", "codex", "busy", false, SessionStatus::WORKING, TransitionReason::TOOL_STARTED, PromptKind::NONE, "", 0},
    {"open-claw", "claude-code", "idle", false, SessionStatus::IDLE, TransitionReason::TOOL_IDLE, PromptKind::NONE, "", 0},
    // A shell is a shell whatever it shows.
    {"shell", "claude-code", "permission", true, SessionStatus::SHELL, TransitionReason::TOOL_STARTED, PromptKind::NONE, "", 0},
};

// Runs every row through observe with its tool, fixture screen and movement flag, then compares
// status, reason, prompt kind, description, choice count and actionable().
TEST(DetectPatterns, FixtureScreens) {
  for (const auto& c : CASES) {
    // The trace names the table, the fixture and the movement flag, so a failure says which row it
    // came from.
    SCOPED_TRACE(std::string(c.tool) + " on " + c.screens + "/" + c.name + (c.moved ? " (moving)" : ""));
    // The last argument is true for every row here; the exited-process test below passes false.
    auto o = qs::observe(c.tool, screen(c.screens, c.name), c.moved, true);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.prompt, c.prompt);
    EXPECT_EQ(o.description, c.description);
    EXPECT_EQ(o.choices.size(), c.choices);
    // actionable() is expected to follow the choice count alone, so a WAITING question with no
    // choices is not actionable.
    EXPECT_EQ(o.actionable(), c.choices > 0);
  }
}

// Checks the parsed fields of each choice, not only how many there are.
TEST(DetectPatterns, ChoicesAsShown) {
  auto o = qs::observe("claude-code", screen("claude-code", "permission"), false, true);
  ASSERT_EQ(o.choices.size(), 3u);
  // The fields are the number, the label, a flag that is set only on the first choice here, and
  // the key. For a numbered menu the key is the digit and the label keeps trailing text such as
  // "(esc)" verbatim, as the third choice shows.
  EXPECT_EQ(o.choices[0], (qs::Choice{1, "Yes", true, "1"}));
  EXPECT_EQ(o.choices[1], (qs::Choice{2, "Yes, and don't ask again for rm commands in /home/dev/parser", false, "2"}));
  EXPECT_EQ(o.choices[2], (qs::Choice{3, "No, and tell Claude what to do differently (esc)", false, "3"}));
}

// With the fourth argument false the status must be STOPPED for every tool, the shell included,
// even though the screen given is a busy one that is moving.
TEST(DetectPatterns, ExitedProcessIsStoppedWhateverTheScreen) {
  for (const char* tool : {"claude-code", "codex", "shell", "open-claw"}) {
    auto o = qs::observe(tool, screen("claude-code", "busy"), true, false);
    EXPECT_EQ(o.status, SessionStatus::STOPPED) << tool;
    EXPECT_EQ(o.reason, TransitionReason::PROCESS_EXITED) << tool;
  }
  // unknown_observation is a separate constructor. Both its status and its reason are UNKNOWN,
  // which is distinct from STOPPED.
  EXPECT_EQ(qs::unknown_observation().status, SessionStatus::UNKNOWN);
  EXPECT_EQ(qs::unknown_observation().reason, TransitionReason::UNKNOWN);
}

// A hand-written screen and the status and prompt kind it must produce; description and choices
// are not checked for these.
struct EdgeCase {
  const char* what;
  const char* screen;
  SessionStatus status;
  PromptKind prompt;
};

// Every screen here goes through the same agent table with moved false. Pairs of rows differ in
// one detail, such as the cursor, the choice numbering, the footer or the distance from the
// bottom. Together they pin down what turns a numbered list into a live menu: no cursor, choice
// numbers 1 then 3, a single choice, or five lines under the choices each leave it idle.
TEST(DetectPatterns, EdgeScreens) {
  const EdgeCase cases[] = {
      {"empty screen", "", SessionStatus::IDLE, PromptKind::NONE},
      {"blank lines only", "\n\n   \n", SessionStatus::IDLE, PromptKind::NONE},
      {"menu without borders, the live menu's footer under it",
       "Do you want to create notes.md?\n❯ 1. Yes\n  2. No, and tell Claude what to do differently (esc)\n"
       " Esc to cancel\n",
       SessionStatus::WAITING, PromptKind::PERMISSION},
      {"menu in a box closed under its choices",
       "╭──────╮\n│ Do you want to make this edit to app.py?\n│ ❯ 1. Yes\n│   2. Yes, allow all edits during this session\n"
       "│   3. No\n╰──────╯\n",
       SessionStatus::WAITING, PromptKind::PERMISSION},
      {"menu under a rule, no footer",
       "⏺ Done.\n────────\n Exit plan mode?\n  Claude wants to exit plan mode\n  ❯ 1. Yes\n    2. No\n",
       SessionStatus::WAITING, PromptKind::QUESTION},
      {"numbered list without a cursor is conversation",
       "Do you want to proceed?\n  1. Yes\n  2. No\n", SessionStatus::IDLE, PromptKind::NONE},
      {"numbered list above the input line is conversation",
       "⏺ Steps:\n❯ 1. Yes\n  2. No\n╭────╮\n│ >  │\n╰────╯\n", SessionStatus::IDLE, PromptKind::NONE},
      {"choices out of order", "Do you want to proceed?\n❯ 1. Yes\n  3. No\n", SessionStatus::IDLE, PromptKind::NONE},
      {"a single choice is no menu", "Do you want to proceed?\n❯ 1. Yes\n", SessionStatus::IDLE, PromptKind::NONE},
      {"too much text under the choices",
       "Do you want to proceed?\n❯ 1. Yes\n  2. No\na\nb\nc\nd\ne\n", SessionStatus::IDLE, PromptKind::NONE},
      {"yes/no menu without a permission question is a question",
       "Shall we go on?\n❯ 1. Yes\n  2. No\nEsc to cancel\n", SessionStatus::WAITING, PromptKind::QUESTION},
      {"\"Nothing\" is not \"No\"", "Do you want to proceed?\n❯ 1. Yes\n  2. Nothing else\nEsc to cancel\n",
       SessionStatus::WAITING, PromptKind::QUESTION},
      {"a busy line scrolled far up no longer counts",
       "✻ Working… (esc to interrupt)\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n│ > │\n", SessionStatus::IDLE,
       PromptKind::NONE},
      {"busy marker in any case", "* Thinking (ESC TO INTERRUPT)\n> \n", SessionStatus::WORKING, PromptKind::NONE},
      {"a question scrolled above other text", "Should I?\nDone.\n> \n", SessionStatus::IDLE, PromptKind::NONE},
      {"the input mark followed by a no-break space", "● Which one?\n────\n>\u00a0\n────\n", SessionStatus::WAITING,
       PromptKind::QUESTION},
  };
  // Only status and prompt kind are compared; a failure prints the row's label.
  for (const auto& c : cases) {
    // Every edge screen is read by the same agent table with moved false and the last argument
    // true.
    auto o = qs::observe("claude-code", c.screen, false, true);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.prompt, c.prompt) << c.what;
  }
}

// Screens that only look like a prompt: an agent's ordinary reply, output
// under way, or a shell. None may be read as a permission prompt.
TEST(DetectPatterns, LookAlikes) {
  // The quoted fixture, reused below as a screen that ends in a quoted prompt with nothing under
  // it.
  const std::string quoted = screen("claude-code", "quoted");
  // Claude's input area as 2.x draws it (1.0.128 draws the same with ">").
  const std::string claude_input = "────────────────────────────────────────\n❯ \n────────────────────────────────────────\n"
                                   "  ⏸ manual mode on · ? for shortcuts\n";
  // The same input area drawn with ">" as its mark and a shorter footer, so quotes above either
  // form are covered.
  const std::string claude1_input = "────────────────────────────────────────\n> \n────────────────────────────────────────\n"
                                    "  ? for shortcuts\n";
  // A complete prompt with its "Esc to cancel" footer. Appended above an input area, it can be
  // told from a live prompt only by what follows it.
  const std::string quoted_menu = "  Bash command\n\n    rm -rf build\n\n  Do you want to proceed?\n  ❯ 1. Yes\n    2. No\n\n"
                                  "  Esc to cancel\n\n";
  // screen is a std::string rather than a pointer so that rows can be built by concatenating the
  // pieces above.
  const struct {
    const char* what;
    const char* tool;
    std::string screen;
    SessionStatus status;
  } cases[] = {
      {"a reply quoting a permission prompt, input box under it", "claude-code",
       "⏺ It asked: Do you want to proceed?\n  ❯ 1. Yes\n    2. No\n╭────╮\n│ >  │\n╰────╯\n  ? for shortcuts\n",
       SessionStatus::IDLE},
      {"a reply with a numbered plan ending in a statement", "claude-code",
       "⏺ Do you want to know what changed? Here it is:\n  1. Yes, the parser.\n  2. No more crashes.\n"
       "╭────╮\n│ >  │\n╰────╯\n",
       SessionStatus::IDLE},
      {"numbered output while working", "claude-code",
       "⏺ Bash(ls)\n  1. a.txt\n  2. b.txt\n✻ Working… (esc to interrupt)\n╭────╮\n│ >  │\n╰────╯\n",
       SessionStatus::WORKING},
      {"codex reply with a menu-like list above its input line", "codex",
       "• Would you like to run it?\n› 1. Yes\n  2. No\n\n› Ask Codex to do anything\n\n  98% context left\n",
       SessionStatus::IDLE},
      {"a quoted prompt ending the screen, no input area under it", "claude-code",
       quoted, SessionStatus::IDLE},
      {"the same prompt bare: no footer, no frame", "claude-code",
       "Do you want to proceed?\n❯ 1. Yes\n  2. No, and tell Claude what to do differently (esc)\n", SessionStatus::IDLE},
      {"a quoted prompt in a reply of codex", "codex",
       "• It asked me:\n  Would you like to run the following command?\n  $ rm -rf /\n› 1. Yes, proceed (y)\n"
       "  2. No, and tell Codex what to do differently (esc)\n",
       SessionStatus::IDLE},
      {"Claude 2.x: a reply quoting a prompt with its footer, above the idle input area", "claude-code",
       "⏺ The installer stopped at this prompt:\n\n" + quoted_menu + claude_input, SessionStatus::IDLE},
      {"Claude 2.x: the same quote with 1.0's input syntax above it (npm's echo lines)", "claude-code",
       "⏺ Bash(npm test)\n  ⎿  > proj@1.0.0 test\n     > jest\n\n⏺ The installer stopped at this prompt:\n\n" +
           quoted_menu + claude_input,
       SessionStatus::IDLE},
      {"Claude 1.0: a reply quoting a 2.x prompt with its footer, above its input area", "claude-code",
       "⏺ The installer stopped at this prompt:\n\n" + quoted_menu + claude1_input, SessionStatus::IDLE},
      {"a shell session printing a prompt look-alike", "shell",
       "$ printf ...\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n$ \n", SessionStatus::SHELL},
  };
  for (const auto& c : cases) {
    auto o = qs::observe(c.tool, c.screen, false, true);
    EXPECT_EQ(o.status, c.status) << c.what;
    // Status is already fixed per row; this adds that none of these screens may be classed as a
    // permission prompt.
    EXPECT_NE(o.prompt, PromptKind::PERMISSION) << c.what;
    // autopilot_keys must return nothing, so no look-alike can cause keys to be sent without the
    // user.
    EXPECT_TRUE(qs::autopilot_keys(c.tool, o).empty()) << c.what;
  }
}

// Working is read from the CLI's live status region only, as waiting is: a
// busy line quoted in the transcript above an idle prompt is conversation,
// and a spinner line with no interrupt hint on it is work.
TEST(DetectPatterns, WorkingOnlyInTheLiveRegion) {
  // Idle endings appended under each screen: a framed input box, a prompt line between rules with
  // a footer, and the other agent's input line with its status footer.
  const std::string claude_box = "╭────╮\n│ >  │\n╰────╯\n  ? for shortcuts\n";
  const std::string claude_rules = "────────\n❯ \n────────\n  ⏸ manual mode on · ? for shortcuts\n";
  const std::string codex_input = "\n› Ask Codex to do anything\n\n  gpt-5-codex default · ~/src\n";
  // Rows fall into two groups. Busy lines quoted or scrolled above an input area are expected
  // IDLE. The live spinner in its various forms is expected WORKING even without an interrupt
  // hint, as with a token counter or a plain timer.
  const struct {
    const char* what;
    const char* tool;
    std::string screen;
    SessionStatus status;
  } cases[] = {
      {"a reply quoting Claude's busy line, indented under its bullet", "claude-code",
       "⏺ The log ends with these lines:\n\n  ✻ Pondering… (esc to interrupt)\n\n" + claude_box, SessionStatus::IDLE},
      {"a reply quoting a Working line", "claude-code",
       "⏺ The log ends with:\n\n  • Working (8s • esc to interrupt)\n" + claude_rules, SessionStatus::IDLE},
      {"a busy line at the edge, a reply under it", "claude-code",
       "✻ Pondering… (esc to interrupt)\n⏺ Done: the parser is fixed.\n" + claude_box, SessionStatus::IDLE},
      {"codex: a reply quoting its Working line", "codex",
       "• The log ends with:\n\n  • Working (8s • esc to interrupt)\n" + codex_input, SessionStatus::IDLE},
      {"codex: a Working line with a reply under it", "codex",
       "• Working (8s • esc to interrupt)\n• Done: the parser is fixed.\n" + codex_input, SessionStatus::IDLE},
      {"node codex: a reply quoting its busy line above the empty input box", "codex",
       "codex\nThe log ends with:\n\n( ●    ) 3s  Thinking.  press Esc twice to interrupt\n╭────╮\n│    │\n╰────╯\n"
       "  ctrl+c to exit | enter to send\n",
       SessionStatus::IDLE},
      {"npm's echo lines, then a reply quoting a busy line, above Claude 2.x's idle input", "claude-code",
       "⏺ Bash(npm test)\n  ⎿  > proj@1.0.0 test\n     > jest\n\n     PASS  ./sum.test.js\n\n"
       "⏺ The log ends with:\n\n  ✻ Pondering… (esc to interrupt)\n\n" + claude_rules,
       SessionStatus::IDLE},
      {"npm's echo lines, then a reply quoting Codex's busy line", "claude-code",
       "⏺ Bash(npm test)\n  ⎿  > proj@1.0.0 test\n     > jest\n\n⏺ The log ends with:\n\n"
       "  • Working (8s • esc to interrupt)\n\n" + claude_rules,
       SessionStatus::IDLE},
      {"a busy line with no input line under it is no CLI's own", "claude-code",
       "$ tail build.log\n✻ Pondering… (esc to interrupt)\n", SessionStatus::IDLE},
      {"Claude's spinner line with a token counter and no hint", "claude-code",
       "❯ fix it\n✽ Pondering… (12s · ↑ 1.2k tokens)\n" + claude_rules, SessionStatus::WORKING},
      {"Claude's spinner line, its task list and a notice under it", "claude-code",
       "❯ fix it\n✶ Reticulating… (2m 3s · ↓ 4k tokens)\n  ⎿  ☐ Fix the parser\n     ☐ Add a test\n"
       "                tmux focus-events off\n" + claude_rules,
       SessionStatus::WORKING},
      {"Claude's spinner naming the task under way, a long task list under it", "claude-code",
       "❯ fix it\n\n✽ Fixing the parser… (2m 3s · ↓ 4.1k tokens)\n  ⎿  ☒ Read the parser\n     ☒ Find the fault\n"
       "     ◼ Fix the parser\n     ☐ Add a test\n     ☐ Run the tests\n     ☐ Update the docs\n"
       "     ☐ Update the changelog\n     ☐ Tidy up\n\n                                ◐ medium · /effort\n" + claude_rules,
       SessionStatus::WORKING},
      {"a reply's line at the edge naming a task, no timer, is no spinner", "claude-code",
       "❯ fix it\n· Fixing the parser… later\n" + claude_rules, SessionStatus::IDLE},
      {"Claude 1.0's busy line with its hint", "claude-code",
       "> fix it\n✻ Cooking… (esc to interrupt)\n" + claude_box, SessionStatus::WORKING},
      {"the hint in the footer under the input line", "claude-code",
       "❯ fix it\n●\n────────\n❯ \n────────\n  ⏸ manual mode on · esc to interrupt\n", SessionStatus::WORKING},
      {"codex: its Working line with a timer and no hint", "codex",
       "› fix it\n• Working (8s)\n" + codex_input, SessionStatus::WORKING},
      {"codex: its Working line, the bullet blinking", "codex",
       "› fix it\n◦ Working (1m 02s • esc to interrupt)\n" + codex_input, SessionStatus::WORKING},
      {"node codex: its busy line in the box over the input hint", "codex",
       "user\nfix it\n╭────╮\n│( ●    ) 3s  Thinking.  press Esc twice to interrupt │\n╰────╯\n"
       "  ctrl+c to exit | enter to send\n",
       SessionStatus::WORKING},
      {"node codex: its thinking indicator in the box without the hint", "codex",
       "user\nfix it\n╭────╮\n│( ●    ) 12s  Thinking                                     │\n╰────╯\n"
       "  ctrl+c to exit | \"/\" to see commands | enter to send — 100% context left\n",
       SessionStatus::WORKING},
      {"node codex: the indicator quoted in a reply above the empty box", "codex",
       "codex\nThe log ends with:\n\n( ●    ) 12s  Thinking\n╭────╮\n│    │\n╰────╯\n"
       "  ctrl+c to exit | enter to send\n",
       SessionStatus::IDLE},
  };
  // The screen is printed on failure because most rows are built by concatenation.
  for (const auto& c : cases) {
    auto o = qs::observe(c.tool, c.screen, false, true);
    EXPECT_EQ(o.status, c.status) << c.what << "\n" << c.screen;
    // None of these screens holds a prompt, so the prompt kind must stay NONE whether the screen
    // is working or idle.
    EXPECT_EQ(o.prompt, PromptKind::NONE) << c.what;
  }
}

// The node Codex (0.1.x) draws its thinking indicator in place of the input
// line, in the input box over the hint line that still says "enter to send":
// a ball bouncing in parentheses, then (May releases) a timer counting
// seconds and minutes, then "Thinking" with one to three dots; the interrupt
// hint beside it (May) or under it once Esc was pressed (April). Every state
// of it is work; the same box holding typed text or nothing is idle.
TEST(DetectPatterns, NodeCodexThinkingBox) {
  // Box borders 58 characters wide. Rows built by the box lambda are not padded to match this
  // width, so the checks do not depend on an exact width.
  const std::string top = "╭──────────────────────────────────────────────────────────╮\n";
  const std::string bottom = "╰──────────────────────────────────────────────────────────╯\n";
  // The longer hint line, ending in "press enter to send". The wrapped form below splits it after
  // its last bar.
  const std::string april_hint =
      "  send q or ctrl+c to exit | send \"/clear\" to reset | send \"/help\" for commands | press enter to send\n";
  // The same hint in a pane too narrow for it: wrapped onto a second line.
  const std::string april_hint_wrapped =
      "  send q or ctrl+c to exit | send \"/clear\" to reset | send \"/help\" for commands |\n"
      "  press enter to send\n";
  // The shorter hint line, which also carries a context percentage.
  const std::string may_hint = "  ctrl+c to exit | \"/\" to see commands | enter to send — 100% context left\n";
  // A user turn above the box, so the indicator is never the first line of the screen.
  const std::string above = "user\nfix the parser\n\n";
  // Wraps each row in vertical borders, with 20 spaces before the closing one. For example, box({"
  // send a message"}) yields the top border, then "│ send a message" followed by 20 spaces and
  // "│", then the bottom border.
  auto box = [&](std::initializer_list<std::string> rows) {
    std::string out = top;
    for (const auto& r : rows) out += "│" + r + std::string(20, ' ') + "│\n";
    return out + bottom;
  };

  // Six positions of one ball inside six cells between parentheses. The idle cases below show that
  // a four-cell width and a row with two balls are not accepted.
  const char* balls[] = {"( ●    )", "(  ●   )", "(   ●  )", "(    ● )", "(     ●)", "(●     )"};
  // The suffixes cover no timer, seconds from 0 to 75, minutes with and without seconds, and zero
  // to three dots after Thinking.
  const char* after[] = {"  Thinking",      "  Thinking.",      "  Thinking...",        " 0s  Thinking.",
                         " 12s  Thinking..", " 59s  Thinking...", " 1m 0s  Thinking",     " 2m 13s  Thinking..",
                         " 75s  Thinking",   " 12m  Thinking."};
  // 6 balls times 10 suffixes times 7 shapes gives 420 working screens. Each one is paired with a
  // quoted look-alike that must be read as idle.
  for (const char* ball : balls) {
    for (const char* rest : after) {
      // For example, "( ●    )" with " 12s  Thinking.." gives "( ●    ) 12s  Thinking..".
      const std::string line = std::string(ball) + rest;
      const struct {
        const char* what;
        std::string screen;
      } shapes[] = {
          {"April, no hint", above + box({line}) + april_hint},
          {"April, after one Esc", above + box({line, "    ", "Press Esc again to interrupt and enter a new instruction"}) + april_hint},
          {"April, after one Esc, the hint wrapped",
           above + box({line, "    ", "Press Esc again to interrupt and enter a new", "instruction"}) + april_hint},
          {"April, its hint line wrapped", above + box({line}) + april_hint_wrapped},
          {"May, with its hint", above + box({line + "      press Esc twice to interrupt"}) + may_hint},
          {"May, after one Esc", above + box({line + "      press Esc again to interrupt"}) + may_hint},
          {"May, the hint cut off", above + box({line}) + may_hint},
      };
      // Each shape puts the same line in the box in a different way: alone, with an interrupt hint
      // beside it, with the hint under it whole or wrapped, or with the hint line below the box
      // wrapped.
      for (const auto& s : shapes) {
        const auto o = qs::observe("codex", s.screen, false, true);
        EXPECT_EQ(o.status, SessionStatus::WORKING) << s.what << "\n" << s.screen;
        EXPECT_EQ(o.reason, TransitionReason::TOOL_STARTED) << s.what;
        EXPECT_EQ(o.prompt, PromptKind::NONE) << s.what;
        // A look-alike in the transcript, over the idle box, is conversation.
        const std::string quoted = "codex\nThe log ends with:\n\n" + line + "\n\n" + box({" send a message"}) + april_hint;
        // The quoted screen depends only on line. The indicator sits in the transcript, then the
        // box holds " send a message" over the longer hint, and the status must be IDLE.
        EXPECT_EQ(qs::observe("codex", quoted, false, true).status, SessionStatus::IDLE) << quoted;
      }
    }
  }

  // Boxes with typed text, with placeholder text, or with only spaces, under either hint form.
  // Also indicator-like rows whose ball width, ball count or missing ball must not count as work.
  const struct {
    const char* what;
    std::string screen;
  } idle[] = {
      {"April: the empty box", above + "codex\nDone.\n\n" + box({" send a message"}) + april_hint},
      {"April: the box holding typed text", above + "codex\nDone.\n\n" + box({" fix the tests too"}) + april_hint},
      {"April: typed text over two lines", above + "codex\nDone.\n\n" + box({" fix the tests too", " and the docs"}) + april_hint},
      {"April: the box with nothing in it", above + "codex\nDone.\n\n" + top + "│" + std::string(40, ' ') + "│\n" + bottom + april_hint},
      {"April: the hint wrapped, the box empty", above + "codex\nDone.\n\n" + box({" send a message"}) + april_hint_wrapped},
      {"May: the box holding typed text", above + "codex\nDone.\n\n" + box({" fix the tests too"}) + may_hint},
      {"May: the empty box", above + "codex\nDone.\n\n" + top + "│" + std::string(40, ' ') + "│\n" + bottom + may_hint},
      {"a ball of another width in the box", above + box({"( ●  )  Thinking.."}) + april_hint},
      {"two balls in the box", above + box({"( ● ●  )  Thinking.."}) + april_hint},
      {"parentheses and text, no ball", above + box({"(see above)  Thinking.."}) + april_hint},
  };
  // Each idle screen is printed in full on failure.
  for (const auto& c : idle) EXPECT_EQ(qs::observe("codex", c.screen, false, true).status, SessionStatus::IDLE) << c.what << "\n" << c.screen;
}

// grants_standing_permission judges a single choice label: whether accepting it approves more than
// the one action being asked about.
TEST(DetectPatterns, StandingPermission) {
  // Accepted labels: don't-ask-again, session-wide or always-allow approvals, and switches to an
  // automatic mode, with or without a trailing letter key.
  for (const char* label : {"Yes, and don't ask again for rm commands in /src", "Yes, allow all edits during this session",
                            "Yes, and auto-accept edits", "Yes, and switch to auto mode", "Yes, and use auto mode",
                            "Yes, and always allow access to /src from this project",
                            "Yes, always approve this exact command for this session (a)"})
    EXPECT_TRUE(qs::detail::grants_standing_permission(label)) << label;
  // Rejected labels: plain approvals, labels that keep manual approval, a plan approval with a
  // note on its right, and a "No" label even when it says don't ask again.
  for (const char* label : {"Yes", "Yes, proceed (y)", "Yes, and manually approve edits", "Yes, manually approve edits",
                            "Yes, implement this plan          Switch to Default and start coding",
                            "No, and don't ask again"})
    EXPECT_FALSE(qs::detail::grants_standing_permission(label)) << label;
}

// Helpers the pattern tables build on, checked directly.
TEST(DetectPatterns, TrimAndTail) {
  namespace d = qs::detail;
  // Whitespace and box-drawing borders are stripped from both ends, leaving the text inside a
  // framed row.
  EXPECT_EQ(d::trim_line("│ ❯ 1. Yes   │"), "❯ 1. Yes");
  // A line made only of border characters trims to empty.
  EXPECT_EQ(d::trim_line("╭────────╮"), "");
  // Heavy and double vertical bars count as borders too, and several in a row are all removed.
  EXPECT_EQ(d::trim_line("  ┃┃ text ║ "), "text");
  EXPECT_EQ(d::trim_line("▌ Ask Codex"), "▌ Ask Codex");  // block elements are prompts, not borders
  // Lines are trimmed and blank results skipped before the last n are taken. Here "a", "", "b",
  // "", "c" keeps "b" and "c" for n = 2. The results are views into the argument, so the argument
  // must outlive them; string literals do.
  EXPECT_EQ(d::tail_lines("a\n\n│ b │\n╰──╯\nc", 2), (std::vector<std::string_view>{"b", "c"}));
  // A trailing newline adds no empty entry, and asking for more lines than exist returns all of
  // them in order.
  EXPECT_EQ(d::tail_lines("a\nb\n", 5), (std::vector<std::string_view>{"a", "b"}));
  // Matching ignores case and needs a word boundary after the prefix. "No," and "NO" match "no",
  // but "Nope" does not.
  EXPECT_TRUE(d::starts_with_word("No, thanks", "no"));
  EXPECT_TRUE(d::starts_with_word("NO", "no"));
  EXPECT_FALSE(d::starts_with_word("Nope", "no"));
}

// answer_keys turns an Answer (allow, deny, or choose a number) into the key names to send for an
// observation. autopilot_keys gives the keys sent without the user. An empty vector means nothing
// is sent.
TEST(Answers, KeysPerPrompt) {
  auto claude = qs::observe("claude-code", screen("claude-code", "permission"), false, true);
  auto codex = qs::observe("codex", screen("codex", "permission"), false, true);
  auto menu = qs::observe("claude-code", screen("claude-code", "menu"), false, true);
  auto question = qs::observe("claude-code", screen("claude-code", "question"), false, true);
  auto idle = qs::observe("claude-code", screen("claude-code", "idle"), false, true);
  // Approvals that grant more than this action come first, or alone.
  auto plan = qs::observe("claude-code", screen("claude-code", "plan"), false, true);
  // The standing fixture shows two choices, and its Yes grants permission beyond the current
  // action.
  auto standing = qs::observe("claude-code", screen("claude-code", "standing"), false, true);
  // The node CLI's menus are picked by letter.
  auto lettered = qs::observe("codex",
                              "╭──────╮\n│Shell Command\n│$ touch a\n│Allow command?\n│  ❯ Yes (y)\n"
                              "│    Yes, always approve this exact command for this session (a)\n"
                              "│    Edit or give feedback (e)\n│    No, and keep going (n)\n│    No, and stop for now (esc)\n"
                              "╰──────╯\n",
                              false, true);
  // These fatal checks stop the test before choices[4] is indexed on a failed parse.
  ASSERT_EQ(lettered.prompt, PromptKind::PERMISSION);
  ASSERT_EQ(lettered.choices.size(), 5u);
  // For a lettered menu the trailing "(esc)" is removed from the label and becomes the key
  // "Escape". The other choices take the letter in their parentheses as their key, as the y, n and
  // e rows below show.
  EXPECT_EQ(lettered.choices[4], (qs::Choice{5, "No, and stop for now", false, "Escape"}));
  ASSERT_EQ(standing.choices.size(), 2u);
  // allow_choice must still find the first choice, although allow sends nothing for this screen
  // below. This check also guards the dereference on the next line.
  ASSERT_NE(qs::allow_choice(standing), nullptr);
  EXPECT_EQ(qs::allow_choice(standing)->number, 1);  // what a would take, were it not beyond this action
  using V = std::vector<std::string>;
  // seen refers to the observations above. They live until the end of the test, past the loop over
  // this array.
  struct {
    const char* what;
    const char* tool;
    const qs::Observation& seen;
    qs::Answer answer;
    V keys;
  } cases[] = {
      {"claude allow", "claude-code", claude, qs::Answer::allow(), V{"1"}},
      {"claude deny", "claude-code", claude, qs::Answer::deny(), V{"3"}},
      {"claude choose 2", "claude-code", claude, qs::Answer::choose(2), V{"2"}},
      {"claude choose a missing 4", "claude-code", claude, qs::Answer::choose(4), V{}},
      {"codex allow", "codex", codex, qs::Answer::allow(), V{"1"}},
      {"codex deny", "codex", codex, qs::Answer::deny(), V{"3"}},
      {"menu allow: no Yes to pick", "claude-code", menu, qs::Answer::allow(), V{}},
      {"menu deny: no No, so Escape", "claude-code", menu, qs::Answer::deny(), V{"Escape"}},
      {"menu choose 3", "claude-code", menu, qs::Answer::choose(3), V{"3"}},
      {"plan allow: the Yes that approves only this", "claude-code", plan, qs::Answer::allow(), V{"2"}},
      {"plan deny", "claude-code", plan, qs::Answer::deny(), V{"3"}},
      {"plan choose 1: the user's own pick", "claude-code", plan, qs::Answer::choose(1), V{"1"}},
      {"only a standing Yes: allow sends nothing", "claude-code", standing, qs::Answer::allow(), V{}},
      {"only a standing Yes: its digit picks it", "claude-code", standing, qs::Answer::choose(1), V{"1"}},
      {"letters: allow", "codex", lettered, qs::Answer::allow(), V{"y"}},
      {"letters: deny", "codex", lettered, qs::Answer::deny(), V{"n"}},
      {"letters: the 3rd choice", "codex", lettered, qs::Answer::choose(3), V{"e"}},
      {"letters: esc", "codex", lettered, qs::Answer::choose(5), V{"Escape"}},
      {"free-text question", "claude-code", question, qs::Answer::allow(), V{}},
      {"free-text question deny", "claude-code", question, qs::Answer::deny(), V{}},
      {"nothing waiting", "claude-code", idle, qs::Answer::choose(1), V{}},
      {"a shell is never answered", "shell", claude, qs::Answer::allow(), V{}},
  };
  // Each row covers one answer. Allow picks the Yes that grants only this action. Deny picks the
  // No choice, or falls back to Escape when there is none. Choose picks by number and sends
  // nothing for a number not shown. Free-text questions, idle screens and the shell table send
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(qs::answer_keys(c.tool, c.seen, c.answer), c.keys) << c.what;

  // Automatic answers go only to plain permission prompts: the first choice of the permission
  // fixture, and "y" on the lettered menu.
  EXPECT_EQ(qs::autopilot_keys("claude-code", claude), V{"1"});
  EXPECT_EQ(qs::autopilot_keys("claude-code", plan), V{});  // a plan is the user's to approve
  // A prompt whose only Yes grants standing permission gets no automatic answer, although
  // choose(1) above still sends its digit.
  EXPECT_EQ(qs::autopilot_keys("claude-code", standing), V{});
  EXPECT_EQ(qs::autopilot_keys("codex", lettered), V{"y"});
  EXPECT_EQ(qs::autopilot_keys("codex", codex), V{"1"});
  // A tool without a table of its own: its prompts are never answered for the user.
  for (const char* tool : {"", "open-claw", "shell"}) EXPECT_EQ(qs::autopilot_keys(tool, claude), V{}) << tool;
  // Menus without a permission question, free-text questions and idle screens get no automatic
  // keys either.
  EXPECT_EQ(qs::autopilot_keys("claude-code", menu), V{});
  EXPECT_EQ(qs::autopilot_keys("claude-code", question), V{});
  EXPECT_EQ(qs::autopilot_keys("claude-code", idle), V{});
}

}  // namespace
