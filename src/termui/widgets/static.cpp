/*
 * Builds the Text that a Static shows and caches its height. String content is stripped of control
 * characters (line feeds and tabs stay) and then parsed as markup or taken literally. Text content
 * loses its control characters but keeps its spans. Both update overloads replace the text, drop
 * the cached height and then call refresh_content. Label only changes the CSS type and defaults.
 */
#include "termui/widgets/static.hpp"

#include "base/utf8.hpp"
#include "termui/widgets/text_util.hpp"

namespace termui {

namespace {

constexpr std::string_view STATIC_CSS = "Static { height: auto; }";
constexpr std::string_view LABEL_CSS = "Label { width: auto; height: auto; }";

// The same text with every control character taken out; spans are moved
// with the characters they cover.
Text without_controls(const Text& text) {
  const std::u32string chars = base::utf8::decode(text.plain());
  bool any = false;
  for (char32_t c : chars)
    if (widgets_detail::is_control(c) && c != U'\n' && c != U'\t') any = true;
  // Fast path: text without a removable character is returned unchanged.
  if (!any) return text;
  Text out("", text.style());
  std::size_t run = 0;
  // The loop runs one step past the end so the last run is flushed. For "ab\x01c" it appends
  // slices [0,2) and [3,4), each keeping its own styles.
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    const bool cut = i == chars.size() || (widgets_detail::is_control(chars[i]) && chars[i] != U'\n' && chars[i] != U'\t');
    if (!cut) continue;
    if (i > run) out.append(text.slice(run, i));
    run = i + 1;
  }
  return out;
}

}  // namespace

Static::Static(std::string content, WidgetOptions options, bool markup)
    : Widget(std::move(options)), markup_(markup) {
  set_css_type("Static", STATIC_CSS);
  text_ = make_text(content);
}

Static::Static(Text content, WidgetOptions options) : Widget(std::move(options)) {
  set_css_type("Static", STATIC_CSS);
  text_ = without_controls(content);
}

Text Static::make_text(std::string_view content) const {
  // Controls are stripped before parsing, so markup never sees them.
  if (markup_) return Text::from_markup(widgets_detail::strip_controls(content, true));
  return Text(widgets_detail::strip_controls(content, true));
}

void Static::update(std::string_view content) {
  text_ = make_text(content);
  // The cache is cleared before refresh_content so layout measures again.
  height_at_.reset();
  refresh_content();
}

void Static::update(const Text& content) {
  text_ = without_controls(content);
  height_at_.reset();
  refresh_content();
}

int Static::content_height(int width) {
  // The cache holds one entry, keyed by width; another width replaces it.
  if (!height_at_ || height_at_->first != width) height_at_.emplace(width, Widget::content_height(width));
  return height_at_->second;
}

Label::Label(std::string content, WidgetOptions options, bool markup)
    : Static(std::move(content), std::move(options), markup) {
  set_css_type("Label", LABEL_CSS);
}

}  // namespace termui
