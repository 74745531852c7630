// _strip_term_replies over a stream of chunks: every byte of held tail plus
// chunk ends up exactly once in the clean bytes, a removed reply or Super key,
// or the new held tail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"

namespace kf = quorvel::tui::keyfunnel;

namespace {

using fuzzsupport::check;
using fuzzsupport::is_subsequence;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string pending;
  // Chunks are cut at 0xFE bytes (the cut byte itself is not part of any chunk).
  while (true) {
    const std::size_t cut = in.find('\xfe');
    const std::string_view chunk = in.substr(0, cut);
    const std::string buf = pending + std::string(chunk);

    const auto r = kf::_strip_term_replies(chunk, pending);

    // Redo the two removals, keeping what they take out.
    std::vector<std::string> replies, supers;
    const std::string after_replies = kf::detail::remove_all(kf::detail::match_term_response, buf, replies);
    const std::string after_supers = kf::detail::remove_all(kf::detail::match_csi_u_super, after_replies, supers);
    std::size_t removed = 0;
    for (const auto& s : replies) {
      check(kf::detail::match_term_response(s, 0) == s.size());
      removed += s.size();
    }
    for (const auto& s : supers) {
      check(kf::detail::match_csi_u_super(s, 0) == s.size());
      removed += s.size();
    }
    check(r.clean_data + r.new_dcs_pending == after_supers);
    check(removed + r.clean_data.size() + r.new_dcs_pending.size() == buf.size());
    check(is_subsequence(r.clean_data + r.new_dcs_pending, buf));
    if (!r.new_dcs_pending.empty()) {
      check(r.new_dcs_pending.rfind("\x1bP", 0) == 0);
      check(r.new_dcs_pending.find_first_of("\x1b\x9c", 1) == std::string::npos);
    }
    pending = r.new_dcs_pending;
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  return 0;
}
