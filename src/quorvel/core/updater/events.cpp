/*
 * Gives each of the two update request messages its class name as name().
 */
#include "quorvel/core/updater/events.hpp"

namespace quorvel::core::updater::events {

std::string DirectUpgrade::name() const { return "DirectUpgrade"; }
std::string OpenUpdatePanel::name() const { return "OpenUpdatePanel"; }

}  // namespace quorvel::core::updater::events
