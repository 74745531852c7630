#pragma once
// Requests the update badge sends the host application (host module). Both
// carry nothing, bubble from the badge to the app, and are built without
// arguments.
// Failures: none; plain messages.
#include <string>

#include "termui/event/message.hpp"

namespace quorvel::core::updater::events {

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

}  // namespace quorvel::core::updater::events
