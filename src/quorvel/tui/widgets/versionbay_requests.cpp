/*
 * Gives each of the badge's two request messages its class name as its message name.
 */
#include "quorvel/tui/widgets/versionbay_requests.hpp"

namespace quorvel::tui::widgets::versionbay {

std::string DirectUpgrade::name() const { return "DirectUpgrade"; }
std::string OpenUpdatePanel::name() const { return "OpenUpdatePanel"; }

}  // namespace quorvel::tui::widgets::versionbay
