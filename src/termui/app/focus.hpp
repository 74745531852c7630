#pragma once
// Focus order: which widgets of a screen can take the keyboard, in tree
// order, skipping hidden and disabled subtrees' widgets.
#include <vector>

namespace termui {

class Widget;

// Focusable widgets of root's subtree, in focus order.
std::vector<Widget*> focus_chain(Widget& root);
// The first of them below root, or null.
Widget* first_focusable(Widget& root);
// The widget a mouse press on w focuses: w or its nearest focusable
// ancestor; null when there is none.
Widget* focus_target_of_press(Widget* w);

}  // namespace termui
