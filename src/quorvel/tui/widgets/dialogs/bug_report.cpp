// The bug-report dialog: category, detail, description; the snapshot the host
// captured before opening it writes the report.
#include <exception>

#include "quorvel/tui/widgets/dialogs/internal.hpp"

namespace quorvel::tui::widgets::dialogs {

namespace snapshot = observability::snapshot;
using termui::RadioButton;
using termui::RadioSet;
using termui::TextArea;

namespace {

// A text without the prefix comes back whole, so a button id lacking "cat-" or "sub-" is used as
// its own slug.
std::string without_prefix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// All three section headings share the class "bug-section-label", so one style rule covers them
// alike.
std::unique_ptr<Label> section_label(std::string text) {
  return std::make_unique<Label>(std::move(text), WidgetOptions{.classes = "bug-section-label"});
}

}  // namespace

// The snapshot is moved in and kept; action_submit writes it together with whatever the form holds
// at that moment.
BugReportDialog::BugReportDialog(snapshot::BugReportSnapshot snapshot) : _snapshot(std::move(snapshot)) {
  detail::bind_cancel_and_buttons(*this);
  // Ctrl+S runs the same action_submit as the Submit button, wherever the focus is.
  add_binding({"ctrl+s", "submit", "Submit"});
  // Ahead of the focused widget: in the text area the arrows do nothing.
  add_binding({"up", "focus_radio_prev", "Up", /*show=*/false, /*priority=*/true});
  add_binding({"down", "focus_radio_next", "Down", /*show=*/false, /*priority=*/true});
  register_action("submit", [this] { action_submit(); });
  register_action("focus_radio_prev", [this] { action_focus_radio_prev(); });
  register_action("focus_radio_next", [this] { action_focus_radio_next(); });
  // Both radio sets report here; on_radio_set_changed tells them apart by their ids.
  handle<RadioSet::Changed>([this](RadioSet::Changed& e) { on_radio_set_changed(e); });
}

// Category buttons get ids "cat-<slug>" from snapshot::CATEGORIES, and on_radio_set_changed strips
// that prefix back off. The detail set starts empty and is filled only once a category is pressed.
std::vector<std::unique_ptr<Widget>> BugReportDialog::compose() {
  std::vector<std::unique_ptr<RadioButton>> categories;
  for (const auto& [slug, label] : snapshot::CATEGORIES)
    categories.push_back(std::make_unique<RadioButton>(label, WidgetOptions{.id = "cat-" + slug}));

  std::vector<std::unique_ptr<Widget>> out;
  out.push_back(std::make_unique<Vertical>(
      WidgetOptions{.id = "bug-report-container"},
      std::make_unique<Label>("Report a Bug", WidgetOptions{.id = "dialog-title"}), section_label("Category"),
      std::make_unique<RadioSet>(WidgetOptions{.id = "bug-category"}, std::move(categories)),
      section_label("Detail"), std::make_unique<RadioSet>(WidgetOptions{.id = "bug-detail"}),
      section_label("描述（可选）"), std::make_unique<TextArea>("", WidgetOptions{.id = "bug-description"}),
      std::make_unique<Label>("The report captures the visible screen of the selected session, every "
                              "session's name and status, the versions of Quorvel and tmux, $TERM and the "
                              "recent event log when recording is on.",
                              WidgetOptions{.id = "bug-report-captures", .classes = "dialog-note"}),
      std::make_unique<Horizontal>(WidgetOptions{.id = "dialog-buttons"},
                                   std::make_unique<Button>("Submit", WidgetOptions{.id = "submit-btn"}),
                                   std::make_unique<Button>("Cancel", WidgetOptions{.id = "cancel-btn"}))));
  return out;
}

// Focus starts in the category set, so the Up and Down bindings move through it at once.
void BugReportDialog::on_mount() { query_one<RadioSet>("#bug-category").focus(); }

// Walks up from the focused widget through its parents, so focus on a RadioButton inside a set
// still finds that set. It returns nullptr when focus is outside both sets (the text area or a
// button), and the arrow actions then do nothing.
RadioSet* BugReportDialog::_focused_radio_set() const {
  for (Widget* w = focused(); w; w = w->parent())
    if (auto* set = dynamic_cast<RadioSet*>(w)) return set;
  return nullptr;
}

void BugReportDialog::action_focus_radio_prev() {
  if (RadioSet* set = _focused_radio_set()) set->action_previous_button();
}

void BugReportDialog::action_focus_radio_next() {
  if (RadioSet* set = _focused_radio_set()) set->action_next_button();
}

void BugReportDialog::on_radio_set_changed(RadioSet::Changed& event) {
  // A change that names no set or no pressed button is ignored.
  if (!event.radio_set || !event.pressed) return;
  const std::string& set_id = event.radio_set->id();
  if (set_id == "bug-category") {
    const std::string slug = without_prefix(event.pressed->id(), "cat-");
    _selected_category = slug;
    // The old detail choice is dropped because its buttons are replaced next. Category A, then
    // detail x, then category B leaves the subcategory empty until a detail of B is pressed.
    _selected_subcategory.reset();
    _rebuild_detail_set(slug);
  } else if (set_id == "bug-detail") {
    _selected_subcategory = without_prefix(event.pressed->id(), "sub-");
  }
}

// A category slug with no entry in SUB_CATEGORIES leaves the detail set empty, and the report then
// goes out with an empty subcategory.
void BugReportDialog::_rebuild_detail_set(const std::string& cat_slug) {
  auto& detail = query_one<RadioSet>("#bug-detail");
  // The old buttons leave the tree before the new ones come, so the same
  // ids never meet.
  detail.remove_children();
  const auto it = snapshot::SUB_CATEGORIES.find(cat_slug);
  if (it == snapshot::SUB_CATEGORIES.end()) return;
  for (const auto& [sub_slug, sub_label] : it->second)
    detail.mount(std::make_unique<RadioButton>(sub_label, WidgetOptions{.id = "sub-" + sub_slug}));
}

void BugReportDialog::on_button_pressed(Button::Pressed& event) {
  const std::string id = detail::button_id(event);
  if (id == "submit-btn") {
    action_submit();
  } else if (id == "cancel-btn") {
    action_cancel();
  }
}

void BugReportDialog::action_submit() {
  // An empty slug counts as no choice. The dialog stays open with a warning and nothing is
  // written.
  if (!_selected_category || _selected_category->empty()) {
    app()->notify("Please select a category", termui::Severity::warning);
    return;
  }
  // The subcategory becomes "" when no detail was pressed, and the description is trimmed at both
  // ends.
  const snapshot::UserPayload payload{
      *_selected_category,
      _selected_subcategory.value_or(""),
      detail::strip(query_one<TextArea>("#bug-description").text()),
  };
  std::filesystem::path written;
  try {
    // Each report goes to a fresh id under reports_dir(); the path that write returns is what the
    // dialog hands back.
    written = _snapshot.write(snapshot::reports_dir() / snapshot::make_report_id(), payload);
  } catch (const std::exception& e) {
    // The form stays as it is, so the user can try again.
    app()->notify(std::string("Could not write the bug report: ") + e.what(), termui::Severity::error);
    return;
  }
  // The host gets the written path here and nullopt from action_cancel, so it can tell a submitted
  // report from a cancelled one.
  dismiss(std::move(written));
}

void BugReportDialog::action_cancel() { dismiss(std::nullopt); }

}  // namespace quorvel::tui::widgets::dialogs
