#pragma once
// Model API servers on 127.0.0.1 for driving the real agent CLIs: the
// Anthropic Messages API (Claude CLI) and the OpenAI Responses API (Codex),
// both streamed as server-sent events.
//
// The conversation is scripted by what the user types: a message holding
// "step:<name>" gets that step's reply (see Step). A request whose last input
// is a tool's result gets a short closing text, and the result is recorded.
// Any other request (the CLIs' own side calls: titles, quota checks) gets a
// short text.
//
//   testsupport::ModelServer srv(testsupport::ModelApi::anthropic);
//   env ANTHROPIC_BASE_URL=srv.base_url() ...; type "step:command" into the CLI
//   wait until srv.tool_results() holds the command's output
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

enum class ModelApi : std::uint8_t { anthropic, openai };

// What a "step:<name>" message gets.
//   busy     a text reply streamed a dot at a time until release_busy()
//   reply    a short finished text reply
//   command  a shell command tool call (the CLI asks before running it)
//   edit     a file write tool call (the CLI asks before writing)
//   plan     the plan approval tool call, where the CLI has one (after
//            writing the plan file, where the CLI keeps one)
//   choice   a multiple-choice question tool call, where the CLI has one
//   prose    a text reply ending in a question
//   quote    a finished text reply quoting the CLIs' busy lines (QUOTE)
//   prompt   a finished text reply quoting a permission prompt with its
//            footer (QUOTED_PROMPT)
//   npm      a command printing npm's echo lines (NPM_COMMAND); once it ran,
//            a reply quoting the busy lines (QUOTE)
//   tasks    a task list written (Claude's TodoWrite, where offered), then a
//            reply streamed as busy's is, held until release_busy()
//   error    an API error (HTTP 400 with the API's error body)
inline constexpr std::string_view STEP_WORD = "step:";
// The command the "command" step asks to run (one that writes, so every CLI
// asks first), and what it prints.
inline constexpr std::string_view COMMAND = "touch quorvel-ran && echo quorvel-approved-run";
inline constexpr std::string_view COMMAND_OUTPUT = "quorvel-approved-run";
// The plan the "plan" step puts up for approval.
inline constexpr std::string_view PLAN = "1. Add a failing test\n2. Fix the parser\n";
// The reply of the "quote" step: busy lines of every CLI, quoted, the last
// words of the reply.
inline constexpr std::string_view QUOTE =
    "The log ends with these lines:\n\n"
    "✻ Pondering… (esc to interrupt)\n\n"
    "• Working (8s • esc to interrupt)\n\n"
    "( ●    ) 3s  Thinking.  press Esc twice to interrupt";
// The reply of the "prompt" step: a permission prompt quoted with its footer.
inline constexpr std::string_view QUOTED_PROMPT =
    "The installer stopped at this prompt:\n\n"
    "Bash command\n\n"
    "rm -rf build\n\n"
    "Do you want to proceed?\n"
    "❯ 1. Yes\n"
    "  2. No\n\n"
    "Esc to cancel";
// The "npm" step's command: what `npm test` echoes before running jest.
inline constexpr std::string_view NPM_COMMAND = "printf '> proj@1.0.0 test\\n> jest\\n'";
inline constexpr std::string_view NPM_ECHO = "> proj@1.0.0 test";
// The file the "edit" step writes, relative to the agent's directory.
inline constexpr std::string_view EDIT_FILE = "quorvel-notes.txt";

struct ModelRequest {
  std::string method;
  std::string target;
  std::string body;
};

class ModelServer {
 public:
  explicit ModelServer(ModelApi api);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (Anthropic) or that + "/v1" (OpenAI).
  std::string base_url() const;

  // Every request so far, in arrival order.
  std::vector<ModelRequest> requests() const;
  // The text of each tool result the CLI sent back (after an approval or a refusal).
  std::vector<std::string> tool_results() const;
  // Steps asked for so far, in order.
  std::vector<std::string> steps() const;
  // A busy stream is under way and held.
  bool busy_held() const;
  // Lets the busy streams under way finish.
  void release_busy();

 private:
  void serve();
  void handle(int fd);

  ModelApi api_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int releases_ = 0;
  int held_ = 0;
  std::uint64_t next_id_ = 1;
  std::vector<ModelRequest> requests_;
  std::vector<std::string> tool_results_;
  std::vector<std::string> steps_;
  std::vector<std::thread> connections_;
  std::thread thread_;

  friend struct ModelServerAccess;
};

}  // namespace testsupport
