#pragma once
// A headless app whose default screen holds the widgets a test builds, and
// small readers for what the tests check.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"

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

// No byte of the frame is a C0 control, DEL or the UTF-8 form of a C1
// control: nothing but text and the writer's own styling reaches the
// terminal.
inline bool frame_is_clean(const Pilot& pilot) {
  for (const std::string& row : pilot.rows()) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto c = static_cast<unsigned char>(row[i]);
      if (c < 0x20 || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < row.size() && static_cast<unsigned char>(row[i + 1]) < 0xa0) return false;
    }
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
