// Feed documents, local feeds, the chain and the default feed.
#include "quorvel/core/updater/feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "quorvel/core/compat.hpp"
#include "support/capture_stderr.hpp"
#include "support/temp_home.hpp"

using namespace quorvel::core::updater::feed;

namespace {

// Holds what one fetch gave, so the table tests can compare result and error together without a
// try block of their own.
struct Outcome {
  std::optional<FeedResult> result;
  std::string error;  // FeedError message; "" when none was raised
};

// Local feeds on: every document below is served from a real file.
class Feeds : public ::testing::Test {
 protected:
  std::string file_url(const std::string& body) {
    auto p = dir / ("doc" + std::to_string(++n) + ".json");
    testsupport::write_text(p, body);
    return "file://" + p.string();
  }
  template <class Source>
  Outcome run(const std::string& body, const std::string& channel = "stable") {
    Source src(file_url(body));
    try {
      return {src.fetch(channel), ""};
    } catch (const FeedError& e) {
      return {std::nullopt, e.what()};
    }
  }

  testsupport::TempDir dir;
  int n = 0;
  testsupport::ScopedEnv allow{"QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "1"};
};

// The arguments follow FeedResult's field order (version, yanked, min_python, min_from_version,
// notes). With only a version given, the rest stay false or nullopt.
FeedResult R(std::string v, bool yanked = false, std::optional<std::string> min_python = std::nullopt,
             std::optional<std::string> min_from = std::nullopt, std::optional<std::string> notes = std::nullopt) {
  return FeedResult{std::move(v), yanked, std::move(min_python), std::move(min_from), std::move(notes)};
}

struct DocCase {
  std::string body;
  std::optional<FeedResult> result;
  std::string error_prefix;  // "" when no error is expected
};

TEST_F(Feeds, ManifestDocuments) {
  // The keys "schema" and "extra" are ignored while all five fields are read.
  const std::string full =
      R"({"schema": 3, "channels": {"stable": {"python": {"version": "1.2.3", "yanked": false,
          "min_python": ">=3.10", "min_from_version": "1.0", "notes_url": "https://n", "extra": 1}}}})";
  // In these cases a number version becomes its text (2 gives "2", 2.5 gives "2.5"), while 0,
  // false, null and "" give no answer. yanked follows truthiness, so "reason" counts as true and 0
  // as false. notes_url 7 becomes "7", and a null min_python stays nullopt.
  const std::vector<DocCase> cases = {
      {full, R("1.2.3", false, ">=3.10", "1.0", "https://n"), ""},
      {R"({"channels": {"beta": {"python": {"version": "2.0b1"}}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {"version": 2}}}})", R("2"), ""},
      {R"({"channels": {"stable": {"python": {"version": 2.5}}}})", R("2.5"), ""},
      {R"({"channels": {"stable": {"python": {"version": ""}}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {"version": null}}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {"version": 0}}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {"version": false}}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {"version": "1", "yanked": true}}}})", R("1", true), ""},
      {R"({"channels": {"stable": {"python": {"version": "1", "yanked": "reason"}}}})", R("1", true), ""},
      {R"({"channels": {"stable": {"python": {"version": "1", "yanked": 0}}}})", R("1"), ""},
      {R"({"channels": {"stable": {"python": {"version": "1", "min_python": null, "notes_url": 7}}}})",
       R("1", false, std::nullopt, std::nullopt, "7"), ""},
      // Every falsy layer is "no answer".
      {R"({})", std::nullopt, ""},
      {R"(null)", std::nullopt, ""},
      {R"({"channels": null})", std::nullopt, ""},
      {R"({"channels": false})", std::nullopt, ""},
      {R"({"channels": {}})", std::nullopt, ""},
      {R"({"channels": []})", std::nullopt, ""},
      {R"({"channels": {"stable": null}})", std::nullopt, ""},
      {R"({"channels": {"stable": {}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": null}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": ""}}})", std::nullopt, ""},
      {R"({"channels": {"stable": {"python": {}}}})", std::nullopt, ""},
      // A layer that is there but not an object is a fault of the document.
      {R"([1])", std::nullopt, "manifest parse: "},
      {R"("text")", std::nullopt, "manifest parse: "},
      {R"({"channels": [1]})", std::nullopt, "manifest parse: "},
      {R"({"channels": {"stable": "x"}})", std::nullopt, "manifest parse: "},
      {R"({"channels": {"stable": {"python": [1]}}})", std::nullopt, "manifest parse: "},
      {R"({"channels": {"stable": {"python": 3}}})", std::nullopt, "manifest parse: "},
      // Not one JSON document.
      {"", std::nullopt, "manifest parse: "},
      {"<!DOCTYPE html><html><body>Not found</body></html>", std::nullopt, "manifest parse: "},
      {R"({"channels": {"stable": {"python": {"version": "1.0")", std::nullopt, "manifest parse: "},
      {R"({"a": 1} {"b": 2})", std::nullopt, "manifest parse: "},
      {"{\"channels\": {\"stable\": {\"python\": {\"version\": \"caf\xe9\"}}}}", std::nullopt, "manifest parse: "},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt, "manifest parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Outcome o = run<ManifestJsonFeed>(c.body);
    EXPECT_EQ(c.result, o.result);
    if (c.error_prefix.empty()) {
      EXPECT_EQ("", o.error);
    } else {
      // An error case must carry some text after the prefix, so a bare "manifest parse: " fails.
      EXPECT_TRUE(o.error.starts_with(c.error_prefix) && o.error.size() > c.error_prefix.size()) << o.error;
    }
  }
}

// What a feed says is a version in one form from the start: the form the
// check compares, the skip list keeps, staging names and pip installs.
TEST_F(Feeds, VersionsAreNormalisedOnceWhenRead) {
  // Surrounding blanks, including escaped tab and newline, are trimmed. "v1.0-RC.1" becomes
  // "1.0rc1" and "01.02" becomes "1.2". Text that is not a version is kept, only trimmed.
  const std::pair<std::string, std::string> rows[] = {
      {"\"0.3.1 \"", "0.3.1"},          {"\" 0.3.1\"", "0.3.1"},       {"\"\\t0.3.1\\n\"", "0.3.1"},
      {"\"v1.0-RC.1\"", "1.0rc1"},      {"\"1.0.0\"", "1.0.0"},        {"\"01.02\"", "1.2"},
      {"\"1.0-post2.dev1\"", "1.0.post2.dev1"}, {"\" not a version \"", "not a version"}, {"2.5", "2.5"},
  };
  for (const auto& [json, want] : rows) {
    SCOPED_TRACE(json);
    // The same rows go through both sources, so manifest and index normalise alike.
    EXPECT_EQ(R(want), run<ManifestJsonFeed>(R"({"channels": {"stable": {"python": {"version": )" + json + "}}}}")
                           .result);
    EXPECT_EQ(R(want), run<PyPIJsonFeed>(R"({"info": {"version": )" + json + "}}").result);
  }
  // Blanks alone are no version at all: no answer.
  const Outcome blank = run<ManifestJsonFeed>(R"({"channels": {"stable": {"python": {"version": "  "}}}})");
  EXPECT_EQ(std::nullopt, blank.result);
  EXPECT_EQ("", blank.error);
  EXPECT_EQ(std::nullopt, run<PyPIJsonFeed>(R"({"info": {"version": " "}})").result);
}

TEST_F(Feeds, ManifestChannelsAreMatchedExactly) {
  const std::string doc = R"({"channels": {"stable": {"python": {"version": "1.0"}}}})";
  EXPECT_EQ(R("1.0"), run<ManifestJsonFeed>(doc, "stable").result);
  EXPECT_EQ(std::nullopt, run<ManifestJsonFeed>(doc, "beta").result);
  // Channel names are matched case-sensitively, so "Stable" finds nothing.
  EXPECT_EQ(std::nullopt, run<ManifestJsonFeed>(doc, "Stable").result);
}

TEST_F(Feeds, IndexDocuments) {
  // project_url is preferred for notes. An empty project_url falls back to home_page, and a null
  // one with no home_page leaves notes empty. requires_python "" is kept as "", unlike an empty
  // version. yanked 1 counts as true, and min_from_version is never filled.
  const std::vector<DocCase> cases = {
      {R"({"info": {"version": "0.4.0", "yanked": false, "requires_python": ">=3.9", "project_url": "https://p",
          "home_page": "https://h"}, "releases": {}})",
       R("0.4.0", false, ">=3.9", std::nullopt, "https://p"), ""},
      {R"({"info": {"version": "0.4.0", "project_url": "", "home_page": "https://h"}})",
       R("0.4.0", false, std::nullopt, std::nullopt, "https://h"), ""},
      {R"({"info": {"version": "0.4.0", "project_url": null}})", R("0.4.0"), ""},
      {R"({"info": {"version": "0.4.0", "requires_python": ""}})", R("0.4.0", false, ""), ""},
      {R"({"info": {"version": 3, "yanked": 1}})", R("3", true), ""},
      {R"({"info": {"version": ""}})", std::nullopt, ""},
      {R"({"info": null})", std::nullopt, ""},
      {R"({"info": {}})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"info": "x"})", std::nullopt, "pypi parse: "},
      {R"([{"info": 1}])", std::nullopt, "pypi parse: "},
      {"not json", std::nullopt, "pypi parse: "},
      {"", std::nullopt, "pypi parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // The channel makes no difference to the index.
    for (const char* channel : {"stable", "beta"}) {
      Outcome o = run<PyPIJsonFeed>(c.body, channel);
      EXPECT_EQ(c.result, o.result);
      if (c.error_prefix.empty()) {
        EXPECT_EQ("", o.error);
      } else {
        EXPECT_TRUE(o.error.starts_with(c.error_prefix)) << o.error;
      }
    }
  }
}

// The same document in another encoding.
std::string encode(const std::u32string& text, int width, bool big, bool bom) {
  // Writes the text as UTF-16 (width 2) or UTF-32 (width 4), in either byte order, with U+FEFF put
  // in front when bom is set.
  std::u32string t = bom ? U"\uFEFF" + text : text;
  std::string out;
  auto put = [&](char32_t u, int w) {
    for (int k = 0; k < w; ++k) {
      // Big-endian writes the high byte first. For u=0x1234 with w=2, little-endian gives 34 12
      // and big-endian gives 12 34.
      int shift = 8 * (big ? w - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  };
  for (char32_t c : t) {
    // In UTF-16, code points above the BMP become a surrogate pair. For 0x1F600, v=0xF600, which
    // gives 0xD800+0x3D=0xD83D and 0xDC00+0x200=0xDE00.
    if (width == 2 && c >= 0x10000) {
      char32_t v = c - 0x10000;
      put(0xD800 + (v >> 10), 2);
      put(0xDC00 + (v & 0x3FF), 2);
    } else {
      // UTF-32 writes every code point as four bytes, including those above the BMP.
      put(c, width);
    }
  }
  return out;
}

TEST_F(Feeds, BodyEncodings) {
  // Non-ASCII characters in project_url make a wrong decoding show up in the result, not only as a
  // parse failure.
  const std::u32string doc = U"{\"info\": {\"version\": \"1.0\", \"project_url\": \"https://\u00e9\U0001F600\"}}";
  // Notes are expected as UTF-8 bytes, so every input encoding must come out as UTF-8.
  const FeedResult want = R("1.0", false, std::nullopt, std::nullopt, "https://\xc3\xa9\xf0\x9f\x98\x80");
  // Eight combinations: two widths, two byte orders, with and without a BOM.
  for (int width : {2, 4})
    for (bool big : {false, true})
      for (bool bom : {false, true}) {
        SCOPED_TRACE(std::to_string(width) + (big ? " BE" : " LE") + (bom ? " BOM" : ""));
        Outcome o = run<PyPIJsonFeed>(encode(doc, width, big, bom));
        EXPECT_EQ("", o.error);
        EXPECT_EQ(want, o.result);
      }
  const std::string utf8 = "{\"info\": {\"version\": \"1.0\", \"project_url\": \"https://\xc3\xa9\xf0\x9f\x98\x80\"}}";
  EXPECT_EQ(want, run<PyPIJsonFeed>(utf8).result);
  // A single UTF-8 byte-order mark is accepted and dropped.
  EXPECT_EQ(want, run<PyPIJsonFeed>("\xEF\xBB\xBF" + utf8).result);
  // Two byte-order marks, an odd UTF-16 length, a lone surrogate: parse errors.
  for (const std::string& bad : {"\xEF\xBB\xBF\xEF\xBB\xBF" + utf8, encode(doc, 2, false, true) + "x",
                                 std::string("\xFF\xFE\x00\xD8\x7B\x00", 6), std::string("\x7B\x00\x00\x00\x00\x00\x11\x00", 8)}) {
    Outcome o = run<PyPIJsonFeed>(bad);
    EXPECT_TRUE(o.error.starts_with("pypi parse: ")) << o.error;
  }
}

TEST_F(Feeds, ParseErrorsKeepTheirCause) {
  // A document that is not valid JSON.
  ManifestJsonFeed src(file_url("{oops"));
  try {
    src.fetch("stable");
    FAIL();
  } catch (const FeedError& e) {
    // cause() holds the parser's exception, and rethrowing it must produce a std::exception.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), std::exception);
  }
}

// ---- local feeds --------------------------------------------------------------------

std::string local_error(const std::string& url) {
  try {
    _http_get(url);
  } catch (const FeedError& e) {
    return e.what();
  }
  return "";
}

// Only the exact text "1" turns the switch on; "1 ", "true" and "01" do not. Once the current
// variable is set at all, even to "" or "0", the legacy one is ignored. The legacy variable alone
// works only with "1".
TEST(LocalFeeds, TheSwitch) {
  testsupport::TempDir dir;
  testsupport::write_text(dir / "m.json", "{}");
  const std::string url = "file://" + (dir / "m.json").string();
  struct Row {
    std::optional<std::string> current, legacy;
    bool read;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true},  {"1 ", std::nullopt, false},
      {"true", std::nullopt, false},       {"01", std::nullopt, false}, {"", "1", false},
      {"0", "1", false},                   {std::nullopt, "1", true},   {std::nullopt, "yes", false},
  };
  for (const Row& r : rows) {
    testsupport::ScopedEnv a("QUORVEL_UPDATE_ALLOW_LOCAL_FEED", r.current);
    testsupport::ScopedEnv b("WYK_UPDATE_ALLOW_LOCAL_FEED", r.legacy);
    SCOPED_TRACE(r.current.value_or("(unset)") + " / " + r.legacy.value_or("(unset)"));
    // The address is given directly, so the message has no "(from ...)" part.
    EXPECT_EQ(r.read ? "" : "file:// feed rejected: " + url, local_error(url));
    if (r.read) {
      EXPECT_EQ("{}", _http_get(url));
    }
  }
}

TEST(LocalFeeds, LegacySwitchWarnsOnceAlreadyOnAnHttpsRequest) {
  testsupport::ScopedEnv a("QUORVEL_UPDATE_ALLOW_LOCAL_FEED", std::nullopt);
  testsupport::ScopedEnv b("WYK_UPDATE_ALLOW_LOCAL_FEED", "1");
  // warned_names lists variables already warned about in this process. If the legacy switch is
  // among them, a later warning is not expected, so the count to expect is 0.
  auto warned = quorvel::core::compat::detail::warned_names();
  bool before = std::count(warned.begin(), warned.end(), "WYK_UPDATE_ALLOW_LOCAL_FEED") > 0;
  testsupport::CaptureStderr err;
  // Even an https request with no host consults the switch, so the deprecation warning appears
  // although no file is read.
  EXPECT_TRUE(local_error("https:///no-host").starts_with("network: "));
  const std::string line = "WYK_UPDATE_ALLOW_LOCAL_FEED is deprecated; use QUORVEL_UPDATE_ALLOW_LOCAL_FEED instead.";
  std::string text = err.text();
  std::size_t count = 0;
  // Counts every occurrence of the warning line in the captured output.
  for (std::size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++count;
  EXPECT_EQ(before ? 0u : 1u, count) << text;
}

TEST(LocalFeeds, AddressesAndFailures) {
  testsupport::ScopedEnv a("QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "1");
  testsupport::TempDir dir;
  testsupport::write_text(dir / "a b.json", "spaced");
  const std::string p = (dir / "a b.json").string();
  // Drops the 8 characters of "a b.json" and adds the name with %20, which must decode back to the
  // space.
  std::string enc = p.substr(0, p.size() - 8) + "a%20b.json";
  EXPECT_EQ("spaced", _http_get("file://" + enc));
  EXPECT_EQ("spaced", _http_get("file://localhost" + enc));
  EXPECT_EQ("spaced", _http_get("file:" + enc));
  EXPECT_EQ("spaced", _http_get("FILE://" + enc));
  // A missing file, a directory, another host, an empty path and an encoded NUL must each be a
  // network error.
  for (const std::string& bad : {"file://" + (dir / "missing.json").string(), "file://" + dir.path().string(),
                                 std::string("file://otherhost/etc/hostname"), std::string("file://"),
                                 // a NUL cannot be part of a path: never the file named before it
                                 "file://" + enc + "%00.json"}) {
    EXPECT_TRUE(local_error(bad).starts_with("network: ")) << bad << " -> " << local_error(bad);
  }
  // A FIFO is never opened for reading (it would block).
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  EXPECT_TRUE(local_error("file://" + (dir / "fifo").string()).starts_with("network: "));
  // Local files have the same cap as responses.
  testsupport::write_text(dir / "big", std::string(detail::MAX_BODY_BYTES + 1, 'x'));
  // The message is the same one a response over the cap gives.
  EXPECT_EQ("network: response too large", local_error("file://" + (dir / "big").string()));
}

// ---- sources' addresses ----------------------------------------------------------------

TEST(FeedSources, ManifestAddress) {
  testsupport::ScopedEnv a("QUORVEL_UPDATE_FEED", std::nullopt);
  testsupport::ScopedEnv b("WYK_UPDATE_FEED", std::nullopt);
  EXPECT_EQ(detail::DEFAULT_MANIFEST_URL, ManifestJsonFeed().url);
  // An empty constructor argument falls back to the default, just as no argument does.
  EXPECT_EQ(detail::DEFAULT_MANIFEST_URL, ManifestJsonFeed("").url);
  EXPECT_EQ("https://mine/m.json", ManifestJsonFeed("https://mine/m.json").url);
  EXPECT_EQ("https://quorvel.dev/updates/manifest.json", std::string(detail::DEFAULT_MANIFEST_URL));
  {
    testsupport::ScopedEnv c("QUORVEL_UPDATE_FEED", "");
    ManifestJsonFeed empty;
    // An empty environment value is kept as it is, unlike an empty argument, so the address is ""
    // and fetch refuses it. The two spaces in the message come from the empty address.
    EXPECT_EQ("", empty.url);
    EXPECT_THROW(
        {
          try {
            empty.fetch("stable");
          } catch (const FeedError& e) {
            EXPECT_STREQ("non-https feed rejected:  (from QUORVEL_UPDATE_FEED: only https addresses are used)",
                         e.what());
            // Rethrowing after the message check lets EXPECT_THROW confirm the type is
            // FeedRefused.
            throw;
          }
        },
        FeedRefused);
  }
  {
    testsupport::ScopedEnv c("QUORVEL_UPDATE_FEED", "https://env/m.json");
    EXPECT_EQ("https://env/m.json", ManifestJsonFeed().url);
    // An explicit argument wins over the environment.
    EXPECT_EQ("https://given", ManifestJsonFeed("https://given").url);
  }
  {
    testsupport::ScopedEnv c("WYK_UPDATE_FEED", "https://legacy/m.json");
    testsupport::CaptureStderr err;
    ManifestJsonFeed given("https://given");  // the environment is left unread
    EXPECT_EQ("", err.text());
    auto warned = quorvel::core::compat::detail::warned_names();
    bool before = std::count(warned.begin(), warned.end(), "WYK_UPDATE_FEED") > 0;
    EXPECT_EQ("https://legacy/m.json", ManifestJsonFeed().url);
    EXPECT_EQ("https://legacy/m.json", ManifestJsonFeed().url);
    std::string text = err.text();
    // Two constructions read the legacy variable, but at most one warning line is printed, or none
    // if it was printed earlier in the process.
    EXPECT_EQ(before ? 0 : 1, std::count(text.begin(), text.end(), '\n')) << text;
  }
  EXPECT_EQ("https://pypi.org/pypi/quorvel/json", PyPIJsonFeed().url);
  // The index source also treats an empty argument as the default address.
  EXPECT_EQ("https://pypi.org/pypi/quorvel/json", PyPIJsonFeed("").url);
  EXPECT_EQ("https://i/x", PyPIJsonFeed("https://i/x").url);
}

TEST(FeedSources, DefaultFeedIsANewChainEachTime) {
  testsupport::ScopedEnv a("QUORVEL_UPDATE_FEED", "https://first/m.json");
  // default_feed reads the environment each time it is called. setenv changes the value between
  // the two calls.
  auto first = default_feed();
  ::setenv("QUORVEL_UPDATE_FEED", "https://second/m.json", 1);
  auto second = default_feed();
  ASSERT_NE(first, second);
  // Each chain is the manifest then the index. The manifest holds the address in force when
  // default_feed was called, and the index holds detail::PYPI_JSON_URL.
  for (auto [chain, url] : {std::pair{first, "https://first/m.json"}, std::pair{second, "https://second/m.json"}}) {
    auto* c = dynamic_cast<ChainedFeed*>(chain.get());
    ASSERT_TRUE(c);
    ASSERT_EQ(2u, c->sources().size());
    auto* m = dynamic_cast<ManifestJsonFeed*>(c->sources()[0].get());
    auto* p = dynamic_cast<PyPIJsonFeed*>(c->sources()[1].get());
    ASSERT_TRUE(m && p);
    EXPECT_EQ(url, m->url);
    EXPECT_EQ(detail::PYPI_JSON_URL, p->url);
  }
}

TEST(FeedResults, ValueSemantics) {
  // Four inserts give three elements: the two bare "1.0" results are equal, while yanked and
  // min_python each make a result distinct.
  std::unordered_set<FeedResult> set{R("1.0"), R("1.0"), R("1.0", true), R("1.0", false, "x")};
  EXPECT_EQ(3u, set.size());
  EXPECT_EQ(R("1.0", false, std::nullopt, "0.9"), R("1.0", false, std::nullopt, "0.9"));
  // Notes of "" differ from notes that are absent.
  EXPECT_NE(R("1.0"), R("1.0", false, std::nullopt, std::nullopt, ""));
}

// ---- the chain -------------------------------------------------------------------------

// A source that gives a result, nothing, a FeedError or another error.
struct Scripted : FeedSource {
  enum Kind { result, none, feed_error, other_error, refused } kind;
  std::string tag;
  int calls = 0;
  std::exception_ptr error;
  // Each exception is made once, here, so every fetch rethrows the same exception_ptr, and the
  // tests compare object addresses through it.
  Scripted(Kind k, std::string t) : kind(k), tag(std::move(t)) {
    if (k == feed_error) error = std::make_exception_ptr(FeedError("network: " + tag));
    if (k == refused) error = std::make_exception_ptr(FeedRefused("non-https feed rejected: " + tag));
    if (k == other_error) error = std::make_exception_ptr(std::logic_error(tag));
  }
  std::optional<FeedResult> fetch(const std::string& channel) override {
    ++calls;
    // The chain must hand each source the channel unchanged.
    EXPECT_EQ("beta", channel);
    if (error) std::rethrow_exception(error);
    if (kind == none) return std::nullopt;
    return R(tag);
  }
};

// The address of the exception object an exception_ptr holds.
const void* address_of(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return &e;
  }
}

// A result stops the chain. A FeedError or no answer moves on to the next source. A FeedRefused or
// a non-FeedError from the manifest ends the chain at once. If the manifest fails and the index
// has no answer, the manifest's error comes out.
TEST(ChainedFeeds, OutcomeTable) {
  using K = Scripted::Kind;
  struct Row {
    K manifest, index;
    const char* gives;   // result tag, "none", the tag of the error that must come out, or "both"
    bool index_asked;
  };
  const Row rows[] = {
      {K::result, K::result, "m", false},          {K::none, K::result, "i", true},
      {K::feed_error, K::result, "i", true},       {K::none, K::none, "none", true},
      {K::feed_error, K::none, "m", true},         {K::none, K::feed_error, "i", true},
      {K::feed_error, K::feed_error, "both", true}, {K::result, K::other_error, "m", false},
      {K::none, K::other_error, "i", true},        {K::other_error, K::result, "m", false},
      // A refused address is never stood in for by the next source.
      {K::refused, K::result, "m", false},         {K::none, K::refused, "i", true},
      {K::feed_error, K::refused, "i", true},
  };
  for (const Row& r : rows) {
    auto m = std::make_shared<Scripted>(r.manifest, "m");
    auto i = std::make_shared<Scripted>(r.index, "i");
    ChainedFeed chain({m, i});
    SCOPED_TRACE(std::to_string(r.manifest) + "/" + std::to_string(r.index));
    // The source whose result or error the row expects to come out.
    const Scripted& origin = std::string(r.gives) == "m" ? *m : *i;
    if (std::string(r.gives) == "both") {
      // Each failure is told, in the order asked; the last is the cause.
      try {
        chain.fetch("beta");
        ADD_FAILURE() << "no error";
      } catch (const FeedError& e) {
        EXPECT_STREQ("network: m; network: i", e.what());
        // The combined message keeps the order the sources were asked in, and its cause is the
        // index's own exception.
        EXPECT_EQ(address_of(e.cause()), address_of(i->error));
      }
      continue;
    }
    try {
      auto got = chain.fetch("beta");
      if (std::string(r.gives) == "none") {
        EXPECT_EQ(std::nullopt, got);
      } else {
        EXPECT_EQ(R(r.gives), got);
      }
      // A row whose origin has no error expects a value, not an exception.
      EXPECT_FALSE(origin.error) << "expected an error";
    } catch (const std::exception& e) {
      ASSERT_TRUE(origin.error) << e.what();
      // The chain rethrows the very object the source threw, message and all.
      EXPECT_EQ(address_of(origin.error), &e);  // the very object, message and all
    }
    EXPECT_EQ(1, m->calls);
    EXPECT_EQ(r.index_asked ? 1 : 0, i->calls);
  }
}

TEST(ChainedFeeds, Construction) {
  try {
    // An empty list is rejected when the chain is built.
    ChainedFeed({});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("ChainedFeed needs at least one source", e.what());
  }
  std::vector<std::shared_ptr<FeedSource>> list{std::make_shared<Scripted>(Scripted::none, "a")};
  ChainedFeed chain(list);
  list.push_back(std::make_shared<Scripted>(Scripted::result, "b"));
  // The chain keeps its own copy of the list, so the later push_back does not reach it.
  EXPECT_EQ(1u, chain.sources().size());
  EXPECT_EQ(std::nullopt, chain.fetch("beta"));
  // The same source twice is asked twice; a chain can hold a chain.
  auto twice = std::make_shared<Scripted>(Scripted::none, "t");
  auto inner = std::make_shared<ChainedFeed>(std::vector<std::shared_ptr<FeedSource>>{twice});
  ChainedFeed outer({twice, inner, std::make_shared<Scripted>(Scripted::result, "z")});
  EXPECT_EQ(R("z"), outer.fetch("beta"));
  // twice is asked once directly and once through inner. inner answers nothing, so the outer chain
  // goes on to "z".
  EXPECT_EQ(2, twice->calls);
}

}  // namespace
