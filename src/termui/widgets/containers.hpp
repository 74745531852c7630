#pragma once
// Containers: Vertical stacks its children top to bottom, Horizontal left to
// right, VerticalScroll stacks them and scrolls over them (mouse wheel,
// scroll_to). Children may be given at construction or mounted later.
#include <memory>
#include <vector>

#include "termui/app/widget.hpp"
#include "termui/widgets/scroll_view.hpp"

namespace termui {

namespace widgets_detail {
void mount_all(Widget& parent, std::vector<std::unique_ptr<Widget>> children);
template <class... W>
std::vector<std::unique_ptr<Widget>> collect(std::unique_ptr<W>... children) {
  std::vector<std::unique_ptr<Widget>> out;
  (out.push_back(std::move(children)), ...);
  return out;
}
}  // namespace widgets_detail

class Vertical : public Widget {
 public:
  explicit Vertical(WidgetOptions options = {}, std::vector<std::unique_ptr<Widget>> children = {});
  template <class... W>
  explicit Vertical(WidgetOptions options, std::unique_ptr<W>... children)
      : Vertical(std::move(options), widgets_detail::collect(std::move(children)...)) {}
};

class Horizontal : public Widget {
 public:
  explicit Horizontal(WidgetOptions options = {}, std::vector<std::unique_ptr<Widget>> children = {});
  template <class... W>
  explicit Horizontal(WidgetOptions options, std::unique_ptr<W>... children)
      : Horizontal(std::move(options), widgets_detail::collect(std::move(children)...)) {}
};

class VerticalScroll : public ScrollableContainer {
 public:
  explicit VerticalScroll(WidgetOptions options = {}, std::vector<std::unique_ptr<Widget>> children = {});
  template <class... W>
  explicit VerticalScroll(WidgetOptions options, std::unique_ptr<W>... children)
      : VerticalScroll(std::move(options), widgets_detail::collect(std::move(children)...)) {}
};

}  // namespace termui
