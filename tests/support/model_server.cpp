/*
 * A loopback HTTP server that stands in for a model API in tests, speaking either the Anthropic
 * Messages API or the OpenAI Responses API, as chosen by the ModelApi given at construction. One
 * thread accepts connections and starts a thread for each. That thread reads one request, logs it
 * and writes one scripted reply through ModelServerAccess, which pairs the server with the socket.
 * The reply depends on whether the last input is a tool result, or else on the step word found in
 * the last user text. The server's mutex guards the logs of requests, steps and tool results, the
 * id counter and the count of held streams. A "busy" step keeps its stream open, sending a dot
 * every 300 ms, until release_busy() or the destructor wakes the condition variable.
 */
#include "support/model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testsupport {

using nlohmann::json;

// The scripted replies, one writer per API; runs on the connection's thread.
struct ModelServerAccess {
  // The server whose lock, counters and logs the writers share; fd is the accepted socket, which
  // the connection's thread closes after handle returns.
  ModelServer& srv;
  int fd;

  // Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a peer that
  // has already closed fail with an error instead of raising SIGPIPE in the test process. Returns
  // false at the first failed or zero-byte send.
  bool write_all(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void reply_json(int status, const json& body) const {
    const std::string text = body.dump();
    // The callers here use only 200, 404 and 400; any other status would still be labelled "Bad
    // Request".
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    // Content-Length is the byte size of the dumped text, and "Connection: close" because a
    // connection carries only one request.
    write_all("HTTP/1.1 " + std::to_string(status) + " " + reason +
              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(text.size()) + "\r\n\r\n" + text);
  }
  // An event-stream head with no length: the stream ends when the connection closes, which happens
  // once handle returns.
  void start_events() const {
    write_all("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Connection: close\r\n\r\n");
  }
  // One server-sent event: the name line, one data line of compact JSON, and a blank line ending
  // the record.
  void event(std::string_view name, const json& data) const {
    write_all("event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n");
  }
  // The counter is shared by all connections and bumped under the lock, so ids never repeat within
  // one server; with the counter at 3, "msg_" gives "msg_3" and leaves 4.
  std::string new_id(std::string_view prefix) const {
    std::lock_guard lock(srv.mu_);
    return std::string(prefix) + std::to_string(srv.next_id_++);
  }
  // Keeps a busy stream going, a little text at a time (some CLIs show no
  // busy line while a reply streams: only motion tells), until the test
  // releases it or the server stops.
  template <class Tick>
  void hold(Tick tick) const {
    // held_ counts the streams waiting right now, for busy_held(). Taking a snapshot of releases_
    // means a release that came before this stream began does not end it, while any later release
    // ends it.
    std::unique_lock lock(srv.mu_);
    ++srv.held_;
    const int start = srv.releases_;
    while (!srv.cv_.wait_for(lock, std::chrono::milliseconds(300),
                             [&] { return srv.releases_ != start || srv.stopping_; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
    // The lock is held again here, so the count stays exact.
    --srv.held_;
  }
  void note_step(const std::string& step) const {
    std::lock_guard lock(srv.mu_);
    srv.steps_.push_back(step);
  }
  void note_result(const std::string& text) const {
    std::lock_guard lock(srv.mu_);
    srv.tool_results_.push_back(text);
  }

  // Takes the last occurrence of STEP_WORD and the run of ASCII letters right after it, so
  // STEP_WORD followed by "plan." gives "plan". Gives "" when the word is absent or directly
  // followed by a non-letter.
  static std::string step_in(std::string_view text) {
    const auto at = text.rfind(STEP_WORD);
    if (at == std::string_view::npos) return "";
    std::string out;
    for (std::size_t i = at + STEP_WORD.size(); i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])); ++i)
      out += text[i];
    return out;
  }
  // Entries without a "name" never match, and a non-array tools value offers nothing.
  static bool offers(const json& tools, std::string_view name) {
    if (!tools.is_array()) return false;
    for (const auto& t : tools)
      if (t.value("name", "") == name) return true;
    return false;
  }
  // A string is returned whole. An array contributes the text of each block that has one, each
  // followed by a newline. Anything else gives "".
  static std::string text_of(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
      for (const auto& b : content)
        if (b.is_object() && b.contains("text") && b["text"].is_string()) out += b["text"].get<std::string>() + "\n";
    return out;
  }

  // --- Anthropic Messages API ---------------------------------------------------

  void anthropic_text(const json& req, const std::string& text, bool held) const {
    // A request without "model" is answered as model "claude".
    const std::string model = req.value("model", "claude");
    // Without streaming, the whole message goes out as one JSON reply, and held has no effect.
    if (!req.value("stream", false)) {
      reply_json(200, {{"id", new_id("msg_")},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", json::array({{{"type", "text"}, {"text", text}}})},
                       {"stop_reason", "end_turn"},
                       {"stop_sequence", nullptr},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
      return;
    }
    // The event order is message_start, then one text block (start, deltas, stop), then
    // message_delta carrying the stop reason, then message_stop.
    start_events();
    anthropic_start(model);
    event("content_block_start",
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    auto delta = [&](const std::string& t) {
      event("content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    };
    // While held, the block shows an opening phrase and then one "." every 300 ms until released,
    // and only then the real text.
    if (held) {
      delta("Working through the files");
      hold([&] { delta("."); });
      delta(" ");
    }
    delta(text);
    event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    anthropic_end("end_turn");
  }
  void anthropic_start(const std::string& model) const {
    event("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", new_id("msg_")},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  }
  // The stop reason given here ("end_turn" or "tool_use") tells the client whether the turn ended
  // or tools must run.
  void anthropic_end(std::string_view stop) const {
    event("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 12}}}});
    event("message_stop", {{"type", "message_stop"}});
  }
  void anthropic_tool(const json& req, const std::string& name, const json& input) const {
    anthropic_tools(req, {{name, input}});
  }
  // Several tool calls in one turn, in order.
  void anthropic_tools(const json& req, const std::vector<std::pair<std::string, json>>& calls) const {
    start_events();
    anthropic_start(req.value("model", "claude"));
    int index = 0;
    for (const auto& [name, input] : calls) {
      event("content_block_start", {{"type", "content_block_start"},
                                    {"index", index},
                                    {"content_block", {{"type", "tool_use"},
                                                       {"id", new_id("toolu_")},
                                                       {"name", name},
                                                       {"input", json::object()}}}});
      event("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}});
      event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
      ++index;
    }
    anthropic_end("tool_use");
  }
  // Joins the system text with every message's text, then takes what follows "orking directory: "
  // up to the next space or newline; "Primary working directory: /home/u/proj\n" gives
  // "/home/u/proj". Gives "/tmp" when the phrase is absent.
  static std::string working_dir(const json& req) {
    std::string system;
    if (req.contains("system")) system = text_of(req["system"]);
    if (req.contains("messages"))
      for (const auto& m : req["messages"])
        if (m.contains("content")) system += text_of(m["content"]);
    const std::string_view key = "orking directory: ";  // "Working" or "Primary working"
    const auto at = system.find(key);
    if (at == std::string::npos) return "/tmp";
    const auto end = system.find_first_of(" \n", at + key.size());
    return system.substr(at + key.size(), end - at - key.size());
  }

  // The plan file plan mode asks for while none exists yet.
  static std::string plan_file(const json& req) {
    // Searches the serialized request, so the phrase is found wherever it sits. The path runs
    // through ".md" inclusive: "create your plan at /p/x.md now" gives "/p/x.md".
    const std::string body = req.dump();
    const std::string_view key = "create your plan at ";
    const auto at = body.find(key);
    if (at == std::string::npos) return "";
    const auto end = body.find(".md", at);
    return end == std::string::npos ? "" : body.substr(at + key.size(), end + 3 - at - key.size());
  }
  // The assistant's last turn wrote the plan file.
  static bool wrote_plan(const json& req) {
    // Keeps the last assistant message. With none, the empty object's content defaults to an empty
    // array, and the answer is false.
    json last = json::object();
    for (const auto& m : req.value("messages", json::array()))
      if (m.value("role", "") == "assistant") last = m;
    const json content = last.value("content", json::array());
    if (!content.is_array()) return false;
    for (const auto& b : content)
      if (b.value("type", "") == "tool_use" && b.value("name", "") == "Write" && b.contains("input") &&
          b["input"].value("file_path", "").find("/.claude/plans/") != std::string::npos)
        return true;
    return false;
  }

  // The tool the assistant's last turn called.
  static std::string last_tool(const json& req) {
    // The name of the last tool_use block in the last assistant message; "" when there is none.
    json last = json::object();
    for (const auto& m : req.value("messages", json::array()))
      if (m.value("role", "") == "assistant") last = m;
    const json content = last.value("content", json::array());
    std::string name;
    if (content.is_array())
      for (const auto& b : content)
        if (b.value("type", "") == "tool_use") name = b.value("name", "");
    return name;
  }

  void anthropic(const json& req) const {
    // The last message the user side sent (2.1 puts a system message after it).
    json last = json::object();
    // Only the last user message counts; earlier turns are ignored.
    for (const auto& m : req.value("messages", json::array()))
      if (m.value("role", "") == "user") last = m;
    const json& tools = req.contains("tools") ? req["tools"] : json::array();
    const json content = last.value("content", json::array());
    // A tool's result, and after a refusal maybe the user's next message with it.
    bool result = false;
    std::string result_text;
    // Each tool_result block is logged on its own, and their texts are joined for the NPM_ECHO
    // check below.
    if (content.is_array()) {
      for (const auto& b : content) {
        if (b.value("type", "") != "tool_result") continue;
        result_text += b.contains("content") ? text_of(b["content"]) : "";
        note_result(b.contains("content") ? text_of(b["content"]) : "");
        result = true;
      }
    }
    // A request that offers no tools never yields a step, so it gets "ok" or a tool-result answer.
    const std::string step = tools.empty() ? "" : step_in(text_of(content));
    // The plan written to the CLI's plan file: now the plan is put up for approval.
    if (result && step.empty() && wrote_plan(req)) return anthropic_tool(req, "ExitPlanMode", json::object());
    if (result && step.empty() && (last_tool(req) == "TodoWrite" || last_tool(req) == "TaskUpdate"))
      return anthropic_text(req, "All the tasks are done.", true);
    // The tasks made (2.1's task tools): the second one under way.
    if (result && step.empty() && last_tool(req) == "TaskCreate")
      return anthropic_tool(req, "TaskUpdate", {{"taskId", "2"}, {"status", "in_progress"}});
    // A tool result that contains NPM_ECHO is answered with QUOTE.
    if (result && step.empty() && result_text.find(NPM_ECHO) != std::string::npos)
      return anthropic_text(req, std::string(QUOTE), false);
    if (result && step.empty()) return anthropic_text(req, "Done.", false);
    // The step is logged before dispatch, so steps() also lists those answered "That step is not
    // offered here."
    if (!step.empty()) note_step(step);
    if (step == "busy") return anthropic_text(req, "All the files are read.", true);
    if (step == "reply") return anthropic_text(req, "The parser is fixed and the tests pass.", false);
    if (step == "prose")
      return anthropic_text(req, "I found app.toml and app.local.toml. Which one should I change?", false);
    if (step == "quote") return anthropic_text(req, std::string(QUOTE), false);
    if (step == "prompt") return anthropic_text(req, std::string(QUOTED_PROMPT), false);
    if (step == "npm")
      return anthropic_tool(req, "Bash", {{"command", std::string(NPM_COMMAND)}, {"description", "Run the tests"}});
    if (step == "tasks" && offers(tools, "TodoWrite"))
      return anthropic_tool(
          req, "TodoWrite",
          {{"todos", json::array({{{"content", "Read the parser"}, {"status", "completed"}, {"activeForm", "Reading the parser"}},
                                  {{"content", "Fix the parser"}, {"status", "in_progress"}, {"activeForm", "Fixing the parser"}},
                                  {{"content", "Add a test"}, {"status", "pending"}, {"activeForm", "Adding a test"}},
                                  {{"content", "Run the tests"}, {"status", "pending"}, {"activeForm", "Running the tests"}}})}});
    // Task tools may only be named somewhere in the request rather than offered in tools, so the
    // serialized request is searched too. All four tasks are created as four tool calls in one
    // turn.
    if (step == "tasks" && (offers(tools, "TaskCreate") || req.dump().find("TaskCreate") != std::string::npos)) {
      std::vector<std::pair<std::string, json>> made;
      for (const auto& [subject, active] : {std::pair{"Read the parser", "Reading the parser"},
                                            {"Fix the parser", "Fixing the parser"},
                                            {"Add a test", "Adding a test"},
                                            {"Run the tests", "Running the tests"}})
        made.push_back({"TaskCreate", {{"subject", subject}, {"description", subject}, {"activeForm", active}}});
      return anthropic_tools(req, made);
    }
    if (step == "command")
      return anthropic_tool(req, "Bash",
                            {{"command", std::string(COMMAND)}, {"description", "Mark the run"}});
    if (step == "edit")
      return anthropic_tool(req, "Write",
                            {{"file_path", working_dir(req) + "/" + std::string(EDIT_FILE)}, {"content", "notes\n"}});
    // A CLI that keeps the plan in a file of its own (2.x names it in plan
    // mode's instructions) gets it written first, as a model does; 2.1 only
    // names ExitPlanMode among its deferred tools.
    if (step == "plan" && !plan_file(req).empty())
      return anthropic_tool(req, "Write", {{"file_path", plan_file(req)}, {"content", "# Fix the parser\n\n" + std::string(PLAN)}});
    // As with the task tools, a mention of ExitPlanMode anywhere in the request is enough.
    if (step == "plan" && (offers(tools, "ExitPlanMode") || req.dump().find("ExitPlanMode") != std::string::npos))
      return anthropic_tool(req, "ExitPlanMode", {{"plan", std::string(PLAN)}});
    if (step == "choice" && offers(tools, "AskUserQuestion"))
      return anthropic_tool(
          req, "AskUserQuestion",
          {{"questions", json::array({{{"question", "Which database should the service use?"},
                                       {"header", "Database"},
                                       {"multiSelect", false},
                                       {"options", json::array({{{"label", "PostgreSQL"}, {"description", "Relational"}},
                                                                {{"label", "SQLite"}, {"description", "One file"}}})}}})}});
    // A 400 with an Anthropic-style error body, sent as plain JSON even when streaming was asked
    // for.
    if (step == "error")
      return reply_json(400, {{"type", "error"},
                              {"error", {{"type", "invalid_request_error"}, {"message", "Scripted failure"}}}});
    // No step gives "ok"; an unknown step, or one whose tool is missing, gives a fixed refusal
    // text.
    anthropic_text(req, step.empty() ? "ok" : "That step is not offered here.", false);
  }

  // --- OpenAI Responses API -----------------------------------------------------

  void openai_stream(const json& req, const json& items, bool held) const {
    // The same id and base fields appear in the created event and the completed event.
    const std::string id = new_id("resp_");
    const json base = {{"id", id}, {"object", "response"}, {"model", req.value("model", "gpt")}, {"output", json::array()}};
    start_events();
    json created = base;
    created["status"] = "in_progress";
    event("response.created", {{"type", "response.created"}, {"response", created}});
    int index = 0;
    for (const auto& item : items) {
      json added = item;
      // Message items are streamed as text deltas between their added and done events. Other
      // items, such as tool calls, are sent whole in both events.
      if (item["type"] == "message") {
        added["content"] = json::array();
        added["status"] = "in_progress";
        event("response.output_item.added",
              {{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
        auto delta = [&](const std::string& t) {
          event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                               {"item_id", item["id"]},
                                               {"output_index", index},
                                               {"content_index", 0},
                                               {"delta", t}});
        };
        // Reads the first content part's text, the shape openai_message builds.
        const std::string text = item["content"][0]["text"];
        if (held) {
          delta("Working through the files");
          hold([&] { delta("."); });
          delta(" ");
        }
        delta(text);
      } else {
        event("response.output_item.added",
              {{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
      }
      event("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
      ++index;
    }
    json done = base;
    done["status"] = "completed";
    // The completed response repeats every output item in full.
    done["output"] = items;
    done["usage"] = {{"input_tokens", 10},
                     {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens", 5},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}},
                     {"total_tokens", 15}};
    event("response.completed", {{"type", "response.completed"}, {"response", done}});
  }
  json openai_message(const std::string& text, bool held_prefix = false) const {
    const std::string full = held_prefix ? "Working through the files. " + text : text;
    return {{"type", "message"},
            {"id", new_id("msg_")},
            {"role", "assistant"},
            {"status", "completed"},
            {"content", json::array({{{"type", "output_text"}, {"text", full}, {"annotations", json::array()}}})}};
  }
  json openai_call(const std::string& name, const json& args) const {
    return {{"type", "function_call"},
            {"id", new_id("fc_")},
            {"call_id", new_id("call_")},
            {"name", name},
            {"arguments", args.dump()},
            {"status", "completed"}};
  }
  // Looks at "name" first, then "function.name", and last the "type" of an entry that has neither.
  static std::string tool_name(const json& t) {
    if (t.contains("name")) return t.value("name", "");
    if (t.contains("function")) return t["function"].value("name", "");
    return t.value("type", "");
  }
  static const json* find_tool(const json& tools, std::string_view name) {
    if (!tools.is_array()) return nullptr;
    for (const auto& t : tools)
      if (tool_name(t) == name) return &t;
    return nullptr;
  }
  // A command run without asking for more than the sandbox gives.
  json openai_shell(const json& tools, const std::string& cmd) const {
    // exec_command is preferred whenever it is offered; otherwise the command goes to shell
    // through "bash -lc".
    if (find_tool(tools, "exec_command")) return openai_call("exec_command", {{"cmd", cmd}});
    return openai_call("shell", {{"command", json::array({"bash", "-lc", cmd})}});
  }
  // Asks for escalation in whatever form the offered tool takes: exec_command gets
  // sandbox_permissions, and shell gets with_escalated_permissions only when its definition
  // mentions it. Otherwise the command runs plain.
  json openai_command(const json& tools) const {
    const std::string cmd(COMMAND);
    if (find_tool(tools, "exec_command"))
      return openai_call("exec_command", {{"cmd", cmd},
                                          {"sandbox_permissions", "require_escalated"},
                                          {"justification", "Print a marker"}});
    if (find_tool(tools, "shell") && find_tool(tools, "shell")->dump().find("with_escalated_permissions") != std::string::npos)
      return openai_call("shell", {{"command", json::array({"bash", "-lc", cmd})},
                                   {"with_escalated_permissions", true},
                                   {"justification", "Print a marker"}});
    return openai_call("shell", {{"command", json::array({"bash", "-lc", cmd})}});
  }
  // A custom apply_patch tool gets the raw patch as its input, and a function apply_patch gets it
  // as a JSON argument.
  json openai_edit(const json& tools) const {
    const std::string patch = "*** Begin Patch\n*** Add File: " + std::string(EDIT_FILE) + "\n+notes\n*** End Patch\n";
    const json* t = find_tool(tools, "apply_patch");
    if (t && t->value("type", "") == "custom")
      return {{"type", "custom_tool_call"},
              {"id", new_id("ctc_")},
              {"call_id", new_id("call_")},
              {"name", "apply_patch"},
              {"input", patch},
              {"status", "completed"}};
    if (t) return openai_call("apply_patch", {{"input", patch}});
    // Without a tool of its own a patch goes through the shell tool, which
    // these versions recognise as an edit.
    if (find_tool(tools, "exec_command"))
      return openai_call("exec_command", {{"cmd", "apply_patch <<'EOF'\n" + patch + "EOF\n"}});
    return openai_call("shell", {{"command", json::array({"apply_patch", patch})}});
  }

  void openai(const json& req) const {
    // input may be a plain string or an array of items; anything missing is treated as an empty
    // array.
    const json& input = req.contains("input") ? req["input"] : json::array();
    const json& tools = req.contains("tools") ? req["tools"] : json::array();
    const json last = input.is_array() && !input.empty() ? input.back() : json::object();
    const std::string type = last.value("type", "message");
    // When the last item is a tool's output, it is logged and answered without looking for a step.
    if (type == "function_call_output" || type == "custom_tool_call_output") {
      const json& out = last.contains("output") ? last["output"] : json("");
      // An output that is not a string is logged as its JSON text.
      const std::string text = out.is_string() ? out.get<std::string>() : out.dump();
      note_result(text);
      if (text.find(NPM_ECHO) != std::string::npos)
        return openai_stream(req, json::array({openai_message(std::string(QUOTE))}), false);
      return openai_stream(req, json::array({openai_message("Done.")}), false);
    }
    std::string text;
    if (input.is_string()) text = input.get<std::string>();
    else if (last.contains("content")) text = last["content"].is_string() ? last["content"].get<std::string>() : "";
    // A content array's text parts are joined with no separator.
    if (text.empty() && last.contains("content")) {
      for (const auto& c : last["content"])
        if (c.is_object() && c.contains("text")) text += c["text"].get<std::string>();
    }
    // As with Anthropic, a step is only looked for when tools are offered.
    const std::string step = (tools.is_array() && !tools.empty()) ? step_in(text) : "";
    if (!step.empty()) note_step(step);
    if (step == "busy") return openai_stream(req, json::array({openai_message("All the files are read.", true)}), true);
    if (step == "reply")
      return openai_stream(req, json::array({openai_message("The parser is fixed and the tests pass.")}), false);
    if (step == "prose")
      return openai_stream(
          req, json::array({openai_message("I found app.toml and app.local.toml. Which one should I change?")}), false);
    if (step == "quote") return openai_stream(req, json::array({openai_message(std::string(QUOTE))}), false);
    if (step == "prompt") return openai_stream(req, json::array({openai_message(std::string(QUOTED_PROMPT))}), false);
    if (step == "npm") return openai_stream(req, json::array({openai_shell(tools, std::string(NPM_COMMAND))}), false);
    if (step == "command") return openai_stream(req, json::array({openai_command(tools)}), false);
    if (step == "edit") return openai_stream(req, json::array({openai_edit(tools)}), false);
    if (step == "plan")
      return openai_stream(req, json::array({openai_message("<proposed_plan>\n# Fix the parser\n\n" + std::string(PLAN) + "</proposed_plan>")}), false);
    // A choice step without request_user_input falls through to the refusal text.
    if (step == "choice" && find_tool(tools, "request_user_input"))
      return openai_stream(
          req,
          json::array({openai_call(
              "request_user_input",
              {{"questions", json::array({{{"id", "database"},
                                           {"header", "Database"},
                                           {"question", "Which database should the service use?"},
                                           {"options", json::array({{{"label", "PostgreSQL"}, {"description", "Relational"}},
                                                                    {{"label", "SQLite"}, {"description", "One file"}}})}}})}})}),
          false);
    if (step == "error")
      return reply_json(400, {{"error",
                               {{"message", "Scripted failure"}, {"type", "invalid_request_error"},
                                {"param", nullptr}, {"code", nullptr}}}});
    openai_stream(req, json::array({openai_message(step.empty() ? "ok" : "That step is not offered here.")}), false);
  }
};

namespace {

// Reads one request (head and body by Content-Length or chunks). False on EOF,
// a malformed request or the server stopping.
bool read_request(int fd, int stop_fd, ModelRequest& req) {
  // buf gathers everything received so far. fill waits with no timeout until the socket or the
  // stop pipe is readable.
  std::string buf;
  auto fill = [&]() {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The destructor writes one byte to the stop pipe and nothing reads it back, so after a stop
    // every fill on every connection returns false.
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  // Reads until the blank line that ends the head; bytes past it stay in buf as the start of the
  // body.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  const std::string head = buf.substr(0, head_end);
  // "POST /v1/responses HTTP/1.1" gives method "POST" and target "/v1/responses"; a request line
  // without two spaces is rejected.
  std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string lower;
  // A lowercased copy, so header names match in any case; its offsets are those of head.
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t body_at = head_end + 4;
  // The leading "\r\n" keeps the request line from matching. 17 is the length of
  // "\r\ncontent-length:", and stoul skips the spaces after it: "Content-Length: 42" gives 42.
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    const std::size_t len = std::stoul(lower.substr(cl + 17));
    while (buf.size() < body_at + len)
      if (!fill()) return false;
    req.body = buf.substr(body_at, len);
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // Each chunk is a hex size line, that many bytes and a CRLF. A size of 0 ends the body, and
    // trailers are not read. stoul stops at a ";" that starts a chunk extension.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", body_at)) == std::string::npos)
        if (!fill()) return false;
      const std::size_t len = std::stoul(buf.substr(body_at, eol - body_at), nullptr, 16);
      // Waits for the chunk's data and its closing CRLF before taking it.
      while (buf.size() < eol + 2 + len + 2)
        if (!fill()) return false;
      if (len == 0) break;
      req.body += buf.substr(eol + 2, len);
      body_at = eol + 2 + len + 2;
    }
  }
  // A request with neither Content-Length nor chunked encoding has an empty body.
  return true;
}

}  // namespace

ModelServer::ModelServer(ModelApi api) : api_(api) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("model server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // addr's port is left 0, so the kernel picks a free one; getsockname then reads back the port it
  // chose.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("model server: bind");
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once the socket and the pipe are valid; any failure before this throws
  // with no thread to join.
  thread_ = std::thread([this] { serve(); });
}

// The order matters. Setting stopping_ and notifying ends every held stream, and the pipe byte
// wakes serve and any blocked read_request. serve is joined first, so no connection thread is
// added while connections_ is walked.
ModelServer::~ModelServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ModelServer::base_url() const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  // The OpenAI base URL ends in "/v1" and the Anthropic one is the bare origin.
  return api_ == ModelApi::openai ? url + "/v1" : url;
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ModelServer::tool_results() const {
  std::lock_guard lock(mu_);
  return tool_results_;
}

std::vector<std::string> ModelServer::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// True while at least one stream is held, which tells a test the busy stream is up before it
// releases it.
bool ModelServer::busy_held() const {
  std::lock_guard lock(mu_);
  return held_ > 0;
}

// One release ends every stream held at that moment.
void ModelServer::release_busy() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

void ModelServer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll is retried; only a readable stop pipe ends the loop.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each accepted socket gets its own thread, kept until the destructor joins it, so a held
    // stream never blocks later connections.
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void ModelServer::handle(int fd) {
  ModelRequest req;
  // A request that cannot be read is neither logged nor answered.
  if (!read_request(fd, stop_pipe_[0], req)) return;
  {
    std::lock_guard lock(mu_);
    // The request is logged before the reply, so requests() shows it even while its stream is
    // held.
    requests_.push_back(req);
  }
  ModelServerAccess out{*this, fd};
  // Any other method gets an empty list: 200 when the target names models, 404 otherwise.
  if (req.method != "POST") {
    out.reply_json(req.target.find("/models") != std::string::npos ? 200 : 404,
                   {{"object", "list"}, {"data", json::array()}});
    return;
  }
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing on the
  // connection's thread.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    out.reply_json(400, {{"error", {{"message", "not JSON"}}}});
    return;
  }
  if (api_ == ModelApi::anthropic) {
    // For Anthropic, a POST to count_tokens, or to anything that is not a messages path, gets a
    // fixed token count instead of a message.
    if (req.target.find("/messages") == std::string::npos || req.target.find("count_tokens") != std::string::npos) {
      out.reply_json(200, {{"input_tokens", 10}});
      return;
    }
    out.anthropic(body);
  } else {
    out.openai(body);
  }
}

}  // namespace testsupport
