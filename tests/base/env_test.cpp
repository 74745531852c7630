/*
 * Checks that getenv_opt tells an unset variable from an empty one and returns a value with spaces
 * and '=' unchanged. Each case sits in its own scope so ScopedEnv restores the variable.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

TEST(GetenvOpt, DistinguishesUnsetEmptyAndValue) {
  {
    testsupport::ScopedEnv e("QUORVEL_ENV_TEST_VAR", std::nullopt);
    EXPECT_EQ(base::getenv_opt("QUORVEL_ENV_TEST_VAR"), std::nullopt);
  }
  {
    testsupport::ScopedEnv e("QUORVEL_ENV_TEST_VAR", "");
    EXPECT_EQ(base::getenv_opt("QUORVEL_ENV_TEST_VAR"), std::optional<std::string>(""));
  }
  {
    testsupport::ScopedEnv e("QUORVEL_ENV_TEST_VAR", " a=b ");
    EXPECT_EQ(base::getenv_opt("QUORVEL_ENV_TEST_VAR"), std::optional<std::string>(" a=b "));
  }
}

}  // namespace
