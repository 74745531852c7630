/*
 * Constructs the three container widgets. Each one registers its type's default CSS, which alone
 * sets the layout direction and sizing, then mounts the constructor's children in order through
 * mount_all. Null entries in the child list are skipped, so an unset unique_ptr is harmless.
 * VerticalScroll derives from ScrollableContainer and turns on its vertical scrollbar before
 * mounting.
 */
#include "termui/widgets/containers.hpp"

namespace termui {

namespace widgets_detail {
void mount_all(Widget& parent, std::vector<std::unique_ptr<Widget>> children) {
  for (auto& c : children)
    if (c) parent.mount(std::move(c));
}
}  // namespace widgets_detail

Vertical::Vertical(WidgetOptions options, std::vector<std::unique_ptr<Widget>> children)
    : Widget(std::move(options)) {
  set_css_type("Vertical", "Vertical { width: 1fr; height: 1fr; layout: vertical; overflow: hidden hidden; }");
  widgets_detail::mount_all(*this, std::move(children));
}

Horizontal::Horizontal(WidgetOptions options, std::vector<std::unique_ptr<Widget>> children)
    : Widget(std::move(options)) {
  set_css_type("Horizontal", "Horizontal { width: 1fr; height: auto; layout: horizontal; overflow: hidden hidden; }");
  widgets_detail::mount_all(*this, std::move(children));
}

VerticalScroll::VerticalScroll(WidgetOptions options, std::vector<std::unique_ptr<Widget>> children)
    : ScrollableContainer(std::move(options)) {
  set_css_type("VerticalScroll",
               "VerticalScroll { width: 1fr; height: 1fr; layout: vertical; overflow-x: hidden; overflow-y: auto; }");
  set_show_vertical_scrollbar(true);
  widgets_detail::mount_all(*this, std::move(children));
}

}  // namespace termui
