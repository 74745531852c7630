#pragma once
// Widget: a node of the UI tree. A widget owns its children, has an id and
// CSS classes, composes its children when mounted, receives messages on the
// UI thread (handlers registered by message type), and draws itself either
// as a whole (render(): a Text laid out in its content box) or row by row
// (render_line(y): one Strip per visible row, for scrolling views).
// Failure: throws MountError, NoMatches, WrongType, std::logic_error (below).
//
// Every member runs on the UI thread only.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "termui/app/css.hpp"
#include "termui/event/geometry.hpp"
#include "termui/event/message.hpp"
#include "termui/app/render_cache.hpp"
#include "termui/app/scrollbar_hooks.hpp"
#include "termui/app/selection.hpp"
#include "termui/app/widget_host.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/style.hpp"
#include "termui/text/text.hpp"

namespace termui {

class App;
class Screen;
class Timer;
class LayoutEngine;
class Compositor;

// query_one found nothing.
class NoMatches : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// query_one found a widget of another kind.
class WrongType : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A second child with an id already in use, or a bad tree operation.
class MountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key binding. `key` may list several keys separated by commas
// ("j,down"). The action names an action registered on the widget (or
// screen, or app) that declares the binding.
struct Binding {
  std::string key;
  std::string action;
  std::string description;
  bool show = true;
  bool priority = false;
};

struct WidgetOptions {
  std::string id;
  std::string classes;  // blank-separated
  std::string name;
  bool disabled = false;
};

class Widget {
 public:
  explicit Widget(WidgetOptions options = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // ---- identity -----------------------------------------------------------
  const std::string& id() const { return id_; }
  // Only before the widget is mounted (ids are unique among siblings).
  void set_id(std::string id);
  const std::string& name() const { return name_; }
  // CSS type names, base types first, the widget's own type last.
  const std::vector<std::string>& css_types() const;
  const std::string& css_type() const { return css_types().back(); }
  bool is_type(std::string_view type_name) const;

  // ---- classes ------------------------------------------------------------
  void add_class(std::string_view names);     // blank-separated names
  void remove_class(std::string_view names);
  void set_class(bool on, std::string_view names);
  void toggle_class(std::string_view name);
  bool has_class(std::string_view name) const;
  const std::vector<std::string>& classes() const { return classes_; }

  // ---- tree ---------------------------------------------------------------
  Widget* parent() const { return parent_; }
  std::vector<Widget*> children() const;
  std::size_t child_count() const { return children_.size(); }
  bool is_mounted() const { return mounted_; }
  // The app and screen of a mounted widget (null otherwise).
  App* app() const { return app_; }
  Screen* screen() const;
  bool is_ancestor_of(const Widget* w) const;

  // Adds a child at the end (or before / after a sibling). Before this
  // widget is mounted the child just joins the tree; on a mounted widget the
  // child is composed and mounted at once (its on_mount runs before this
  // returns). Returns the child. Throws MountError on a duplicate id.
  Widget* mount(std::unique_ptr<Widget> child);
  Widget* mount(std::unique_ptr<Widget> child, Widget* before, Widget* after);
  template <class T>
  T* mount(std::unique_ptr<T> child) {
    T* raw = child.get();
    mount(std::unique_ptr<Widget>(std::move(child)));
    return raw;
  }
  // Takes this widget out of the tree: on_unmount runs for it and its
  // descendants (deepest first), mouse capture, hover, focus and selections
  // that referred to them are dropped, and the objects are destroyed once
  // the current handler has returned. References held elsewhere must be
  // WidgetRefs (they turn null) or be dropped in on_unmount.
  void remove();
  void remove_children();
  // Moves a child directly before or after a sibling (exactly one given).
  // Throws MountError when either is not a child of this widget.
  void move_child(Widget* child, Widget* before, Widget* after);

  // The first descendant (not this widget) that the selector matches,
  // as T. Throws NoMatches / WrongType.
  template <class T = Widget>
  T& query_one(std::string_view selector) const {
    Widget* w = query_first(selector);
    if (!w) throw NoMatches("No nodes match '" + std::string(selector) + "'");
    T* t = dynamic_cast<T*>(w);
    if (!t) throw WrongType("Node matching '" + std::string(selector) + "' is not of the expected type");
    return *t;
  }
  // Every matching descendant (of kind T), in tree order.
  template <class T = Widget>
  std::vector<T*> query(std::string_view selector = "*") const {
    std::vector<T*> out;
    for (Widget* w : query_all(selector))
      if (T* t = dynamic_cast<T*>(w)) out.push_back(t);
    return out;
  }

  // ---- composition and lifecycle ------------------------------------------
  // Children made when the widget is mounted (after those given by mount()
  // before it was mounted).
  virtual std::vector<std::unique_ptr<Widget>> compose() { return {}; }
  // After the widget and its composed children are in the tree.
  virtual void on_mount() {}
  // Before the widget leaves the tree.
  virtual void on_unmount() {}
  // Keyboard focus gained / lost.
  virtual void on_focus() {}
  virtual void on_blur() {}
  // The widget's size changed (after layout).
  virtual void on_resize() {}

  // ---- messages -----------------------------------------------------------
  // Queues a message on this widget: its handlers run later on the UI
  // thread, then (when it bubbles and nobody stopped it) those of every
  // ancestor and of the app. Returns false when the widget is not mounted
  // (the message is dropped).
  bool post_message(MessagePtr message);
  template <class M, class... A>
  bool post(A&&... args) {
    return post_message(std::make_shared<M>(std::forward<A>(args)...));
  }
  // Registers a handler for messages of type M (and types derived from it).
  // Handlers run in registration order.
  template <class M>
  void handle(std::function<void(M&)> fn) {
    handlers_.push_back(typed_handler<M>(std::move(fn)));
  }
  // Runs this widget's handlers for a message; true when one ran.
  bool dispatch(Message& message);

  // ---- bindings and actions -------------------------------------------------
  void add_binding(Binding binding);
  const std::vector<Binding>& bindings() const { return bindings_; }
  void register_action(std::string name, std::function<void()> fn);
  // Runs a registered action; false when there is none of that name.
  bool run_action(std::string_view name);
  bool has_action(std::string_view name) const;

  // ---- state ----------------------------------------------------------------
  bool disabled() const { return disabled_; }
  void set_disabled(bool disabled);
  // Disabled itself or through an ancestor.
  bool is_disabled() const;
  bool can_focus() const { return can_focus_; }
  void set_can_focus(bool can) { can_focus_ = can; }
  bool has_focus() const;
  // Gives this widget the keyboard focus (when it can take it).
  void focus();
  void blur();
  bool is_hovered() const;
  // Every mouse event goes to this widget until released (or unmounted).
  void capture_mouse();
  // Releases the capture when this widget holds it.
  void release_mouse();

  // CSS display (shorthand for the inline display style).
  bool display() const;
  void set_display(bool shown);
  // Shown: displayed and every ancestor displayed.
  bool is_displayed() const;

  // ---- styles -----------------------------------------------------------------
  // Inline styles (win over every rule). Changing them: call refresh(true)
  // or use the setters above; the app restyles before the next frame.
  Styles& styles();
  const Styles& inline_styles() const { return inline_; }
  // The resolved styles: defaults, rules, inline.
  const Styles& computed() const;
  // The widget's text style: colour, background (inherited from the nearest
  // ancestor that sets one) and text attributes.
  Style rich_style() const;

  // ---- geometry -----------------------------------------------------------------
  // Where the widget is on the screen: its box with border and padding,
  // without margin. Empty before the first layout or when hidden.
  Region region() const { return region_; }
  Region content_region() const;
  // Size of the content box (what render / render_line fill).
  Size size() const { return content_region().size(); }
  // The part of the widget's region not clipped by its ancestors.
  Region visible_region() const { return clip_; }

  // ---- scrolling ------------------------------------------------------------------
  // Size of what the widget scrolls over (render_line widgets set it; a
  // container's is its children's extent).
  Size virtual_size() const { return virtual_size_; }
  void set_virtual_size(Size size);
  Offset scroll_offset() const { return scroll_; }
  int max_scroll_x() const;
  int max_scroll_y() const;
  // Clamped to 0..max. Repaints when it changed.
  void set_scroll_offset(Offset offset);
  bool is_vertical_scroll_end() const { return scroll_.y >= max_scroll_y(); }

  // The vertical scrollbar: a column at the right inside the border, beside
  // the padding, that the content box leaves free (empty when the widget
  // shows none). Scrolling widgets set its width and draw it (their
  // ScrollbarHooks).
  int vertical_scrollbar_width() const { return vscrollbar_width_; }
  Region vertical_scrollbar_region() const;
  // Row y (0 = top) of the scrollbar, as wide as the scrollbar: the hooks'
  // row, blank without hooks.
  Strip vertical_scrollbar_row(int y);

  // ---- rendering --------------------------------------------------------------------
  // Asks for a repaint; with layout true also for a new layout (size or
  // content height may have changed).
  void refresh(bool layout = false);
  // Only content rows [first, first + count) changed (y as in render_line):
  // a row-rendered view repaints just those rows.
  void refresh_lines(int first, int count = 1);
  // Whole-widget content: laid out at the content width (folded), aligned by
  // content-align. Default: empty.
  virtual Text render();
  // One content row, y from the top of the visible content (0 = top row).
  // The default returns row y of render()'s lines (cached until refresh).
  // Row-rendered widgets override this and set a virtual size.
  virtual Strip render_line(int y);
  // Whether render_line is the widget's own (rows are then not cached).
  virtual bool renders_lines() const { return false; }
  // Content height for height: auto at the given content width.
  virtual int content_height(int width);
  // Content width for width: auto.
  virtual int content_width();
  // Where the widget's text caret is, as a cell of the visible content box
  // (0,0 top-left), while it shows one in view; nullopt otherwise. The
  // terminal cursor is put there while the widget has the focus, so input
  // methods and screen readers follow the caret.
  virtual std::optional<Offset> caret() const { return std::nullopt; }

  // ---- text selection -------------------------------------------------------------
  // May a mouse press on the widget start a screen text selection?
  virtual bool allow_select() const;
  void set_allow_select(bool allow) { allow_select_ = allow; }
  // The screen's current selection in this widget.
  std::optional<Selection> text_selection() const;
  // Copy hook: the selected text and the line ending. Default: the text of
  // render() extracted by the selection.
  virtual std::optional<std::pair<std::string, std::string>> get_selection(const Selection& selection);

  // ---- timers -----------------------------------------------------------------------
  // Timers owned by the widget stop when it is unmounted.
  std::shared_ptr<Timer> set_interval(double seconds, std::function<void()> callback);
  std::shared_ptr<Timer> set_timer(double seconds, std::function<void()> callback);

  // Widgets' default CSS: registered by each class's constructor together
  // with its type name; added once to the app's stylesheet below the app's
  // own rules.
  const std::vector<std::pair<std::string, std::string>>& default_css() const { return default_css_; }

  // Liveness token: reset when the widget leaves the tree for good.
  std::weak_ptr<void> alive_token() const { return alive_; }

 protected:
  // Called by a class's constructor: adds its CSS type name (base types come
  // first because their constructors ran first) and its DEFAULT_CSS. A class
  // that does not call it is known by its C++ class name.
  void set_css_type(std::string type_name, std::string_view default_css = {});
  // The app services of a mounted widget (null otherwise).
  WidgetHost* host() const { return host_; }
  // The content changed: a repaint, and a new layout only when the sizes the
  // layout asked of this widget (content_height at the widths it asked,
  // content_width) are no longer what they were.
  void refresh_content();
  // Width of the vertical scrollbar column; a change asks for a new layout.
  void set_vertical_scrollbar_width(int width);
  // A widget that draws a scrollbar hands its hooks (itself) here once.
  void set_scrollbar_hooks(ScrollbarHooks* hooks) { scrollbar_ = hooks; }

 public:
  // ---- seams for the framework (each callable only by the class named) ----
  // App: mounts this subtree (compose + on_mount) / unmounts it.
  void attach(App& app, WidgetHost& host, PassKey<App>) { attach_tree(&app, &host); }
  void detach(PassKey<App>) { detach_tree(); }
  // App: recomputes the styles; what the change calls for.
  enum class StyleChange { none, paint, layout };
  StyleChange restyle(PassKey<App>);
  // Layout: the border box and its visible part. `resized`: the content
  // size changed (on_resize is then due); `moved`: the region or the
  // visible part changed (old_clip is what was visible before).
  struct Placed {
    bool resized = false;
    bool moved = false;
    Region old_clip;
  };
  Placed place(Region region, Region clip, PassKey<LayoutEngine>);
  Region unplace(PassKey<LayoutEngine>);  // returns the old visible part
  // Compositor: content row y (as render_line), cut or padded to the
  // content width; kept until the widget refreshes, resizes, scrolls or its
  // style changes, so an unchanged widget is never rendered again.
  const Strip& content_row(int y, PassKey<Compositor>);
  // Layout: a container's extent over its children (no repaint of its own).
  // True when the extent or the (clamped) scroll offset changed: what the
  // widget draws of its own (a scrollbar) changed.
  bool set_children_extent(Size size, PassKey<LayoutEngine>);
  // Layout: content_height / content_width, the answers remembered, so a
  // content change that gives the same answers needs no new layout.
  int measure_height(int width, PassKey<LayoutEngine>);
  int measure_width(PassKey<LayoutEngine>);

 private:
  Widget* query_first(std::string_view selector) const;
  std::vector<Widget*> query_all(std::string_view selector) const;
  void attach_tree(App* app, WidgetHost* host);
  void detach_tree();
  void check_id_free(const std::string& id, const Widget* ignore) const;
  void mark_style_dirty();
  void invalidate_content() { cache_.invalidate(); }
  void scroll_extent_changed() {
    if (scrollbar_) scrollbar_->on_scroll_extent();
  }
  void make_lines(Size size, const Style& base, std::vector<Strip>& out);

  std::string id_;
  std::string name_;
  std::vector<std::string> classes_;
  mutable std::vector<std::string> css_types_;
  mutable bool css_types_done_ = false;
  std::vector<std::pair<std::string, std::string>> default_css_;

  Widget* parent_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  App* app_ = nullptr;
  WidgetHost* host_ = nullptr;
  bool mounted_ = false;
  bool composed_ = false;

  std::vector<MessageHandler> handlers_;
  std::vector<Binding> bindings_;
  std::unordered_map<std::string, std::function<void()>> actions_;
  std::vector<std::weak_ptr<Timer>> timers_;

  bool disabled_ = false;
  bool can_focus_ = false;
  bool allow_select_ = true;

  Styles inline_;
  Styles computed_;
  bool style_dirty_ = true;

  Region region_;
  Region clip_;
  Size virtual_size_;
  Offset scroll_;
  int vscrollbar_width_ = 0;
  ScrollbarHooks* scrollbar_ = nullptr;

  RenderCache cache_;
  // What the layout asked since the last layout this widget asked for.
  static constexpr std::size_t MAX_MEASURED = 4;
  std::vector<std::pair<int, int>> measured_heights_;  // (width, rows)
  std::optional<int> measured_width_;
  bool measured_many_ = false;  // more widths asked than kept: always lay out
  bool placed_since_measured_ = false;  // laid out since the lists were cleared

  std::shared_ptr<int> alive_;
};

// A reference to a widget that turns null once the widget has left the tree.
template <class T = Widget>
class WidgetRef {
 public:
  WidgetRef() = default;
  WidgetRef(T* w) : ptr_(w), token_(w ? w->alive_token() : std::weak_ptr<void>{}) {}  // NOLINT
  T* get() const { return (ptr_ && !token_.expired()) ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const WidgetRef& o) const { return get() == o.get(); }
  bool operator==(const T* p) const { return get() == p; }
  void reset() { *this = WidgetRef(); }

 private:
  T* ptr_ = nullptr;
  std::weak_ptr<void> token_;
};

}  // namespace termui
