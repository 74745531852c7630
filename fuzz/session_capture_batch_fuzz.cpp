// Output of the batched plain capture: the parser never reads outside the
// input, returns only panes asked for, and no screen holds a sentinel line of
// the call's token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/session/capture_batch.hpp"
#include "quorvel/core/session/detect.hpp"
#include "support/check.hpp"

namespace qd = quorvel::core::session::detail;
namespace qs = quorvel::core::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> ids{"%1", "%2", "%3"};
  const auto screens = qd::parse_capture_batch(in, "t0k", ids);
  fuzzsupport::check(screens.size() <= ids.size());
  const std::string head = std::string(qd::CAPTURE_SENTINEL) + "t0k\t";
  for (const auto& [id, text] : screens) {
    fuzzsupport::check(id == "%1" || id == "%2" || id == "%3");
    fuzzsupport::check(text.size() <= in.size());
    fuzzsupport::check(!text.starts_with(head) && text.find("\n" + head) == std::string::npos);
    // Whatever a pane shows, detection gives an answer for every tool.
    for (const char* tool : {"claude-code", "codex", "open-claw"}) {
      auto o = qs::observe(tool, text, false, true);
      fuzzsupport::check(o.status != qs::SessionStatus::AUTO);
      for (std::size_t k = 0; k < o.choices.size(); ++k)
        fuzzsupport::check(o.choices[k].number == static_cast<int>(k) + 1);
    }
  }
  // The same read as show-buffer printed it to a control client.
  for (const auto& [id, text] : qd::parse_capture_batch(in, "t0k", ids, true)) {
    fuzzsupport::check(id == "%1" || id == "%2" || id == "%3");
    fuzzsupport::check(text.size() <= in.size());
  }
  return 0;
}
