// The feed's one network primitive against a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvel/core/updater/feed.hpp"
#include "support/https_server.hpp"
#include "support/temp_home.hpp"

using namespace quorvel::core::updater::feed;
using testsupport::HttpReply;
using testsupport::HttpsServer;
using testsupport::ServerCert;

namespace {

// The client trusts the test CA (and only it) while a test runs.
class FeedHttps : public ::testing::Test {
 protected:
  // The constructor points the client at the test CA file through the detail seam, so the loopback
  // server's certificate verifies while a test runs. The destructor clears the seam again, so the
  // test CA is not left trusted for tests that run later.
  FeedHttps() { detail::set_http_test_settings(detail::HttpTestSettings{HttpsServer::ca_file().string()}); }
  ~FeedHttps() override { detail::set_http_test_settings(std::nullopt); }

  // The message of the FeedError that fetching url raises ("" when none).
  static std::string error_of(const std::string& url) {
    // Only FeedError is caught, so any other exception escapes and fails the test instead of
    // becoming a message. A fetch that succeeds yields the empty string, and callers compare that
    // against the message they expect.
    try {
      _http_get(url);
    } catch (const FeedError& e) {
      return e.what();
    }
    return "";
  }

  testsupport::ScopedEnv no_local{"QUORVEL_UPDATE_ALLOW_LOCAL_FEED", std::nullopt};
};

// A feed address the user set and we refuse is the error of the check; the
// package index (here a real one on loopback, ready to answer) is not asked.
TEST_F(FeedHttps, ARefusedFeedSettingIsAnErrorNeverAFallBack) {
  // The index route is ready to answer, so a fallback would succeed and be logged. The empty
  // request log checked after the loop therefore proves that no fallback happened.
  HttpsServer srv;
  srv.on("/pypi", {.body = R"({"info": {"version": "9.9"}})"});
  testsupport::TempDir dir;
  // The local file holds a valid manifest, so the refusal can only come from the scheme rule and
  // not from a missing or broken document.
  testsupport::write_text(dir / "m.json", R"({"channels": {"stable": {"python": {"version": "9.9"}}}})");
  const std::string http = "http://127.0.0.1:" + std::to_string(srv.port()) + "/m.json";
  const std::string file = "file://" + (dir / "m.json").string();
  // var is the environment variable the address is put in, url is that address, and message is the
  // exact text the FeedRefused must carry.
  struct Row {
    const char* var;
    std::string url, message;
  };
  const Row rows[] = {
      {"QUORVEL_UPDATE_FEED", http,
       "non-https feed rejected: " + http + " (from QUORVEL_UPDATE_FEED: only https addresses are used)"},
      {"QUORVEL_UPDATE_FEED", file,
       "file:// feed rejected: " + file +
           " (from QUORVEL_UPDATE_FEED: local files are read only with QUORVEL_UPDATE_ALLOW_LOCAL_FEED=1)"},
      {"WYK_UPDATE_FEED", http,
       "non-https feed rejected: " + http + " (from WYK_UPDATE_FEED: only https addresses are used)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.var) + "=" + r.url);
    // The current variable is unset first so that in the legacy row the legacy variable is the one
    // read. In the other rows the next line sets it again.
    testsupport::ScopedEnv unset_new("QUORVEL_UPDATE_FEED", std::nullopt);
    testsupport::ScopedEnv set(r.var, r.url);
    // The manifest source gets no address, so it takes its address from the environment. The index
    // source points at the loopback route.
    ChainedFeed chain({std::make_shared<ManifestJsonFeed>(), std::make_shared<PyPIJsonFeed>(srv.url("/pypi"))});
    try {
      // Getting past fetch means the chain answered, or answered nothing, instead of throwing, and
      // either is a failure here.
      auto got = chain.fetch("stable");
      ADD_FAILURE() << "answered " << (got ? got->version : "nothing");
    } catch (const FeedRefused& e) {
      EXPECT_EQ(r.message, e.what());
    }
  }
  // No row reached the server at all: the manifest address is never https, and the index was never
  // asked.
  EXPECT_TRUE(srv.requests().empty());
  // An address given in code and refused names no setting.
  try {
    // The address comes from the constructor, not the environment, so the message ends right after
    // the address with no "(from ...)" part.
    ManifestJsonFeed(http).fetch("stable");
    ADD_FAILURE();
  } catch (const FeedRefused& e) {
    EXPECT_EQ("non-https feed rejected: " + http, std::string(e.what()));
  }
}

TEST_F(FeedHttps, BodiesAndStatuses) {
  HttpsServer srv;
  srv.on("/ok", {.body = std::string("{\"a\": 1}\x00\xff", 10)});
  // A route with all defaults, expected to answer with an empty body.
  srv.on("/empty", {});
  srv.on("/gone", {.status = 404});
  srv.on("/boom", {.status = 500, .body = "oops"});
  // With no Content-Length, the body ends only when the connection closes, so the client must read
  // to the end of the stream.
  srv.on("/close-delimited", {.body = "streamed", .content_length = false});
  // An error status stays an error status however its body goes.
  srv.on("/gone-stalled", {.status = 404, .body = std::string(1000, 'z'), .stall = true});
  // The raw reply promises 100 bytes and sends far fewer. It must still be reported as the 500,
  // not as a network error.
  srv.on("/boom-cut", {.raw = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nshort"});
  EXPECT_EQ(std::string("{\"a\": 1}\x00\xff", 10), _http_get(srv.url("/ok")));
  EXPECT_EQ("", _http_get(srv.url("/empty")));
  EXPECT_EQ("streamed", _http_get(srv.url("/close-delimited")));
  EXPECT_EQ("http 404: " + srv.url("/gone"), error_of(srv.url("/gone")));
  EXPECT_EQ("http 500: " + srv.url("/boom"), error_of(srv.url("/boom")));
  for (const char* path : {"/gone-stalled", "/boom-cut"}) {
    // The path picks the code: "/boom-cut" expects "500" and "/gone-stalled" expects "404".
    const std::string code = std::string(path).starts_with("/boom") ? "500" : "404";
    EXPECT_EQ("http " + code + ": " + srv.url(path), error_of(srv.url(path)));
  }
  // Credentials in the address never reach the message.
  const std::string with_login = "https://user:s3cret@" + srv.url("/gone").substr(8);
  EXPECT_EQ("http 404: https://***@" + srv.url("/gone").substr(8), error_of(with_login));
  // The scheme in capitals is the same scheme.
  std::string upper = "HTTPS" + srv.url("/ok").substr(5);
  EXPECT_EQ(10u, _http_get(upper).size());
}

TEST_F(FeedHttps, SendsOnlyTheUserAgentOfOurOwn) {
  HttpsServer srv;
  srv.on("/ok", {.body = "x"});
  _http_get(srv.url("/ok"));
  auto reqs = srv.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("GET", reqs[0].method);
  EXPECT_EQ("/ok", reqs[0].target);
  // The header is checked against a literal and against detail::USER_AGENT, so a change to the
  // constant alone fails the test.
  EXPECT_EQ("quorvel-updater/1 (+https://quorvel.dev)", reqs[0].header("User-Agent"));
  EXPECT_EQ(std::string(detail::USER_AGENT), reqs[0].header("User-Agent"));
  // Besides it, only what the client always sends.
  for (const auto& [name, value] : reqs[0].headers) {
    std::string n = name;
    // HTTP header names are case-insensitive, so each name is lowercased before it is compared
    // with the three allowed names.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(n == "host" || n == "user-agent" || n == "accept") << name << ": " << value;
  }
  // Asserted on its own so that a failure names this header directly.
  EXPECT_FALSE(reqs[0].header("Accept-Encoding"));
}

TEST_F(FeedHttps, RedirectsOnlyToHttps) {
  HttpsServer srv;
  srv.on("/target", {.body = "arrived"});
  // The Location is an absolute https address on the same server, which makes this the one
  // redirect that is followed.
  srv.on("/to-https", {.status = 302, .headers = {{"Location", srv.url("/target")}}});
  srv.on("/to-http", {.status = 302, .headers = {{"Location", "http://127.0.0.1:" + std::to_string(srv.port()) + "/target"}}});
  srv.on("/to-file", {.status = 301, .headers = {{"Location", "file:///etc/passwd"}}});
  // The relative Location points back at the same path. The client must stop with a network error
  // instead of following it without end.
  srv.on("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  srv.on("/to-missing", {.status = 302, .headers = {{"Location", "/nothing-here"}}});
  EXPECT_EQ("arrived", _http_get(srv.url("/to-https")));
  for (const char* path : {"/to-http", "/to-file", "/loop"}) {
    std::string err = error_of(srv.url(path));
    // A refused redirect surfaces as a "network: " error, not as an http status.
    EXPECT_TRUE(err.starts_with("network: ")) << path << ": " << err;
  }
  // The status judged is the final one; the address named is the one asked for.
  EXPECT_EQ("http 404: " + srv.url("/to-missing"), error_of(srv.url("/to-missing")));
  // Nothing was asked of the refused targets.
  std::size_t targets = 0;
  // The bool adds 0 or 1 per request. Only /to-https should reach /target; a followed /to-http
  // redirect would also land there and make the count 2.
  for (const auto& r : srv.requests()) targets += r.target == "/target";
  EXPECT_EQ(1u, targets);
}

TEST_F(FeedHttps, BadCertificatesAreNetworkErrors) {
  // One server's certificate is not signed by the test CA, and the other's is issued for another
  // host name.
  HttpsServer untrusted(ServerCert::untrusted), wrong(ServerCert::wrong_host);
  untrusted.on("/x", {.body = "x"});
  wrong.on("/x", {.body = "x"});
  EXPECT_TRUE(error_of(untrusted.url("/x")).starts_with("network: ")) << error_of(untrusted.url("/x"));
  EXPECT_TRUE(error_of(wrong.url("/x")).starts_with("network: ")) << error_of(wrong.url("/x"));
  // The handshake fails before any request is sent, so neither server logs one.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(FeedHttps, WithoutTheSeamTheTestCaIsNotTrusted) {
  // Drops the seam the fixture set. The fixture's destructor clearing it again later does no harm.
  detail::set_http_test_settings(std::nullopt);
  // Without the seam the client honours proxy settings; none may take this
  // request off the loopback.
  testsupport::ScopedEnv p1("https_proxy", std::nullopt), p2("HTTPS_PROXY", std::nullopt),
      p3("all_proxy", std::nullopt), p4("ALL_PROXY", std::nullopt);
  // Even with these two variables pointing at the test CA, the request must fail, so trust in the
  // test CA comes only through the seam.
  testsupport::ScopedEnv ca("SSL_CERT_FILE", HttpsServer::ca_file().string());
  testsupport::ScopedEnv bundle("CURL_CA_BUNDLE", HttpsServer::ca_file().string());
  HttpsServer srv;
  srv.on("/x", {.body = "x"});
  EXPECT_TRUE(error_of(srv.url("/x")).starts_with("network: "));
}

TEST_F(FeedHttps, BodyOverTheCap) {
  HttpsServer srv;
  // One byte over the limit.
  std::string big(detail::MAX_BODY_BYTES + 1, 'x');
  srv.on("/big", {.body = big});
  // The same oversize body without Content-Length, so the cap must hold while the body is read,
  // not only against the announced length.
  srv.on("/big-streamed", {.body = big, .content_length = false});
  srv.on("/at-cap", {.body = std::string(detail::MAX_BODY_BYTES, 'y')});
  EXPECT_EQ("network: response too large", error_of(srv.url("/big")));
  EXPECT_EQ("network: response too large", error_of(srv.url("/big-streamed")));
  // A body of exactly MAX_BODY_BYTES is accepted, which makes the cap inclusive.
  EXPECT_EQ(detail::MAX_BODY_BYTES, _http_get(srv.url("/at-cap")).size());
}

TEST_F(FeedHttps, SilentServerTimesOut) {
  HttpsServer srv;
  // The server answers nothing, and the request must end in a network error instead of hanging.
  srv.go_silent();
  EXPECT_TRUE(error_of(srv.url("/x")).starts_with("network: "));
}

TEST_F(FeedHttps, StalledBodyTimesOut) {
  HttpsServer srv;
  // With stall set, the timeout must also cover a body that stops arriving partway.
  srv.on("/stall", {.body = std::string(1000, 'z'), .stall = true});
  EXPECT_TRUE(error_of(srv.url("/stall")).starts_with("network: "));
}

TEST_F(FeedHttps, MalformedRepliesAndAddresses) {
  HttpsServer srv;
  // A reply with no status line.
  srv.on("/garbage", {.raw = "this is not http\r\n\r\n"});
  // A status code that is not a number.
  srv.on("/bad-status", {.raw = "HTTP/1.1 abc Nope\r\nContent-Length: 0\r\n\r\n"});
  // All of these are https, so none is refused by scheme. They cover no host, nothing after the
  // scheme, port 0, an unclosed IPv6 bracket, and a CR LF pair inside the path. Each must end as a
  // "network: " error.
  for (const std::string& url : {srv.url("/garbage"), srv.url("/bad-status"), std::string("https:///no-host"),
                                 std::string("https://"), std::string("https://127.0.0.1:0/"),
                                 std::string("https://[::1/"),
                                 "https://127.0.0.1:" + std::to_string(srv.port()) + "/\r\nX-Injected: 1"}) {
    std::string err = error_of(url);
    EXPECT_TRUE(err.starts_with("network: ")) << url << " -> " << err;
  }
  // Whatever requests did reach the server, none carries the header that the CR LF in the path
  // would have added.
  for (const auto& r : srv.requests()) EXPECT_FALSE(r.header("X-Injected"));
}

TEST_F(FeedHttps, RefusedSchemesNeverReachTheNetwork) {
  // Port 1 on loopback would give a network error, so a "rejected" message shows the refusal came
  // before any connection.
  EXPECT_EQ("non-https feed rejected: http://127.0.0.1:1/x", error_of("http://127.0.0.1:1/x"));
  // The empty address is refused as non-https, and the message ends after the colon and space.
  EXPECT_EQ("non-https feed rejected: ", error_of(""));
  EXPECT_EQ("non-https feed rejected: /etc/passwd", error_of("/etc/passwd"));
  EXPECT_EQ("non-https feed rejected: ftp://x/y", error_of("ftp://x/y"));
  // A scheme that only contains the letters of https is still not https.
  EXPECT_EQ("non-https feed rejected: 1https://x", error_of("1https://x"));
  // The login "u:p@ss" is masked up to the '@' before the host, giving "***@x". The '@' in the
  // query "?a@b" is kept as it stands.
  EXPECT_EQ("non-https feed rejected: http://***@x/y?a@b", error_of("http://u:p@ss@x/y?a@b"));
  EXPECT_EQ("file:// feed rejected: file:///etc/hostname", error_of("file:///etc/hostname"));
  // The file scheme is matched without regard to case and without slashes. It is refused because
  // the fixture keeps the local switch off.
  EXPECT_EQ("file:// feed rejected: FILE:/etc/hostname", error_of("FILE:/etc/hostname"));
}

}  // namespace

namespace {

TEST_F(FeedHttps, StandardChainFallsBackToTheIndex) {
  HttpsServer srv;
  // The routes are a working index document, an HTML page that no JSON parse accepts, and a
  // manifest.
  srv.on("/pypi/quorvel/json", {.body = R"({"info": {"version": "0.9.1", "home_page": "https://h"}})"});
  srv.on("/html", {.body = "<html>maintenance</html>"});
  srv.on("/updates/manifest.json",
         {.body = R"({"channels": {"stable": {"python": {"version": "0.9.2", "min_from_version": "0.8"}}}})"});
  auto index = std::make_shared<PyPIJsonFeed>(srv.url("/pypi/quorvel/json"));
  // Manifest gone: the index answers.
  ChainedFeed gone({std::make_shared<ManifestJsonFeed>(srv.url("/missing")), index});
  // The manifest's 404 moves the chain on to the index. The fields are version, yanked,
  // min_python, min_from_version and notes; with no project_url, notes come from home_page.
  EXPECT_EQ((FeedResult{"0.9.1", false, std::nullopt, std::nullopt, "https://h"}), gone.fetch("stable"));
  // Manifest answering: the index is not asked.
  std::size_t before = srv.requests().size();
  ChainedFeed up({std::make_shared<ManifestJsonFeed>(srv.url("/updates/manifest.json")), index});
  // min_from_version from the manifest fills the fourth field, "0.8".
  EXPECT_EQ((FeedResult{"0.9.2", false, std::nullopt, "0.8"}), up.fetch("stable"));
  EXPECT_EQ(before + 1, srv.requests().size());
  // Both failing: each named with its reason, the manifest first.
  ChainedFeed broken({std::make_shared<ManifestJsonFeed>(srv.url("/missing")),
                      std::make_shared<PyPIJsonFeed>(srv.url("/html"))});
  try {
    broken.fetch("stable");
    FAIL();
  } catch (const FeedError& e) {
    // The combined message gives each source's label, its address and its own message. The parts
    // are joined by "; ", the manifest first.
    EXPECT_EQ("manifest " + srv.url("/missing") + ": http 404: " + srv.url("/missing") + "; package index " +
                  srv.url("/html") + ": pypi parse: the address answered a web page (HTML), not a JSON feed",
              std::string(e.what()));
  }
}

// A feed the user set that answers a web page or stalls is the failure told,
// named, with its reason; the package index failing after it (here an
// address nobody answers) does not hide it.
TEST_F(FeedHttps, AFailingFeedSettingIsNamedWithItsReason) {
  HttpsServer srv;
  // A sign-in page served where JSON is expected.
  srv.on("/portal", {.body = "<!DOCTYPE html>\n<html><body>Sign in to continue</body></html>"});
  // Had this body arrived in full it would be a parse error, so the expected timeout message shows
  // the stall is what gets reported.
  srv.on("/stall", {.body = std::string(1000, '{'), .stall = true});
  const std::string nobody = "https://127.0.0.1:1/pypi";  // refused at once
  struct Row {
    std::string target, reason;
  };
  for (const Row& r : {Row{"/portal", "manifest parse: the address answered a web page (HTML), not a JSON feed"},
                       Row{"/stall", "network: timed out: nothing received for 4 s"}}) {
    SCOPED_TRACE(r.target);
    // The address is set in the environment, so the message must name the variable it came from.
    testsupport::ScopedEnv feed("QUORVEL_UPDATE_FEED", srv.url(r.target));
    ChainedFeed chain({std::make_shared<ManifestJsonFeed>(), std::make_shared<PyPIJsonFeed>(nobody)});
    try {
      chain.fetch("stable");
      ADD_FAILURE() << "no error";
    } catch (const FeedError& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("feed " + srv.url(r.target) + " (QUORVEL_UPDATE_FEED): " + r.reason + "; ")) << msg;
      // The index's own network failure is still appended after the feed's reason.
      EXPECT_NE(msg.find("; package index " + nobody + ": network: "), std::string::npos) << msg;
    }
  }
}

}  // namespace
