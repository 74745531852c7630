#pragma once
// Static: a widget that shows a text. Label: the same, sized to its text.
//
// Text is taken literally unless the widget is made with markup on: then
// "[style]...[/style]" tags style it. Text that comes from outside (a path,
// a name, a version) therefore never acts as markup and cannot raise a
// markup error; control characters in it are dropped, so none reaches the
// terminal.
#include <optional>
#include <string>
#include <utility>

#include "termui/app/widget.hpp"
#include "termui/text/text.hpp"

namespace termui {

class Static : public Widget {
 public:
  explicit Static(std::string content = "", WidgetOptions options = {}, bool markup = false);
  // Already styled text, shown as it is (control characters dropped).
  explicit Static(Text content, WidgetOptions options = {});

  // Replaces the content: parsed as markup when the widget has markup on,
  // literal otherwise. A markup error (only possible with markup on) is
  // thrown before anything changes.
  void update(std::string_view content);
  void update(const Text& content);

  bool markup() const { return markup_; }
  // What the widget shows.
  const Text& text() const { return text_; }

  Text render() override { return text_; }
  // Folded once per width until the content changes: layout asks at every pass.
  int content_height(int width) override;

 private:
  Text make_text(std::string_view content) const;
  bool markup_ = false;
  Text text_;
  std::optional<std::pair<int, int>> height_at_;  // (width, rows)
};

class Label : public Static {
 public:
  explicit Label(std::string content = "", WidgetOptions options = {}, bool markup = false);
};

}  // namespace termui
