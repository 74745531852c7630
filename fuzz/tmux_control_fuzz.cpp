// Replies of the control-mode connection: the parser never reads outside the
// input, ends a reply only at the nonce's block, returns only text that was
// in the input, and block ends that rise within it; the row captures read
// from those blocks stay within them; command lines never hold a line break
// or an unquoted word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "support/check.hpp"

namespace qc = quorvel::core::tmux_control;
namespace td = quorvel::core::tmux::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::RunResult r;
  std::size_t used = 0;
  std::vector<std::size_t> ends;
  if (qc::parse_reply(in, "N0NCE", r, used, nullptr, &ends) == qc::Scan::Done) {
    fuzzsupport::check(used <= in.size() && used > 0 && in[used - 1] == '\n');
    const std::string_view reply = in.substr(0, used);
    fuzzsupport::check(reply.find("\nN0NCE\n%end ") != std::string_view::npos);
    fuzzsupport::check(r.returncode == 0 || r.returncode == 1);
    fuzzsupport::check(r.stdout_text.size() + r.stderr_text.size() <= used);
    fuzzsupport::check(fuzzsupport::is_subsequence(r.stdout_text, reply));
    fuzzsupport::check(fuzzsupport::is_subsequence(r.stderr_text, reply));
    for (std::size_t k = 0; k < ends.size(); ++k)
      fuzzsupport::check(ends[k] <= r.stdout_text.size() && (k == 0 || ends[k - 1] <= ends[k]));
    if (auto rows = td::parse_rows_blocks(r.stdout_text, ends, "M", 2)) {
      std::size_t total = 0;
      for (const auto& part : rows->ranges) total += part.size();
      fuzzsupport::check(rows->ranges.size() == 2 && total <= r.stdout_text.size());
      fuzzsupport::check(rows->frame.pane_width >= 1 && rows->frame.ansi_content.empty());
    }
    if (auto rows = td::parse_rows_blocks(r.stdout_text, ends, "M", 2, true)) {
      std::size_t total = 0;
      for (const auto& part : rows->ranges) total += part.size();
      fuzzsupport::check(rows->ranges.size() == 2 && total <= r.stdout_text.size());
    }
  }

  // The input's lines as arguments.
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= in.size();) {
    const auto nl = in.find('\n', start);
    const auto end = nl == std::string_view::npos ? in.size() : nl;
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  if (auto line = qc::command_line(args)) {
    fuzzsupport::check(line->find('\n') == std::string::npos && line->find('\r') == std::string::npos);
    fuzzsupport::check(line->find('\\') == std::string::npos && line->find('~') == std::string::npos);
    // Outside quotes only separators and spaces.
    bool quoted = false;
    for (char c : *line) {
      if (c == '\'') quoted = !quoted;
      else if (!quoted) fuzzsupport::check(c == ' ' || c == ';');
    }
    fuzzsupport::check(!quoted);
  }
  return 0;
}
