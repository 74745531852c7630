/*
 * Implements the widget tree node: children owned through unique_ptrs, mount and unmount walks,
 * selector queries, class and style bookkeeping, geometry, scrolling, default text rendering and
 * widget-owned timers. A widget reaches the running app only through host_ and app_, which stay
 * null until attach_tree, so most changes on an unmounted widget just set fields. A style change
 * sets style_dirty_ and computed() recomputes lazily; a content change clears cache_ and asks the
 * host for a repaint or a layout. measure_* remember the layout's answers so refresh_content can
 * skip layouts.
 */
#include "termui/app/widget.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "termui/app/app.hpp"
#include "termui/app/screen.hpp"
#include "termui/text/unicode.hpp"

namespace termui {

namespace {

// Splits on spaces only, and runs of spaces give no empty names: " a  b " becomes {a, b}. Tabs and
// other whitespace stay part of a name.
std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < names.size()) {
    while (i < names.size() && names[i] == ' ') ++i;
    std::size_t j = i;
    while (j < names.size() && names[j] != ' ') ++j;
    if (j > i) out.emplace_back(names.substr(i, j - i));
    i = j;
  }
  return out;
}

// "ns::Outer::Inner<int>" -> "Inner"
std::string short_type_name(const std::type_info& ti) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so std::free releases it; when demangling fails, the
  // mangled name is used as is.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
  std::string full = (status == 0 && d) ? d.get() : ti.name();
  // Template arguments are cut off before the scope search, so a "::" inside them is never taken
  // as the last scope.
  if (auto lt = full.find('<'); lt != std::string::npos) full.erase(lt);
  if (auto colon = full.rfind("::"); colon != std::string::npos) full.erase(0, colon + 2);
  return full;
}

}  // namespace

// alive_ is the token that WidgetRefs watch; detach_tree resets it.
Widget::Widget(WidgetOptions options)
    : id_(std::move(options.id)),
      name_(std::move(options.name)),
      classes_(split_names(options.classes)),
      disabled_(options.disabled),
      alive_(std::make_shared<int>(0)) {
  // Every widget starts with the type "Widget", and subclass constructors append their own names
  // after it.
  set_css_type("Widget");
}

Widget::~Widget() = default;

void Widget::set_id(std::string id) {
  if (mounted_) throw MountError("cannot change the id of a mounted widget");
  // Only siblings are checked, and this widget is skipped, so re-setting its current id passes.
  if (parent_) parent_->check_id_free(id, this);
  id_ = std::move(id);
}

void Widget::set_css_type(std::string type_name, std::string_view default_css) {
  if (!default_css.empty()) default_css_.emplace_back(type_name, std::string(default_css));
  // A name equal to the last entry is not added again, though its default CSS is still recorded.
  if (css_types_.empty() || css_types_.back() != type_name) css_types_.push_back(std::move(type_name));
}

const std::vector<std::string>& Widget::css_types() const {
  // The dynamic type is only known after construction, so the C++ class name is appended on the
  // first call and skipped when a constructor already registered it.
  if (!css_types_done_) {
    css_types_done_ = true;
    std::string own = short_type_name(typeid(*this));
    if (std::find(css_types_.begin(), css_types_.end(), own) == css_types_.end()) css_types_.push_back(own);
  }
  return css_types_;
}

bool Widget::is_type(std::string_view type_name) const {
  const auto& t = css_types();
  return std::find(t.begin(), t.end(), type_name) != t.end();
}

// ---- classes -----------------------------------------------------------------

void Widget::add_class(std::string_view names) {
  // Names already present are skipped, and a restyle is asked for only when at least one name was
  // added.
  bool changed = false;
  for (auto& n : split_names(names))
    if (!has_class(n)) {
      classes_.push_back(n);
      changed = true;
    }
  if (changed) mark_style_dirty();
}

void Widget::remove_class(std::string_view names) {
  bool changed = false;
  for (auto& n : split_names(names)) {
    auto it = std::find(classes_.begin(), classes_.end(), n);
    if (it != classes_.end()) {
      classes_.erase(it);
      changed = true;
    }
  }
  if (changed) mark_style_dirty();
}

void Widget::set_class(bool on, std::string_view names) {
  if (on) add_class(names);
  else remove_class(names);
}

void Widget::toggle_class(std::string_view name) { set_class(!has_class(name), name); }

bool Widget::has_class(std::string_view name) const {
  return std::find(classes_.begin(), classes_.end(), name) != classes_.end();
}

// The next computed() recomputes, and the row cache is dropped because colours may change. Without
// a host, only the flag is set.
void Widget::mark_style_dirty() {
  style_dirty_ = true;
  invalidate_content();
  if (host_) host_->restyle_needed(*this);
}

// ---- tree ----------------------------------------------------------------------

std::vector<Widget*> Widget::children() const {
  std::vector<Widget*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

Screen* Widget::screen() const {
  const Widget* w = this;
  while (w->parent_) w = w->parent_;
  // The root is a Screen only when the widget sits in a screen's tree; otherwise this returns
  // null.
  return dynamic_cast<Screen*>(const_cast<Widget*>(w));
}

bool Widget::is_ancestor_of(const Widget* w) const {
  // The walk starts at w's parent, so a widget is never its own ancestor; a null w gives false.
  for (const Widget* p = w ? w->parent_ : nullptr; p; p = p->parent_)
    if (p == this) return true;
  return false;
}

void Widget::check_id_free(const std::string& id, const Widget* ignore) const {
  // An empty id never conflicts, so any number of siblings may have none.
  if (id.empty()) return;
  for (const auto& c : children_)
    if (c.get() != ignore && c->id_ == id)
      throw MountError("Tried to insert a widget with ID '" + id + "', but a widget already exists with that ID");
}

Widget* Widget::mount(std::unique_ptr<Widget> child) { return mount(std::move(child), nullptr, nullptr); }

Widget* Widget::mount(std::unique_ptr<Widget> child, Widget* before, Widget* after) {
  if (!child) throw MountError("mount: no widget");
  // Only a loose widget can be mounted; one with a parent or already mounted is refused.
  if (child->parent_ || child->mounted_) throw MountError("mount: the widget is already in a tree");
  if (before && after) throw MountError("mount: give either before or after");
  // Every check runs before any change, so a throw leaves this tree untouched; the child is then
  // destroyed with the by-value parameter.
  check_id_free(child->id_, nullptr);
  auto pos = children_.end();
  if (before || after) {
    Widget* ref = before ? before : after;
    pos = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == ref; });
    if (pos == children_.end()) throw MountError("mount: reference widget is not a child");
    // With after, the insert goes past the reference: in [A,B,C], after B places the child between
    // B and C.
    if (after) ++pos;
  }
  Widget* raw = child.get();
  raw->parent_ = this;
  children_.insert(pos, std::move(child));
  // Under an unmounted parent the child just waits; the parent's own attach_tree mounts it later.
  if (mounted_) {
    raw->attach_tree(app_, host_);
    if (host_) host_->layout_needed();
  }
  return raw;
}

// The order is: fields set and host told, then compose, then children attached, then on_mount.
void Widget::attach_tree(App* app, WidgetHost* host) {
  app_ = app;
  host_ = host;
  mounted_ = true;
  style_dirty_ = true;
  if (host_) host_->widget_attached(*this);
  // composed_ is never cleared, so compose runs at most once per object.
  if (!composed_) {
    composed_ = true;
    for (auto& c : compose()) {
      if (!c) continue;
      // A composed child with a duplicate id throws here, after earlier composed children have
      // already been added.
      check_id_free(c->id_, nullptr);
      c->parent_ = this;
      children_.push_back(std::move(c));
    }
  }
  // Children first, so a widget's on_mount sees a live subtree.
  for (std::size_t i = 0; i < children_.size(); ++i)
    if (!children_[i]->mounted_) children_[i]->attach_tree(app, host);
  on_mount();
}

void Widget::detach_tree() {
  // Children detach before this widget's on_unmount runs, deepest first.
  for (auto& c : children_)
    if (c->mounted_) c->detach_tree();
  on_unmount();
  // Owned timers stop here directly, without waiting for the queue's owner check; lock() skips
  // handles already gone.
  for (auto& t : timers_)
    if (auto timer = t.lock()) timer->stop();
  timers_.clear();
  if (host_) host_->widget_detached(*this);
  mounted_ = false;
  // Resetting alive_ turns every WidgetRef to this widget null, including timer owners, while the
  // object itself still exists.
  alive_.reset();
}

void Widget::remove() {
  // A root is removed only when it is a screen, through the host; any other root is left alone.
  if (!parent_) {
    if (auto* s = dynamic_cast<Screen*>(this); s && host_) host_->close_screen(*s);
    return;
  }
  Widget* parent = parent_;
  auto it = std::find_if(parent->children_.begin(), parent->children_.end(),
                         [&](const auto& c) { return c.get() == this; });
  if (it == parent->children_.end()) return;
  // From here, self owns the widget, and the parent no longer reaches it.
  std::unique_ptr<Widget> self = std::move(*it);
  parent->children_.erase(it);
  WidgetHost* host = host_;
  if (mounted_) detach_tree();
  parent_ = nullptr;
  if (host) {
    host->layout_needed();
    host->repaint_needed(*parent);
    // Destruction is handed to the host so that the current handler can finish first.
    host->destroy_later(std::move(self));
  }
  // Without an app the widget was never mounted: `self` frees it here.
}

void Widget::remove_children() {
  // Iterates a copy of the child list, because each remove erases from children_.
  for (Widget* c : children()) c->remove();
}

void Widget::move_child(Widget* child, Widget* before, Widget* after) {
  // Comparing the two null tests rejects both none given and both given.
  if ((before == nullptr) == (after == nullptr)) throw MountError("move_child: give exactly one of before / after");
  auto find = [&](Widget* w) {
    return std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == w; });
  };
  auto it = find(child);
  if (it == children_.end()) throw MountError("move_child: not a child of this widget");
  Widget* ref = before ? before : after;
  if (find(ref) == children_.end()) throw MountError("move_child: reference is not a child of this widget");
  // Moving a child relative to itself changes nothing.
  if (ref == child) return;
  std::unique_ptr<Widget> moving = std::move(*it);
  children_.erase(it);
  // The reference is looked up again after the erase, because erasing shifted the positions.
  auto pos = find(ref);
  if (after) ++pos;
  children_.insert(pos, std::move(moving));
  if (host_) host_->layout_needed();
}

// Depth-first pre-order with an explicit stack: children are pushed in reverse, so the first child
// pops first. This widget itself is never tested.
Widget* Widget::query_first(std::string_view selector) const {
  Selector sel = Selector::parse(selector);
  std::vector<const Widget*> stack;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const Widget* w = stack.back();
    stack.pop_back();
    if (sel.matches(*w)) return const_cast<Widget*>(w);
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

// Same walk as query_first, but it collects every match, so results come in tree order.
std::vector<Widget*> Widget::query_all(std::string_view selector) const {
  Selector sel = Selector::parse(selector);
  std::vector<Widget*> out;
  std::vector<const Widget*> stack;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const Widget* w = stack.back();
    stack.pop_back();
    if (sel.matches(*w)) out.push_back(const_cast<Widget*>(w));
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

// ---- messages, bindings, actions --------------------------------------------------

bool Widget::post_message(MessagePtr message) {
  // A null message, or one sent to an unmounted widget, is dropped and reported as false.
  if (!message || !mounted_ || !host_) return false;
  host_->post_to(*this, std::move(message));
  return true;
}

bool Widget::dispatch(Message& message) {
  bool ran = false;
  // Only handlers present on entry run; any added during this dispatch wait for the next message.
  const std::size_t n = handlers_.size();
  for (std::size_t i = 0; i < n && i < handlers_.size(); ++i) {
    auto fn = handlers_[i];  // a handler may add handlers
    if (fn(message)) ran = true;
  }
  return ran;
}

void Widget::add_binding(Binding binding) { bindings_.push_back(std::move(binding)); }

// Registering the same name again replaces the earlier function.
void Widget::register_action(std::string name, std::function<void()> fn) { actions_[std::move(name)] = std::move(fn); }

bool Widget::run_action(std::string_view name) {
  auto it = actions_.find(std::string(name));
  if (it == actions_.end()) return false;
  // The function is copied before the call, so it stays valid if the action re-registers itself.
  auto fn = it->second;
  fn();
  return true;
}

bool Widget::has_action(std::string_view name) const { return actions_.count(std::string(name)) != 0; }

// ---- state ---------------------------------------------------------------------------

void Widget::set_disabled(bool disabled) {
  // When nothing changed, this returns early and no restyle is requested.
  if (disabled_ == disabled) return;
  disabled_ = disabled;
  if (disabled && app_) {
    // Disabling a widget takes the focus away from it, or from any descendant that holds it.
    Widget* f = app_->focused();
    if (f && (f == this || is_ancestor_of(f))) app_->set_focus(nullptr);
  }
  mark_style_dirty();
}

bool Widget::is_disabled() const {
  // The walk goes up to the root: one disabled ancestor disables the whole subtree.
  for (const Widget* w = this; w; w = w->parent_)
    if (w->disabled_) return true;
  return false;
}

bool Widget::has_focus() const {
  // Only the screen on top has the keyboard: a widget behind a modal keeps
  // its place in its screen's focus but does not have the focus now.
  const Screen* s = screen();
  return mounted_ && s && s->focused() == this && host_ && host_->active_screen() == s;
}

void Widget::focus() {
  if (app_) app_->set_focus(this);
}

void Widget::blur() {
  // The focus is cleared only when this widget holds it on the active screen.
  if (app_ && has_focus()) app_->set_focus(nullptr);
}

bool Widget::is_hovered() const {
  if (!app_) return false;
  Widget* h = app_->hovered();
  // Hovering a descendant counts as hovering this widget.
  return h && (h == this || is_ancestor_of(h));
}

void Widget::capture_mouse() {
  if (app_ && mounted_) app_->capture_mouse(this);
}

void Widget::release_mouse() {
  // Releases only a capture this widget holds, never another widget's.
  if (app_ && app_->mouse_captured() == this) app_->release_mouse();
}

bool Widget::display() const {
  // The inline setting wins; otherwise the computed style decides, with shown as the default.
  if (inline_.display) return *inline_.display;
  return computed().display.value_or(true);
}

void Widget::set_display(bool shown) {
  // An unset optional compares unequal to any bool, so the first call always stores the value.
  if (inline_.display == shown) return;
  inline_.display = shown;
  mark_style_dirty();
}

bool Widget::is_displayed() const {
  for (const Widget* w = this; w; w = w->parent_)
    if (!w->display()) return false;
  return true;
}

// ---- styles --------------------------------------------------------------------------

Styles& Widget::styles() {
  // Handing out a mutable reference counts as a change: the style is marked dirty even if the
  // caller only reads it.
  mark_style_dirty();
  return inline_;
}

const Styles& Widget::computed() const {
  if (style_dirty_) {
    auto* self = const_cast<Widget*>(this);
    // Without a host, only the inline styles count.
    Styles s = host_ ? host_->stylesheet().compute(*this) : Styles{};
    s.merge(inline_);
    self->computed_ = std::move(s);
    self->style_dirty_ = false;
  }
  return computed_;
}

Style Widget::rich_style() const {
  Style s;
  std::optional<Color> fg, bg;
  // Colour and background each come from the nearest widget up the chain that sets them; the loop
  // stops once both are found.
  for (const Widget* w = this; w && (!fg || !bg); w = w->parent_) {
    const Styles& c = w->computed();
    if (!fg && c.color) fg = c.color;
    if (!bg && c.background) bg = c.background;
  }
  s.color = fg;
  s.bgcolor = bg;
  // Text attributes come only from this widget's own computed style and are not inherited.
  if (const auto& ts = computed().text_style) s = s + *ts;
  return s;
}

Region Widget::content_region() const {
  const Styles& c = computed();
  Spacing pad = c.padding.value_or(Spacing{});
  // A visible border takes one cell on each side.
  int b = (c.border && c.border->visible()) ? 1 : 0;
  Region r = region_;
  r.x += pad.left + b;
  r.y += pad.top + b;
  // Example: region 20 wide, padding width 2, a border and a 1-cell scrollbar give 20-2-2-1 = 15.
  // A negative result clamps to 0.
  r.width = std::max(0, r.width - pad.width() - 2 * b - vscrollbar_width_);
  r.height = std::max(0, r.height - pad.height() - 2 * b);
  return r;
}

Region Widget::vertical_scrollbar_region() const {
  if (vscrollbar_width_ <= 0) return {};
  const Styles& c = computed();
  const int b = (c.border && c.border->visible()) ? 1 : 0;
  // The bar sits at the right edge inside the border, narrowed to the width available inside the
  // border.
  const int width = std::min(vscrollbar_width_, std::max(0, region_.width - 2 * b));
  return {region_.right() - b - width, region_.y + b, width, std::max(0, region_.height - 2 * b)};
}

Strip Widget::vertical_scrollbar_row(int y) {
  if (scrollbar_) return scrollbar_->render_vertical_scrollbar(y);
  // Without hooks, a blank strip in the widget's colours fills the column.
  return Strip::blank(vscrollbar_width_, rich_style());
}

void Widget::set_vertical_scrollbar_width(int width) {
  width = std::max(0, width);
  if (width == vscrollbar_width_) return;
  vscrollbar_width_ = width;
  // The content width depends on the bar's width, so the cached lines are stale.
  cache_.invalidate_lines();
  refresh(true);
}

// ---- scrolling ---------------------------------------------------------------------------

void Widget::set_virtual_size(Size size) {
  if (virtual_size_ == size) return;
  virtual_size_ = size;
  set_scroll_offset(scroll_);  // clamp to the new extent
  refresh(true);
  scroll_extent_changed();
}

// Example: virtual height 100 and content height 30 give 70; content taller than the virtual size
// gives 0.
int Widget::max_scroll_x() const { return std::max(0, virtual_size_.width - size().width); }
int Widget::max_scroll_y() const { return std::max(0, virtual_size_.height - size().height); }

void Widget::set_scroll_offset(Offset offset) {
  Offset o{std::clamp(offset.x, 0, max_scroll_x()), std::clamp(offset.y, 0, max_scroll_y())};
  if (o == scroll_) return;
  scroll_ = o;
  // Only a widget with children asks for a layout on scroll, because its children move; otherwise
  // a repaint is enough.
  refresh(!children_.empty());
}

// ---- rendering -------------------------------------------------------------------------------

void Widget::refresh(bool layout) {
  invalidate_content();
  if (layout) {
    // Forgetting the measured answers makes refresh_content request a layout until new
    // measurements and a placement are recorded.
    measured_heights_.clear();
    measured_width_.reset();
    measured_many_ = false;
    placed_since_measured_ = false;
  }
  // Unmounted: the caches are cleared, but nothing is scheduled.
  if (!host_) return;
  host_->repaint_needed(*this);
  if (layout) host_->layout_needed();
}

void Widget::refresh_content() {
  // The layout reads this widget's content only through these answers: the
  // same answers lay out the same screen. A widget not placed since its
  // last layout request (or hidden) is laid out.
  bool same = placed_since_measured_ && !measured_many_;
  // Each remembered width is asked again. For example, if 40 columns gave 3 rows and the text now
  // folds to 4, same turns false and a layout is requested.
  for (auto& [width, rows] : measured_heights_)
    if (same && content_height(width) != rows) same = false;
  if (same && measured_width_ && content_width() != *measured_width_) same = false;
  refresh(!same);
}

// At most MAX_MEASURED widths are kept. A further distinct width sets measured_many_, which forces
// a layout on every refresh_content until refresh(true) clears it.
int Widget::measure_height(int width, PassKey<LayoutEngine>) {
  const int rows = content_height(width);
  auto it = std::find_if(measured_heights_.begin(), measured_heights_.end(),
                         [&](const auto& m) { return m.first == width; });
  if (it != measured_heights_.end()) it->second = rows;
  else if (measured_heights_.size() < MAX_MEASURED) measured_heights_.emplace_back(width, rows);
  else measured_many_ = true;
  return rows;
}

int Widget::measure_width(PassKey<LayoutEngine>) {
  measured_width_ = content_width();
  return *measured_width_;
}

void Widget::refresh_lines(int first, int count) {
  if (count <= 0) return;
  cache_.invalidate_rows(first, count);
  if (host_) host_->rows_changed(*this, first, count);
}

namespace {

// Styles with what only changes the look (not sizes or places) cleared.
Styles layout_part(Styles s) {
  s.background.reset();
  s.color.reset();
  s.text_style.reset();
  if (s.border) s.border->color.reset();
  s.visibility.reset();
  s.content_align_h.reset();
  s.content_align_v.reset();
  return s;
}

}  // namespace

Widget::StyleChange Widget::restyle(PassKey<App>) {
  // before is a copy taken ahead of the forced recompute.
  Styles before = computed_;
  // Forces computed() to recompute even when nothing marked the style dirty.
  style_dirty_ = true;
  const Styles& after = computed();
  if (before == after) return StyleChange::none;
  invalidate_content();
  // A difference in look only, such as a colour, asks for a paint; any other difference, such as
  // padding, asks for a layout.
  return layout_part(before) == layout_part(after) ? StyleChange::paint : StyleChange::layout;
}

Widget::Placed Widget::place(Region region, Region clip, PassKey<LayoutEngine>) {
  placed_since_measured_ = true;
  Placed p;
  p.old_clip = clip_;
  const Size before = size();
  // moved compares the old region and clip with the new ones before they are overwritten.
  p.moved = !(region_ == region) || !(clip_ == clip);
  region_ = region;
  clip_ = clip;
  // Only a change of content size drops the cache and notifies the scrollbar hooks; a pure move
  // keeps the rendered rows.
  if (size() != before) {
    invalidate_content();
    scroll_extent_changed();
    p.resized = true;
  }
  return p;
}

Region Widget::unplace(PassKey<LayoutEngine>) {
  // Clearing the flag makes the next refresh_content request a layout.
  placed_since_measured_ = false;
  const Region old = clip_;
  region_ = {};
  clip_ = {};
  return old;
}

const Strip& Widget::content_row(int y, PassKey<Compositor>) {
  // The cache is given the size, scroll offset and resolved style, along with render_line to call
  // for rows it lacks.
  return cache_.row(y, size(), scroll_, rich_style(), [this](int row) { return render_line(row); });
}

bool Widget::set_children_extent(Size size, PassKey<LayoutEngine>) {
  const bool changed = size != virtual_size_;
  const Offset scroll_before = scroll_;
  virtual_size_ = size;
  // Unlike set_scroll_offset, this clamps without a refresh, because it runs inside the layout.
  scroll_ = {std::clamp(scroll_.x, 0, max_scroll_x()), std::clamp(scroll_.y, 0, max_scroll_y())};
  if (changed) scroll_extent_changed();
  // Also true when only the clamped offset moved, as when the extent shrinks below the current
  // scroll.
  return changed || !(scroll_ == scroll_before);
}

Text Widget::render() { return Text(); }

void Widget::make_lines(Size size, const Style& base, std::vector<Strip>& lines) {
  const int width = std::max(size.width, 0);
  // A box with zero width or height gets no lines; render_line then returns blanks.
  if (width == 0 || size.height <= 0) return;
  Text text = render();
  std::vector<Strip> rows;
  // Empty text skips the console, leaving rows empty, and vertical alignment still pads.
  if (!text.plain().empty()) {
    Console console = app_ ? app_->console() : Console(width);
    rows = console.render_lines(text, width, true);
  }
  const Styles& c = computed();
  const HAlign h = c.content_align_h.value_or(HAlign::left);
  const VAlign v = c.content_align_v.value_or(VAlign::top);
  int top = 0;
  const int used = static_cast<int>(rows.size());
  if (used < size.height) {
    // Example: height 10 with 3 rows gives top 3 for middle and top 7 for bottom.
    if (v == VAlign::middle) top = (size.height - used) / 2;
    else if (v == VAlign::bottom) top = size.height - used;
  }
  for (int i = 0; i < top; ++i) lines.push_back(Strip::blank(width, base));
  for (const Strip& row : rows) {
    Strip r = row.apply_style(base);
    int len = r.cell_length();
    if (len < width && h != HAlign::left) {
      // Example: width 20 with a 7-cell row pads 6 cells on the left for center and 13 for right.
      int left = h == HAlign::center ? (width - len) / 2 : width - len;
      r = Strip::join({Strip::blank(left, base), r});
    }
    lines.push_back(r.crop_extend(0, width, base));
    // Stops once the box is full, and any further rows are dropped.
    if (static_cast<int>(lines.size()) >= size.height) break;
  }
}

Strip Widget::render_line(int y) {
  const Size s = size();
  // Cached per size and per resolved style: a hover or class change above
  // this widget changes its colours without touching its content.
  const Style base = rich_style();
  const auto& lines =
      cache_.lines(s, base, [&](std::vector<Strip>& out) { make_lines(s, base, out); });
  // Rows past the generated lines, from short content or a zero size, come back blank.
  if (y >= 0 && y < static_cast<int>(lines.size())) return lines[static_cast<std::size_t>(y)];
  return Strip::blank(s.width, rich_style());
}

int Widget::content_height(int width) {
  // A row-rendered widget reports its virtual height, and the width argument is then unused.
  if (renders_lines()) return virtual_size_.height;
  Text text = render();
  if (text.plain().empty()) return 0;
  // A width below 1 is measured as 1.
  Console console = app_ ? app_->console() : Console(std::max(width, 1));
  return static_cast<int>(console.render_lines(text, std::max(width, 1), true).size());
}

int Widget::content_width() {
  if (renders_lines()) return virtual_size_.width;
  Text text = render();
  int best = 0;
  // The widest line in cells, taken from render() without folding.
  for (const Text& line : text.split(U'\n', true)) best = std::max(best, cell_len(line.plain()));
  return best;
}

// ---- selection -----------------------------------------------------------------------------

bool Widget::allow_select() const { return allow_select_; }

std::optional<Selection> Widget::text_selection() const {
  Screen* s = screen();
  // Without a screen there is no selection map to consult.
  if (!s) return std::nullopt;
  auto it = s->selections().find(const_cast<Widget*>(this));
  if (it == s->selections().end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> Widget::get_selection(const Selection& selection) {
  std::string text = selection.extract(render().plain());
  // An empty extraction gives nothing to copy; otherwise the line ending is always "\n".
  if (text.empty()) return std::nullopt;
  return std::make_pair(std::move(text), std::string("\n"));
}

// ---- timers -----------------------------------------------------------------------------------

std::shared_ptr<Timer> Widget::set_interval(double seconds, std::function<void()> callback) {
  // Timers live in the host's queue, so they can only be made while the widget is mounted.
  if (!host_) throw std::logic_error("set_interval on a widget that is not mounted");
  auto t = host_->add_timer(seconds, true, std::move(callback), this);
  // Only weak handles are kept here; detach_tree stops those still alive.
  timers_.push_back(t);
  return t;
}

std::shared_ptr<Timer> Widget::set_timer(double seconds, std::function<void()> callback) {
  if (!host_) throw std::logic_error("set_timer on a widget that is not mounted");
  auto t = host_->add_timer(seconds, false, std::move(callback), this);
  timers_.push_back(t);
  return t;
}

}  // namespace termui
