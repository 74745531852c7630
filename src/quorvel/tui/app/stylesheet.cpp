/*
 * Defines the one stylesheet string declared in the header. Widgets are matched by type, `#id` and
 * `.class`. A widget's state shows only through classes it gains or loses, such as `selected`,
 * `-dragging`, `drop-above`/`drop-below`, `-interactive`, `visible`, `-waiting` and `tool-active`.
 */
#include "quorvel/tui/app/stylesheet.hpp"

namespace quorvel::tui::app {

// The raw literal's `CSS` delimiter lets the rules contain quotes and `)"` unescaped, and the
// `string_view` refers to static storage, so it never dangles. Fixed sizes and `1fr` share out
// space: on a 24-row terminal the title bar and footer take one row each and `#main-container`
// gets the other 22. On a 120-column one, `SessionList` keeps 32 columns and `PreviewPanel` gets
// 88. `#permission-bar` takes no room until its `visible` class is added, then shows two rows. The
// drop-marker list names every hover and selection combination so that its rule outranks each one.
const std::string_view STYLESHEET = R"CSS(
Screen { background: #0f0f0f; color: #d0d0d0; }

/* title bar, main row, footer */
#title-bar { height: 1; background: #161616; }
#title-text { width: 1fr; height: 1; color: #e67e22; text-style: bold; }
#main-container { height: 1fr; }
#footer { height: 1; background: #161616; color: #808080; }

/* session list */
SessionList { width: 32; height: 1fr; background: #121212; }
#session-list-inner { height: 1fr; }
HomeItem { height: 1; }
SessionListItem { height: 1; }
.session-row { height: 1; }
.session-name { width: 1fr; height: 1; padding: 0 1; }
.session-status { width: auto; height: 1; padding: 0 1; }
#home-item { color: #909090; }
HomeItem.selected { background: #e67e22; }
SessionListItem.selected { background: #e67e22; }
SessionListItem:hover { background: #1e1e1e; }
SessionListItem.selected:hover { background: #f0913a; }
SessionListItem.-dragging { background: #2c2c2c; text-style: bold; }
/* the drop marker wins over hover and selection; the row's arrow says which side */
.drop-above, .drop-below, SessionListItem.drop-above:hover, SessionListItem.drop-below:hover,
SessionListItem.selected.drop-above, SessionListItem.selected.drop-below,
SessionListItem.selected.drop-above:hover, SessionListItem.selected.drop-below:hover,
HomeItem.drop-below, HomeItem.selected.drop-below {
  border: none; background: #2a6fb0; color: #ffffff;
}
#session-list-hidden { height: 1; background: #1a1a1a; color: #909090; }
#session-list-hidden.-waiting { color: #ffd27f; text-style: bold; }

/* preview */
PreviewPanel { width: 1fr; height: 1fr; background: #0f0f0f; }
PreviewPanel.-interactive { background: #101418; }
#preview-header { height: 1; background: #1a1a1a; color: #a0a0a0; }
PreviewPanel.-interactive #preview-header { background: #1f3b57; color: #ffffff; }
#welcome { height: 1fr; content-align: center middle; color: #808080; }
#preview-log { height: 1fr; }
#preview-truncation { height: 1; background: #161616; color: #707070; }
#permission-bar { display: none; height: 2; background: #3a2a00; color: #ffd27f; text-style: bold; }
#permission-bar.visible { display: block; }

/* dialogs */
ModalScreen { align: center middle; }
#new-session-container, #rename-container, #stop-confirm-container, #bug-report-container, #session-ended-container {
  width: 64; height: auto; padding: 1 2; border: round #e67e22; background: #1a1a1a;
}
#dialog-title { height: 1; color: #e67e22; text-style: bold; margin: 0 0 1 0; }
#dialog-error { height: auto; color: #ff6b5b; text-style: bold; margin: 1 0 0 0; }
#dialog-hint, .dialog-note { height: auto; color: #808080; margin: 1 0 0 0; }
#session-ended-container #dialog-title { color: #e74c3c; }
#session-ended-hint { height: auto; color: #c0c0c0; }
#tool-buttons, #dialog-buttons { height: 1; margin: 1 0 0 0; }
#tool-buttons Button, #dialog-buttons Button { margin: 0 1 0 0; }
Button.tool-active { background: #e67e22; color: #0f0f0f; text-style: bold; }
Button:disabled { color: #555555; }
#create-btn, #rename-btn, #submit-btn { background: #2d5a2d; color: #ffffff; }
#stop-yes-btn { background: #7a1f1f; color: #ffffff; }
#cancel-btn { background: #333333; }
Input { height: 1; background: #262626; color: #e0e0e0; }
Input:focus { background: #303030; }
.bug-section-label { height: 1; color: #a0a0a0; margin: 1 0 0 0; }
RadioSet { height: auto; }
#bug-report-captures { width: 100%; }
#bug-description { height: 6; background: #262626; border: round #707070; }
#bug-description:focus { border: round #e67e22; }

/* update panel */
#update-panel-container { width: 64; height: auto; padding: 1 2; border: round #b08800; background: #1a1a1a; }
#update-buttons { height: 1; margin: 1 0 0 0; }
#update-auto-buttons { height: 1; margin: 1 0 0 0; }
#update-buttons Button, #update-auto-buttons Button { margin: 0 1 0 0; }
#update-current, #update-latest, #update-channel, #update-auto-check { height: 1; color: #c0c0c0; }
#update-progress { height: 1; color: #b08800; }
#update-last-error { width: 100%; height: auto; color: #c0392b; }
#btn-update-now, #btn-restart-now, #btn-retry { background: #2d5a2d; color: #ffffff; }
#btn-undo { background: #7a1f1f; color: #ffffff; }
)CSS";

}  // namespace quorvel::tui::app
