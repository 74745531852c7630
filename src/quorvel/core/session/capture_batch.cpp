#include "quorvel/core/session/capture_batch.hpp"

#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"

namespace quorvel::core::session {

namespace {

std::string_view rstrip_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {

bool is_pane_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 12 || id[0] != '%') return false;
  for (char c : id.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> capture_batch_args(const std::vector<std::string>& pane_ids, std::string_view token,
                                            std::string_view buffer) {
  std::string sentinel(CAPTURE_SENTINEL);
  sentinel += token;
  sentinel += "\t#{pane_id}";
  std::vector<std::string> args;
  args.reserve(pane_ids.size() * 12);
  for (const auto& id : pane_ids) {
    if (!args.empty()) args.emplace_back(";");
    for (const char* a : {"display-message", "-p", "-t"}) args.emplace_back(a);
    args.push_back(id);
    args.push_back(sentinel);
    args.emplace_back(";");
    if (buffer.empty()) {
      for (const char* a : {"capture-pane", "-p", "-J", "-t"}) args.emplace_back(a);
      args.push_back(id);
      continue;
    }
    const std::string name = std::string(buffer) + "_" + std::to_string(&id - pane_ids.data());
    for (const char* a : {"capture-pane", "-J", "-b"}) args.emplace_back(a);
    args.push_back(name);
    args.emplace_back("-t");
    args.push_back(id);
    for (auto& a : tmux_control::show_capture_buffer_args(name)) args.push_back(std::move(a));
  }
  return args;
}

std::map<std::string, std::string> parse_capture_batch(std::string_view out, std::string_view token,
                                                       const std::vector<std::string>& pane_ids, bool buffered) {
  std::string head(CAPTURE_SENTINEL);
  head += token;
  head += '\t';
  std::map<std::string, std::string> screens;
  std::size_t next = 0;                      // index of the pane whose sentinel comes next
  std::size_t body = std::string_view::npos;  // start of the current section's text
  // False when a shown buffer is not such output.
  auto close_section = [&](std::size_t end) {
    if (body == std::string_view::npos) return true;
    const auto section = out.substr(body, end - body);
    if (!buffered) {
      screens[pane_ids[next - 1]] = std::string(rstrip_newlines(section));
      return true;
    }
    auto text = tmux_control::shown_capture_text(section);
    if (!text) return false;
    screens[pane_ids[next - 1]] = std::string(rstrip_newlines(*text));
    return true;
  };
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? out.size() : nl;
    const auto line = out.substr(pos, line_end - pos);
    const std::size_t after = nl == std::string_view::npos ? out.size() : nl + 1;
    if (line.starts_with(head)) {
      if (!close_section(pos)) return screens;
      body = std::string_view::npos;
      if (next >= pane_ids.size() || line.substr(head.size()) != pane_ids[next]) return screens;
      ++next;
      body = after;
    } else if (body == std::string_view::npos) {
      return screens;  // text before the first sentinel: not our output
    }
    pos = after;
  }
  close_section(out.size());
  return screens;
}

}  // namespace detail

namespace detail {

std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& pane_ids, std::size_t max_bytes) {
  // What one pane adds to the command line: two commands, the sentinel, ids, separators.
  // The buffer form names its buffer four times and adds three commands; a
  // control client's line quotes every word.
  constexpr std::size_t PER_PANE = 64 + CAPTURE_SENTINEL.size() + 16 + 4 * 56 + 128;
  std::vector<std::vector<std::string>> out;
  std::size_t bytes = 0;
  for (const auto& id : pane_ids) {
    const std::size_t cost = PER_PANE + 2 * id.size();
    if (out.empty() || (bytes + cost > max_bytes && !out.back().empty())) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(id);
    bytes += cost;
  }
  return out;
}

}  // namespace detail

std::optional<std::map<std::string, std::string>> capture_panes_plain(const std::vector<std::string>& pane_ids) {
  std::vector<std::string> ids;
  for (const auto& id : pane_ids)
    if (detail::is_pane_id(id)) ids.push_back(id);
  std::map<std::string, std::string> screens;
  for (const auto& batch : detail::split_batches(ids, detail::CAPTURE_BATCH_BYTES)) {
    const std::string token = tmux_control::random_hex();
    // A control client captures through buffers, where tmux shows them
    // safely; a process prints the text.
    tmux::detail::HotReply hot;
    if (tmux::detail::captures_over_connection())
      hot = tmux::detail::run_over_connection(
          detail::capture_batch_args(batch, token, tmux_control::capture_buffer_name()), detail::CAPTURE_TIMEOUT_S,
          batch.front());
    if (hot.via == tmux::detail::HotReply::Via::Stalled) return std::nullopt;
    const bool buffered = hot.via == tmux::detail::HotReply::Via::Sent;
    std::optional<base::RunResult> r;
    if (buffered)
      r = std::move(hot.reply);
    else
      r = tmux::detail::run_bounded(detail::capture_batch_args(batch, token), detail::CAPTURE_TIMEOUT_S);
    if (!r) return std::nullopt;
    auto part = detail::parse_capture_batch(r->stdout_text, token, batch, buffered);
    // Refused outright (not a pane gone since it was listed, which ends the
    // chain after the panes before it): tmux did not answer.
    if (part.empty() && r->returncode != 0 && r->stderr_text.find("can't find") == std::string::npos)
      return std::nullopt;
    screens.merge(part);
  }
  return screens;
}

}  // namespace quorvel::core::session
