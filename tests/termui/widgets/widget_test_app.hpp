#pragma once
// A headless app whose default screen holds the widgets a test builds, and
// small readers for what the tests check.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "termui/text/unicode.hpp"

namespace termui::wtest {

class TestApp : public App {
 public:
  using Factory = std::function<std::vector<std::unique_ptr<Widget>>()>;
  explicit TestApp(Factory f, std::string css = "") : factory_(std::move(f)) {
    if (!css.empty()) set_css(std::move(css));
  }
  std::vector<std::unique_ptr<Widget>> compose() override { return factory_(); }

 private:
  Factory factory_;
};

template <class... W>
std::vector<std::unique_ptr<Widget>> widgets(std::unique_ptr<W>... w) {
  std::vector<std::unique_ptr<Widget>> out;
  (out.push_back(std::move(w)), ...);
  return out;
}

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// No character of the frame is one outside text must never carry to the
// terminal (is_unsafe_char), nor TAB or LF: nothing but text and the
// writer's own styling reaches the terminal.
inline bool frame_is_clean(const Pilot& pilot) {
  for (const std::string& row : pilot.rows()) {
    for (char32_t c : base::utf8::decode(row))
      if (c == U'\t' || c == U'\n' || is_unsafe_char(c)) return false;
  }
  return true;
}

// The style of the cell-run that holds `needle` in row y (null style when
// not found).
inline Style style_of(const Pilot& pilot, int y, const std::string& needle) {
  const auto& strips = pilot.strips();
  if (y < 0 || y >= static_cast<int>(strips.size())) return {};
  for (const Segment& s : strips[static_cast<std::size_t>(y)].segments())
    if (s.text.find(needle) != std::string::npos) return s.style;
  return {};
}

}  // namespace termui::wtest
