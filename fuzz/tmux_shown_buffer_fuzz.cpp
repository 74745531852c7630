// What show-buffer prints to a control client, read back as capture text:
// the decoder never reads outside the input, gives at most one byte per input
// byte and one final newline, and any text printed as tmux prints it (3.3a
// escapes it, some valid UTF-8 raw, the rest octal or C style; later releases
// print it as it is) comes back as it was.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quorvel/core/tmux_control.hpp"
#include "support/check.hpp"

namespace qc = quorvel::core::tmux_control;

namespace {

bool octal(char c) { return c >= '0' && c <= '7'; }

// tmux's escaping for show-buffer (octal, C style, tabs), with bytes at or
// above 0x80 left raw when `raw_high` (as for valid UTF-8).
std::string escaped(std::string_view in, bool raw_high) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const char next = i + 1 < in.size() ? in[i + 1] : '\0';
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\b': out += "\\b"; continue;
      case '\a': out += "\\a"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\0': out += octal(next) ? "\\000" : "\\0"; continue;
      case '$':
        out += std::isalpha(static_cast<unsigned char>(next)) || next == '_' || next == '{' ? "\\$" : "$";
        continue;
      default: break;
    }
    if (c == '\n' || c == ' ' || (c > ' ' && c < 0x7f) || (raw_high && c >= 0x80)) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto text = qc::shown_capture_text(in)) {
    fuzzsupport::check(!text->empty() && text->back() == '\n' && text->size() <= in.size());
  }
  std::string want(in);
  if (!want.empty() && want.back() == '\n') want.pop_back();
  want += '\n';
  for (const bool raw_high : {false, true}) {
    const auto back = qc::shown_capture_text(escaped(in, raw_high) + "\\t.\n");
    fuzzsupport::check(back.has_value() && *back == want);
  }
  const auto raw = qc::shown_capture_text(std::string(in) + "\t.\n");
  fuzzsupport::check(raw.has_value() && *raw == want);
  return 0;
}
