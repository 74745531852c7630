/*
 * Checks the version parser and its ordering against the scheme's rules. A fixed ascending list is
 * compared pair by pair, and further lower/higher pairs are checked in both directions.
 * Differently spelled equal versions must compare equal, and `str()` of a parsed value must give
 * the normal form. Malformed texts must make `parse()` empty and the constructor throw
 * `InvalidVersion`, so both entry points are held to the same grammar. One full version is then
 * taken apart through its accessors.
 */
#include "quorvel/core/updater/pep440.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using quorvel::core::updater::pep440::InvalidVersion;
using quorvel::core::updater::pep440::Version;

namespace {

// The scheme's own example of a valid ordering, lowest first.
const std::vector<std::string> ORDERED = {
    "1.0.dev456",       "1.0a1",     "1.0a2.dev456", "1.0a12.dev456", "1.0a12",
    "1.0b1.dev456",     "1.0b2",     "1.0b2.post345.dev456",          "1.0b2.post345",
    "1.0rc1.dev456",    "1.0rc1",    "1.0",          "1.0+abc.5",     "1.0+abc.7",
    "1.0+5",            "1.0.post456.dev34",          "1.0.post456",   "1.0.15",
    "1.1.dev1",
};

// Every ordered pair is tested, the diagonal included: 19 entries give 361 comparisons, and list
// position is the expected order, so i=0 "1.0.dev456" against j=11 "1.0" must give a < b.
TEST(Pep440, SchemeExampleOrderingHoldsPairwise) {
  for (std::size_t i = 0; i < ORDERED.size(); ++i)
    for (std::size_t j = 0; j < ORDERED.size(); ++j) {
      Version a(ORDERED[i]), b(ORDERED[j]);
      EXPECT_EQ(i < j, a < b) << ORDERED[i] << " vs " << ORDERED[j];
      // Equality may hold only on the diagonal, so no two entries of ORDERED may be spellings of
      // one version.
      EXPECT_EQ(i == j, a == b) << ORDERED[i] << " vs " << ORDERED[j];
    }
}

// Release and local segments compare as numbers, not text ("0.9.9" < "0.9.10", "1.0+9" <
// "1.0+10"). The epoch outranks the release ("1.0" < "1!0.1"). In a local label a lettered segment
// sorts below a numeric one ("1.0+abc" < "1.0+1"), and a longer label wins on an equal prefix.
// Release numbers beyond 64 bits must still compare.
TEST(Pep440, MoreOrderingPairs) {
  // {lower, higher}
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"0.9", "0.9.1"},          {"0.9.9", "0.9.10"},     {"0.9.11", "1.0"},         {"1.0", "1.0.1"},
      {"1.0.1", "1.1"},          {"1.1", "2.0"},          {"2.0", "2.0.1"},          {"1.0a1", "1.0b1"},
      {"1.0b1", "1.0rc1"},       {"1.0c1", "1.0rc2"},     {"1.0", "1.0.post1"},      {"1.0.dev1", "1.0a0"},
      {"1.0.post1.dev1", "1.0.post1"}, {"1.0", "1.0.post0.dev0"}, {"1.0a1.dev1", "1.0a1"},
      {"1.0a1", "1.0a1.post1"},  {"2013.10", "2014.04"},  {"9!1.0", "10!0.1"},       {"1.0", "1!0.1"},
      {"1.0+a", "1.0+b"},        {"1.0+a", "1.0+a.0"},    {"1.0+abc", "1.0+1"},      {"1.0+9", "1.0+10"},
      {"1.0+a.b", "1.0+a.1"},    {"1.0", "1.0+0"},        {"1.0rc1+x", "1.0"},
      {"1.0.99999999999999999999998", "1.0.99999999999999999999999"},
      {"1.0.dev9", "1.0.dev10"}, {"0.3.0", "0.3.1"},      {"0.3.0", "0.4.0rc1"},
  };
  for (const auto& [lo, hi] : pairs) {
    // Both operators are exercised on each pair, so a disagreement between < and > on any pair
    // shows up.
    EXPECT_LT(Version(lo), Version(hi)) << lo << " < " << hi;
    EXPECT_GT(Version(hi), Version(lo)) << hi << " > " << lo;
  }
}

// Each right-hand spelling differs only in what the scheme ignores: trailing zero segments, a
// leading v, blanks, a zero epoch, suffix aliases, case and separators in the local label, and
// leading zeros.
TEST(Pep440, EqualSpellings) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {"1.0", "1.0.0"},       {"1.0", "1"},          {"1.0", "v1.0"},         {"1.0", " 1.0\n"},
      {"1.0", "0!1.0"},       {"1.0a1", "1.0alpha1"}, {"1.0rc1", "1.0c1"},   {"1.0rc1", "1.0pre1"},
      {"1.0rc1", "1.0preview1"}, {"1.0.post1", "1.0-1"}, {"1.0.post1", "1.0r1"}, {"1.0.post1", "1.0rev1"},
      {"1.0+abc.1", "1.0+ABC-1"}, {"1.0+7", "1.0+007"}, {"1.0.dev0", "1.0-DEV"}, {"01.02", "1.2"},
  };
  // Equality is checked through the constructor, so each spelling here must also be accepted
  // without throwing.
  for (const auto& [a, b] : same) EXPECT_EQ(Version(a), Version(b)) << a << " == " << b;
}

// Omitted numbers become 0 ("1.0a" gives "1.0a0", "1.0.post" gives "1.0.post0"). A bare "-1" is a
// post-release, and leading zeros and a zero epoch are dropped. Trailing zero release segments are
// kept ("1.0.0" stays), and the stripped blanks include non-ASCII ones and a control character.
TEST(Pep440, NormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0", "1.0"},
      {"1.0.0", "1.0.0"},
      {"v1.0", "1.0"},
      {"V1.0", "1.0"},
      {"  1.0\t", "1.0"},
      {"\u3000\x1c" "1.0\u00a0\r\n", "1.0"},
      {"1.0alpha1", "1.0a1"},
      {"1.0ALPHA1", "1.0a1"},
      {"1.0beta2", "1.0b2"},
      {"1.0c3", "1.0rc3"},
      {"1.0pre3", "1.0rc3"},
      {"1.0preview3", "1.0rc3"},
      {"1.1.a1", "1.1a1"},
      {"1.1-a1", "1.1a1"},
      {"1.1_a1", "1.1a1"},
      {"1.0a.1", "1.0a1"},
      {"1.0a-1", "1.0a1"},
      {"1.0a", "1.0a0"},
      {"1.0a.", "1.0a0"},
      {"1.0.post", "1.0.post0"},
      {"1.0-post", "1.0.post0"},
      {"1.0post2", "1.0.post2"},
      {"1.2.post.2", "1.2.post2"},
      {"1.0-r4", "1.0.post4"},
      {"1.0rev4", "1.0.post4"},
      {"1.0-1", "1.0.post1"},
      {"1.0.dev", "1.0.dev0"},
      {"1.0dev4", "1.0.dev4"},
      {"1.0-dev-4", "1.0.dev4"},
      {"1.0a.dev1", "1.0a0.dev1"},
      {"1.0+ubuntu-1", "1.0+ubuntu.1"},
      {"1.0+ubuntu_1", "1.0+ubuntu.1"},
      {"1.0+UbUnTu.01", "1.0+ubuntu.1"},
      {"00.09000", "0.9000"},
      {"0!1.0", "1.0"},
      {"007!1.0", "7!1.0"},
      {"1!2.0rc1.post3.dev4+x.5", "1!2.0rc1.post3.dev4+x.5"},
      {"1.0a1-1", "1.0a1.post1"},
      {"1.0b2-post345-dev456", "1.0b2.post345.dev456"},
  };
  for (const auto& [in, norm] : cases) {
    auto v = Version::parse(in);
    // ASSERT ends the whole test on a failed parse, so v is never dereferenced when empty.
    ASSERT_TRUE(v) << "'" << in << "'";
    EXPECT_EQ(norm, v->str()) << "'" << in << "'";
  }
}

// The rejected texts cover empty segments, trailing separators, a repeated pre, post or dev part,
// a part after dev, a non-UTF-8 byte, commas and text with no version at all.
TEST(Pep440, InvalidTexts) {
  for (const char* bad : {"", " ", "v", "1.", "1..0", ".1", "1.0+", "1.0+.a", "1.0+a.", "1.0+a..b", "1.0+a!",
                          "a1.0", "1!", "!1", "1.0--1", "1.0-", "1.0a1a2", "1.0.post1.post2", "1.0.dev1.dev2",
                          "1.0 1", "french toast", "1.0.dev1a1", "1.0.post1a1", "vv1.0", "1.0_1", "1.0.1-",
                          "1.0+a_", "1.0\xff", "1.0rc1rc2", "1,0", "+1"}) {
    EXPECT_FALSE(Version::parse(bad)) << "'" << bad << "'";
    // The same texts must also throw from the constructor, so both entry points reject
    // identically.
    EXPECT_THROW(Version{bad}, InvalidVersion) << "'" << bad << "'";
  }
}

// The accessors return text rather than numbers, and the local label comes back lowercased ("Loc"
// gives "loc"). public_version drops only the local part, while base_version keeps just the epoch
// and release.
TEST(Pep440, Parts) {
  Version v("1!2.3.0rc4.post5.dev6+Loc.7");
  EXPECT_EQ("1", v.epoch());
  EXPECT_EQ((std::vector<std::string>{"2", "3", "0"}), v.release());
  ASSERT_TRUE(v.pre());
  EXPECT_EQ(Version::PreKind::rc, v.pre()->kind);
  EXPECT_EQ("4", v.pre()->number);
  EXPECT_EQ("5", v.post());
  EXPECT_EQ("6", v.dev());
  EXPECT_EQ((std::vector<std::string>{"loc", "7"}), v.local());
  EXPECT_EQ("1!2.3.0rc4.post5.dev6", v.public_version());
  EXPECT_EQ("1!2.3.0", v.base_version());
  EXPECT_TRUE(v.is_prerelease());
  EXPECT_TRUE(v.is_postrelease());
  EXPECT_TRUE(v.is_devrelease());
  // A post-release alone is no pre-release, but a dev release alone is one.
  EXPECT_FALSE(Version("1.0.post1").is_prerelease());
  EXPECT_TRUE(Version("1.0.dev1").is_prerelease());
}

}  // namespace
