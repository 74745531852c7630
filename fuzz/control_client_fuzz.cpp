// What our control client reads from the tmux server: the reader never reads
// outside what it was given, takes whole messages only, and what it answers
// or says on exit comes from within the message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/core/control_client.hpp"
#include "support/check.hpp"

namespace cc = quorvel::core::control_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int status = 0;
  for (;;) {
    cc::Message m;
    std::size_t used = 0;
    const cc::Read r = cc::read_message(in, m, used);
    if (r != cc::Read::message) break;
    fuzzsupport::check(used >= 16 && used <= in.size());
    fuzzsupport::check(m.data.data() == in.data() + 16 && m.data.size() == used - 16);
    const cc::Reaction act = cc::react(m, status);
    fuzzsupport::check(act.answer_size <= sizeof act.answer);
    if (!act.said.empty())
      fuzzsupport::check(act.said.data() >= m.data.data() &&
                         act.said.data() + act.said.size() <= m.data.data() + m.data.size() &&
                         act.said.find('\0') == std::string_view::npos);
    status = act.status;
    in.remove_prefix(used);
  }
  return 0;
}
