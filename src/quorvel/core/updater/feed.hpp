#pragma once
// Update feeds: where the update check learns the latest release of a
// channel. Sources answer with a FeedResult, with nothing (no answer for that
// channel), or throw FeedError (a hard failure worth recording).
// Failures: FeedError for a failure worth recording; no answer for a channel is nullopt.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::core::updater::feed {

// The latest release a source knows of. Fields a source leaves empty carry
// no opinion.
struct FeedResult {
  std::string version;
  bool yanked = false;
  std::optional<std::string> min_python;
  std::optional<std::string> min_from_version;
  std::optional<std::string> notes_url;
  bool operator==(const FeedResult&) const = default;
};

// The feed layer's one error. The message starts with what failed
// ("network: ", "http 404: ", "manifest parse: ", ...); the underlying
// failure, when there is one, is kept as the cause and never enters the
// message.
class FeedError : public std::runtime_error {
 public:
  explicit FeedError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The address itself was refused (not https, or a local file without the
// switch that allows it): a setting to mend, so no other source stands in
// for it.
class FeedRefused : public FeedError {
 public:
  using FeedError::FeedError;
};

// What every source implements.
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  // The channel's latest release, nullopt when this source has no answer for
  // it; FeedError for a failure the caller should record.
  virtual std::optional<FeedResult> fetch(const std::string& channel) = 0;
  // Which feed this is, for a message that must say which one failed
  // ("" when there is nothing to name).
  virtual std::string name() const { return ""; }
};

// The project's own JSON manifest. Made without an address, it takes
// QUORVEL_UPDATE_FEED (legacy WYK_UPDATE_FEED) at construction, else the
// built-in address. Channels are read from channels.<name>.python. A refused
// address taken from the environment names its variable in the FeedRefused.
class ManifestJsonFeed : public FeedSource {
 public:
  explicit ManifestJsonFeed(std::optional<std::string> url = std::nullopt);
  std::optional<FeedResult> fetch(const std::string& channel) override;
  std::string name() const override;
  std::string url;
  std::optional<std::string> setting;  // the variable url came from, if any
};

// The package index's JSON document for the package: one latest release,
// whatever the channel.
class PyPIJsonFeed : public FeedSource {
 public:
  explicit PyPIJsonFeed(std::optional<std::string> url = std::nullopt);
  std::optional<FeedResult> fetch(const std::string& channel) override;
  std::string name() const override;
  std::string url;
};

// Asks its sources in order and gives the first answer. A FeedError is kept
// while a later source may still answer; when none answers and one failed,
// its error is rethrown (the same object); when several failed, one
// FeedError names each failed source with its reason, in the order asked
// (the feed the user set would otherwise hide behind the package index's
// failure). A FeedRefused and errors of other kinds end the fetch at once: a
// refused address is never silently replaced by another.
class ChainedFeed : public FeedSource {
 public:
  // std::invalid_argument("ChainedFeed needs at least one source") when empty.
  explicit ChainedFeed(std::vector<std::shared_ptr<FeedSource>> sources);
  std::optional<FeedResult> fetch(const std::string& channel) override;
  const std::vector<std::shared_ptr<FeedSource>>& sources() const { return sources_; }

 private:
  std::vector<std::shared_ptr<FeedSource>> sources_;
};

// A new chain: the manifest (address read now), then the package index.
std::shared_ptr<FeedSource> default_feed();

// The whole body of an https address (or, with QUORVEL_UPDATE_ALLOW_LOCAL_FEED
// exactly "1", a file: address). Every failure is a FeedError: the address
// refused ("non-https feed rejected: ", "file:// feed rejected: "), a status
// outside 200-299 ("http <code>: <url>"), anything else of the transfer
// ("network: ..."). Redirects are followed to https addresses only; the body
// is capped at detail::MAX_BODY_BYTES.
std::string _http_get(const std::string& url);

namespace detail {
inline constexpr const char* DEFAULT_MANIFEST_URL = "https://quorvel.dev/updates/manifest.json";
inline constexpr const char* PYPI_JSON_URL = "https://pypi.org/pypi/quorvel/json";
inline constexpr const char* USER_AGENT = "quorvel-updater/1 (+https://quorvel.dev)";
inline constexpr double TIMEOUT_SECONDS = 4.0;  // connecting; any stall of the transfer
inline constexpr double DEADLINE_SECONDS = 20.0;  // the whole fetch, redirects included
inline constexpr std::size_t MAX_BODY_BYTES = 4u << 20;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr int MAX_JSON_DEPTH = 64;

// An address as messages show it: credentials in it replaced by "***".
std::string shown_url(std::string_view url);

// Test seam: trust this CA file instead of the system's authorities and use
// no proxy. Set only by tests, from code; nothing in the environment can.
struct HttpTestSettings {
  std::string ca_file;
};
void set_http_test_settings(std::optional<HttpTestSettings> settings);

// The body read as one JSON document (encoding detected as json.loads does:
// UTF-8 with or without BOM, UTF-16/32 by BOM or zero bytes). Errors are
// FeedError(prefix + description).
nlohmann::json parse_document(const std::string& body, const std::string& prefix);
// What the two sources make of a body they fetched.
std::optional<FeedResult> parse_manifest(const std::string& body, const std::string& channel);
std::optional<FeedResult> parse_index(const std::string& body);
// The one form of a version a feed gives: blanks around it dropped, then the
// normal form when it is a valid version (" v1.0-RC1 " -> "1.0rc1");
// otherwise the trimmed text as it is.
std::string normal_version(std::string_view text);
// A JSON value's truth: null, false, 0, "", [] and {} are false.
bool truthy(const nlohmann::json& v);
// A JSON value as text: text unchanged, others in their plain printed form.
std::string text_of(const nlohmann::json& v);
}  // namespace detail

}  // namespace quorvel::core::updater::feed

template <>
struct std::hash<quorvel::core::updater::feed::FeedResult> {
  std::size_t operator()(const quorvel::core::updater::feed::FeedResult& r) const noexcept;
};
