#pragma once
// A headless app holding one SessionList under the host stylesheet the list
// is made for: Home and session rows `row_height` screen rows high, one under
// the other from the top of the screen.
#include <memory>
#include <string>
#include <vector>

#include "quorvel/tui/widgets/rosterpane.hpp"
#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::widgets::rosterpane::testing {

inline std::string list_css(int row_height) {
  const std::string h = std::to_string(row_height);
  return "SessionList { height: 1fr; }\n"
         "HomeItem { height: " + h + "; }\nSessionListItem { height: " + h + "; }\n"
         ".session-row { height: " + h + "; }\n";
}

class ListApp : public termui::App {
 public:
  explicit ListApp(int row_height = 2) { set_css(list_css(row_height)); }
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    std::vector<std::unique_ptr<termui::Widget>> out;
    auto list = std::make_unique<SessionList>(termui::WidgetOptions{.id = "sessions"});
    list_ = list.get();
    out.push_back(std::move(list));
    return out;
  }
  SessionList& list() { return *list_; }

 private:
  SessionList* list_ = nullptr;
};

inline std::vector<SessionInfo> sessions(std::initializer_list<std::string> names,
                                         SessionStatus status = SessionStatus::IDLE) {
  std::vector<SessionInfo> out;
  for (const auto& n : names) out.push_back({n, status});
  return out;
}

inline std::vector<std::string> child_ids(const termui::Widget& box) {
  std::vector<std::string> out;
  for (termui::Widget* w : box.children()) out.push_back(w->id());
  return out;
}

// Names carried by the ReorderRequested messages that reached the app.
inline std::vector<std::vector<std::string>> proposals(const termui::Pilot& pilot) {
  std::vector<std::vector<std::string>> out;
  for (const auto& m : pilot.messages_of<SessionList::ReorderRequested>()) out.push_back(m->order);
  return out;
}

}  // namespace quorvel::tui::widgets::rosterpane::testing
