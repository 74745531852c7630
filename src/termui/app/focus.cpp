/*
 * Finds focusable widgets with a depth-first, pre-order walk that prunes every subtree whose root
 * is not displayed; focus_chain collects them all, first_focusable stops at the first one below
 * the root.
 */
#include "termui/app/focus.hpp"

#include "termui/app/widget.hpp"

namespace termui {
namespace {

// Visits displayed widgets under root in tree order until visit returns true.
template <class F>
void walk_displayed(Widget& root, bool with_root, F&& visit) {
  std::vector<Widget*> stack{&root};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    if (!w->display()) continue;
    // A widget that cannot take focus or is disabled is only skipped, and its children are still
    // walked.
    if ((with_root || w != &root) && w->can_focus() && !w->is_disabled() && visit(w)) return;
    auto kids = w->children();
    // Children go on the stack in reverse, so they pop first-to-last and tree order is kept.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

std::vector<Widget*> focus_chain(Widget& root) {
  std::vector<Widget*> out;
  walk_displayed(root, true, [&](Widget* w) {
    out.push_back(w);
    return false;
  });
  return out;
}

Widget* first_focusable(Widget& root) {
  Widget* found = nullptr;
  walk_displayed(root, false, [&](Widget* w) {
    found = w;
    return true;
  });
  return found;
}

Widget* focus_target_of_press(Widget* w) {
  for (; w; w = w->parent())
    if (w->can_focus() && !w->is_disabled()) return w;
  return nullptr;
}

}  // namespace termui
