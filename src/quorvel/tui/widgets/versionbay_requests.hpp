#pragma once
// Requests the update badge (versionbay.hpp) sends the host application.
// Both carry nothing, bubble from the badge to the app, and are built
// without arguments.
#include <string>

#include "termui/event/message.hpp"

namespace quorvel::tui::widgets::versionbay {

// Upgrade to the staged version now, without the update panel.
class DirectUpgrade : public termui::Message {
 public:
  std::string name() const override;
};

// Open the update panel.
class OpenUpdatePanel : public termui::Message {
 public:
  std::string name() const override;
};

}  // namespace quorvel::tui::widgets::versionbay
