/*
 * Checks SessionStatus text and icons: every member in ALL maps to a distinct to_string text and
 * has an entry in STATUS_ICONS.
 */
#include "quorvel/core/session.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using quorvel::core::session::SessionStatus;
using quorvel::core::session::STATUS_ICONS;
using quorvel::core::session::to_string;

// Members are listed by hand; one not listed here is not checked.
constexpr SessionStatus ALL[] = {SessionStatus::WORKING, SessionStatus::IDLE,
                                 SessionStatus::WAITING, SessionStatus::STOPPED,
                                 SessionStatus::UNKNOWN, SessionStatus::AUTO,
                                 SessionStatus::SHELL};

TEST(SessionStatus, TextValuesAreDistinctAndEachHasAnIcon) {
    std::set<std::string> seen;
    for (auto status : ALL) {
        const auto text = to_string(status);
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_TRUE(STATUS_ICONS.contains(status)) << text;
    }
}

TEST(SessionStatus, ValueOutsideTheMembersStillHasAText) {
    // A value outside the members is printed as its number.
    EXPECT_EQ(to_string(static_cast<SessionStatus>(42)), "42");
}

}  // namespace
