/*
 * Builds the update badge and the update panel from an UpdateState snapshot. Feed text goes
 * through shown_text and fitted_text before it is drawn. The badge compares each phase and version
 * against what it last applied, picks its text from the phase's template and, on a click, posts a
 * request chosen by the last phase. The panel composes labels and two button rows from its copy of
 * the state. While a pip run is under way it polls the Progress callback every second, and it
 * dismisses with the action mapped from the pressed button's id.
 */
#include "quorvel/tui/widgets/versionbay.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/utf8.hpp"
#include "quorvel/tui/widgets/versionbay_requests.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/containers.hpp"

namespace quorvel::tui::widgets::versionbay {
namespace {

using Pair = std::pair<std::string, std::string>;

// Phases missing from this map have no badge, so badge_text returns nullopt for them and
// apply_state hides the badge.
const std::map<Phase, std::string>& badge_texts() {
  static const std::map<Phase, std::string> t = {
      {Phase::UPDATE_AVAILABLE, "\u25CF {version} 可用"},
      {Phase::DOWNLOADING, "\u2193 准备 {version}"},
      {Phase::STAGED_READY, "\u25CF 升级到 {version}"},
      {Phase::APPLYING, "\u2699 应用中 {version}"},
      {Phase::RELAUNCHING, "\u21BB 重启中 \u2192 {version}"},
      {Phase::FAILED, "\u26A0 更新失败"},
  };
  return t;
}

const Pair UPDATE_NOW{"立即更新", "btn-update-now"};
const Pair SNOOZE{"下次启动", "btn-snooze"};
const Pair SKIP{"跳过此版本", "btn-skip"};
const Pair DISABLE{"关闭自动检查", "btn-disable"};
const Pair CANCEL{"关闭", "btn-cancel"};
const Pair RESTART_NOW{"立即升级", "btn-restart-now"};
const Pair NEXT_LAUNCH{"下次启动再说", "btn-next-launch"};
const Pair UNDO{"撤销此次更新", "btn-undo"};
const Pair RETRY{"重试", "btn-retry"};
const Pair VIEW_LOG{"查看日志", "btn-view-log"};
const Pair CHECK_NOW{"立即检查更新", "btn-check-now"};
const Pair ENABLE{"开启自动检查", "btn-enable"};

// Button id -> action name; btn-cancel closes without one.
const std::map<std::string, std::optional<std::string>>& actions() {
  static const std::map<std::string, std::optional<std::string>> a = {
      {"btn-update-now", "update_now"}, {"btn-snooze", "snooze"},       {"btn-skip", "skip"},
      {"btn-disable", "disable"},       {"btn-restart-now", "restart_now"}, {"btn-next-launch", "next_launch"},
      {"btn-undo", "undo"},             {"btn-retry", "retry"},         {"btn-view-log", "view_log"},
      {"btn-check-now", "check_now"},   {"btn-enable", "enable"},       {"btn-cancel", std::nullopt},
  };
  return a;
}

// prefix (ours) then feed text, cut so the whole fits max_cells.
std::unique_ptr<termui::Label> label(std::string id, const std::string& prefix, const std::string& text = "",
                                     int max_cells = PANEL_LINE_CELLS) {
  // The text gets whatever the prefix leaves, but never less than one cell. With a 10-cell prefix
  // and the default 56 cells, the text may take 46 cells.
  const std::string shown = prefix + fitted_text(text, std::max(1, max_cells - termui::cell_len(prefix)));
  return std::make_unique<termui::Label>(shown, termui::WidgetOptions{.id = std::move(id)});
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // decode_one returns how many bytes it consumed, and the loop advances by that count, so each
  // code point is read exactly once.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += base::utf8::decode_one(text, i, cp);
    // Tab and newline are replaced here as well, so the result always draws on a single row.
    if (cp == U'\t' || cp == U'\n' || termui::is_unsafe_char(cp)) cp = base::utf8::REPLACEMENT;
    base::utf8::append(out, cp);
  }
  return out;
}

std::string fitted_text(std::string_view text, int max_cells) {
  const std::string shown = shown_text(text);
  // Text that already fits comes back whole, with no mark added.
  if (termui::cell_len(shown) <= max_cells) return shown;
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < shown.size();) {
    char32_t cp = 0;
    const std::size_t n = base::utf8::decode_one(shown, i, cp);
    const int w = termui::char_width(cp);
    // Example: "1.2.345" with max_cells 5 keeps "1.2." (4 cells) and then appends "…", giving 5. A
    // two-cell character that would go past max_cells - 1 is dropped entirely, so the result can
    // come out one cell short.
    if (used + w > max_cells - 1) break;  // one cell for the mark
    out.append(shown, i, n);
    used += w;
    i += n;
  }
  return out + "\u2026";
}

const std::optional<std::string>& badge_text(Phase phase) {
  // The map is turned into an array indexed by the phase's numeric value, built once on the first
  // call. Phases with no template stay nullopt.
  static const std::array<std::optional<std::string>, std::size(core::updater::state::ALL_PHASES)> by_phase = [] {
    std::array<std::optional<std::string>, std::size(core::updater::state::ALL_PHASES)> a;
    for (const auto& [p, t] : badge_texts()) a[static_cast<std::size_t>(p)] = t;
    return a;
  }();
  return by_phase[static_cast<std::size_t>(phase)];
}

// ---- badge ---------------------------------------------------------------------------

UpdateBadge::UpdateBadge(termui::WidgetOptions options) : termui::Static("", std::move(options)) {
  // The badge starts hidden until a phase with a template is applied.
  set_css_type("UpdateBadge", DEFAULT_CSS);
  set_display(false);
  handle<termui::events::Click>([this](termui::events::Click& e) { on_click(e); });
}

void UpdateBadge::apply_state(const UpdateState& state) {
  const Phase phase = state.phase;
  const std::string version = state.latest_version.value_or("");
  // On the first call _last_phase is nullopt, so the badge always renders once. An absent
  // latest_version and an empty one count as the same version.
  if (_last_phase == phase && _last_version == version) return;
  _last_phase = phase;
  _last_version = version;
  const auto& tmpl = badge_text(phase);
  if (!tmpl) {
    set_display(false);
    update("");
    return;
  }
  // Both classes are cleared before one is added, so a badge going from FAILED to STAGED_READY
  // does not keep the red style.
  remove_class("-staged");
  remove_class("-failed");
  if (phase == Phase::STAGED_READY)
    add_class("-staged");
  else if (phase == Phase::FAILED)
    add_class("-failed");
  std::string text = *tmpl;
  // Only the first "{version}" is replaced, and 9 is that marker's length. An empty version shows
  // "?", and a long one is cut to BADGE_VERSION_CELLS.
  if (auto at = text.find("{version}"); at != std::string::npos)
    text.replace(at, 9, version.empty() ? std::string("?") : fitted_text(version, BADGE_VERSION_CELLS));
  update(text);
  set_display(true);
}

void UpdateBadge::on_click(termui::events::Click& event) {
  // The phase is read from _last_phase, so a click reflects the state most recently passed to
  // apply_state.
  if (!display()) return;
  if (_last_phase == Phase::STAGED_READY)
    post_message(std::make_shared<DirectUpgrade>());
  else
    post_message(std::make_shared<OpenUpdatePanel>());
  event.stop();
}

// ---- panel ---------------------------------------------------------------------------

UpdatePanel::UpdatePanel(const UpdateState& state, Progress progress) : _state(state), progress_(std::move(progress)) {
  // Escape and the cancel button both end in dismiss(std::nullopt).
  add_binding({"escape", "cancel", "Cancel"});
  register_action("cancel", [this] { action_cancel(); });
  handle<termui::Button::Pressed>([this](termui::Button::Pressed& e) { on_button_pressed(e); });
}

std::vector<std::unique_ptr<termui::Widget>> UpdatePanel::compose() {
  auto box = std::make_unique<termui::Vertical>(termui::WidgetOptions{.id = "update-panel-container"});
  box->mount(label("dialog-title", "Quorvel 更新"));
  box->mount(label("update-current", "当前版本: ", _state.current_version));
  if (_state.latest_version && !_state.latest_version->empty())
    box->mount(label("update-latest", "最新版本: ", *_state.latest_version));
  box->mount(label("update-channel", "通道: ", _state.channel));
  box->mount(label("update-auto-check", _state.auto_check ? "自动检查: 开(启动时及每天)" : "自动检查: 关"));
  // A pip under way: a download, or an install a start left running.
  const bool pip_runs = _state.phase == Phase::DOWNLOADING || _state.phase == Phase::APPLYING;
  // The label gets the id "#update-progress", which show_progress looks up later. Without this
  // label, show_progress does nothing.
  if (pip_runs) box->mount(label("update-progress", "进度: ", "pip 运行中\u2026"));
  if (_state.last_error) box->mount(label("update-last-error", "上次错误: ", _state.last_error->msg, PANEL_ERROR_CELLS));
  auto row = [](const char* id, const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto buttons = std::make_unique<termui::Horizontal>(termui::WidgetOptions{.id = id});
    for (auto& [text, bid] : pairs) buttons->mount(std::make_unique<termui::Button>(text, termui::WidgetOptions{.id = bid}));
    return buttons;
  };
  box->mount(row("update-buttons", _buttons_for_phase()));
  box->mount(row("update-auto-buttons", {_auto_check_button()}));
  std::vector<std::unique_ptr<termui::Widget>> out;
  out.push_back(std::move(box));
  return out;
}

void UpdatePanel::on_mount() {
  // Polling starts only when a Progress callback was given and the phase is DOWNLOADING or
  // APPLYING, the same test compose uses to create the progress label.
  if ((_state.phase != Phase::DOWNLOADING && _state.phase != Phase::APPLYING) || !progress_) return;
  show_progress();
  // The first call fills the line right away, so it does not wait the first one-second tick.
  set_interval(1.0, [this] { show_progress(); });
}

void UpdatePanel::show_progress() {
  const std::string line = progress_();
  auto found = query<termui::Label>("#update-progress");
  if (found.empty()) return;
  // An empty line from the callback means no pip run is active, so a fixed finished text is shown
  // in its place.
  found.front()->update("进度: " + fitted_text(line.empty() ? "pip 已结束" : line,
                                               PANEL_LINE_CELLS - termui::cell_len("进度: ")));
}

std::pair<std::string, std::string> UpdatePanel::_auto_check_button() const {
  return _state.auto_check ? DISABLE : ENABLE;
}

std::vector<std::pair<std::string, std::string>> UpdatePanel::_buttons_for_phase() const {
  switch (_state.phase) {
    case Phase::UPDATE_AVAILABLE:
      return {UPDATE_NOW, SNOOZE, SKIP};
    case Phase::DOWNLOADING:
    case Phase::APPLYING:
    case Phase::RELAUNCHING:
      return {CANCEL};
    case Phase::STAGED_READY:
      return {RESTART_NOW, NEXT_LAUNCH, UNDO};
    case Phase::FAILED:
      return {RETRY, CHECK_NOW, VIEW_LOG, CANCEL};
    default:
      // Any other phase gets the check-now and close buttons.
      return {CHECK_NOW, CANCEL};
  }
}

void UpdatePanel::on_button_pressed(termui::Button::Pressed& event) {
  const std::string bid = event.button ? event.button->id() : "";
  auto it = actions().find(bid);
  // Ids not in actions() leave the panel open.
  if (it == actions().end()) return;
  if (it->second)
    dismiss(UpdatePanelAction{*it->second});
  else
    dismiss(std::nullopt);
}

void UpdatePanel::action_cancel() { dismiss(std::nullopt); }

}  // namespace quorvel::tui::widgets::versionbay
