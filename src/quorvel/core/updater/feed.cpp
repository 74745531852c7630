/*
 * Fetches update feeds and interprets them. ManifestJsonFeed and PyPIJsonFeed download a body with
 * _http_get and pass it to parse_manifest or parse_index. Those call parse_document to decode the
 * bytes to UTF-8 and parse the JSON, then walk its layers into a FeedResult, using truthy and
 * text_of for loose truth and text. ChainedFeed asks its sources in order and merges their
 * failures into one error, and default_feed builds the manifest-then-index chain. std::hash for
 * FeedResult hashes every field that the defaulted == compares.
 */
#include "quorvel/core/updater/feed.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <cstdlib>

#include "base/py_round.hpp"
#include "base/shared_file.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/core/updater/pep440.hpp"

namespace quorvel::core::updater::feed {
namespace {

using nlohmann::json;

// Encodes one code point as 1 to 4 UTF-8 bytes. Example: 0xE9 is below 0x800, so it becomes 0xC0|3
// = 0xC3 and then 0x80|0x29 = 0xA9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Internal decode failure; parse_document turns it into a FeedError that carries the prefix.
struct BadText : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads width bytes at i as one number, most significant byte first when big. Example: bytes 0x12
// 0x34 give 0x1234 when big and 0x3412 when little. Callers keep i + width within b.
std::uint32_t unit(std::string_view b, std::size_t i, int width, bool big) {
  std::uint32_t v = 0;
  for (int k = 0; k < width; ++k) {
    std::uint32_t byte = static_cast<unsigned char>(b[i + static_cast<std::size_t>(big ? k : width - 1 - k)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string from_utf16(std::string_view b, bool big) {
  if (b.size() % 2) throw BadText("truncated UTF-16 data");
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t u = unit(b, i, 2, big);
    // A high surrogate needs a low one after it. Example: 0xD83D then 0xDE00 give 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 4 > b.size()) throw BadText("unpaired surrogate in UTF-16 data");
      std::uint32_t lo = unit(b, i + 2, 2, big);
      if (lo < 0xDC00 || lo >= 0xE000) throw BadText("unpaired surrogate in UTF-16 data");
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Also step over the low unit that the pair consumed.
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      throw BadText("unpaired surrogate in UTF-16 data");
    }
    put_utf8(out, u);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool big) {
  if (b.size() % 4) throw BadText("truncated UTF-32 data");
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t u = unit(b, i, 4, big);
    // Rejects values beyond 0x10FFFF and surrogate values, which UTF-8 output cannot carry.
    if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) throw BadText("code point out of range in UTF-32 data");
    put_utf8(out, u);
  }
  return out;
}

// The body as UTF-8 text, the encoding told by a byte-order mark or by the
// zero bytes among the first four.
std::string decode_body(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  // The four-byte marks are tested before the two-byte ones, because the little-endian four-byte
  // mark begins with the little-endian two-byte mark.
  if (starts("\x00\x00\xFE\xFF"sv)) return from_utf32(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return from_utf32(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return from_utf16(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return from_utf16(b.substr(2), false);
  // A UTF-8 mark is dropped, and the rest is kept unchanged.
  if (starts("\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  // With no mark, zero bytes choose the encoding. A zero first byte means big-endian, and UTF-32
  // when the second byte is also zero. A zero second byte means little-endian, and UTF-32 only
  // when bytes 2 and 3 are both zero.
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] ? from_utf16(b, true) : from_utf32(b, true);
    if (b[1] == 0) return (b[2] || b[3]) ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    if (b[0] == 0) return from_utf16(b, true);
    if (b[1] == 0) return from_utf16(b, false);
  }
  // Everything else, including bodies of 0, 1 or 3 bytes and ones with no early zero byte, is
  // taken as UTF-8.
  return std::string(b);
}

// The member `key` of an object-or-falsy layer; a layer that is true but
// not an object is a fault of the document.
const json* layer_member(const json& layer, const char* key, const std::string& what, const std::string& prefix) {
  // A missing or falsy layer (null, "", 0, {}) gives no member, so the parsers answer nothing
  // instead of failing.
  if (!detail::truthy(layer)) return nullptr;
  // Example: "channels": [1] raises "manifest parse: channels is not an object".
  if (!layer.is_object()) throw FeedError(prefix + what + " is not an object");
  auto it = layer.find(key);
  return it == layer.end() ? nullptr : &*it;
}

std::optional<std::string> opt_text(const json* v) {
  // Absent and JSON null both mean no value; anything else, even false or 0, becomes text through
  // text_of.
  if (!v || v->is_null()) return std::nullopt;
  return detail::text_of(*v);
}

}  // namespace

namespace detail {

std::string normal_version(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (auto v = pep440::Version::parse(text)) return v->str();
  // Invalid text such as "latest" is kept, so _is_newer later finds it unparseable and offers no
  // update.
  return std::string(text);
}

bool truthy(const json& v) {
  switch (v.type()) {
    // A discarded value counts as false, like null.
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v.empty();
  }
  return false;
}

std::string text_of(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      // Booleans and null are spelled True, False and None; floats go through base::py_float_repr.
      return v.get<bool>() ? "True" : "False";
    case json::value_t::null:
      return "None";
    case json::value_t::number_float:
      return base::py_float_repr(v.get<double>());
    default:
      // Integers, arrays and objects are dumped compactly, with invalid UTF-8 replaced instead of
      // throwing.
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

json parse_document(const std::string& body, const std::string& prefix) {
  std::string text;
  try {
    text = decode_body(body);
  } catch (const BadText& e) {
    // The decode message follows the prefix, and the decode error is chained as the cause.
    throw FeedError(prefix + e.what(), std::current_exception());
  }
  // One byte-order mark is the encoding's; a second one is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) throw FeedError(prefix + "unexpected byte-order mark");
  // Depth is measured on the text, so an overly nested document is refused before json::parse
  // runs.
  if (::base::json_nesting_depth(text) > MAX_JSON_DEPTH) throw FeedError(prefix + "nesting too deep");
  // A web page where a feed was expected (a portal, an error page, a wrong
  // address): say that, not where the JSON reader stopped.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Only the first non-blank character is looked at; a leading '<' marks a web page.
  if (first != std::string::npos && text[first] == '<')
    throw FeedError(prefix + "the address answered a web page (HTML), not a JSON feed");
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // The JSON reader's own message follows the prefix, and its exception becomes the cause.
    throw FeedError(prefix + e.what(), std::current_exception());
  }
}

}  // namespace detail

// An explicit non-empty address wins and leaves setting empty, so its refusals name no variable.
ManifestJsonFeed::ManifestJsonFeed(std::optional<std::string> u) {
  if (u && !u->empty()) {
    url = std::move(*u);
    return;
  }
  url = *compat::env_with_fallback("QUORVEL_UPDATE_FEED", "WYK_UPDATE_FEED", detail::DEFAULT_MANIFEST_URL);
  // setting names the first of the two variables that is set at all, checked in the same order
  // passed to env_with_fallback.
  for (const char* name : {"QUORVEL_UPDATE_FEED", "WYK_UPDATE_FEED"}) {
    if (std::getenv(name)) {
      setting = name;
      break;
    }
  }
}

std::optional<FeedResult> ManifestJsonFeed::fetch(const std::string& channel) {
  std::string body;
  try {
    body = _http_get(url);
  } catch (const FeedRefused& e) {
    // A refused address that did not come from the environment is rethrown unchanged.
    if (!setting) throw;
    // Say which setting holds the address and what would be accepted.
    const std::string why = std::string(e.what()).starts_with("file:")
                                ? "local files are read only with QUORVEL_UPDATE_ALLOW_LOCAL_FEED=1"
                                : "only https addresses are used";
    throw FeedRefused(std::string(e.what()) + " (from " + *setting + ": " + why + ")", std::current_exception());
  }
  // Other download errors and parse errors reach the caller as they are.
  return detail::parse_manifest(body, channel);
}

std::string ManifestJsonFeed::name() const {
  // Example: from the environment this gives "feed <shown url> (QUORVEL_UPDATE_FEED)"; otherwise
  // "manifest <shown url>".
  return (setting ? "feed " : "manifest ") + detail::shown_url(url) + (setting ? " (" + *setting + ")" : "");
}

std::optional<FeedResult> detail::parse_manifest(const std::string& body, const std::string& channel) {
  const std::string prefix = "manifest parse: ";
  json doc = detail::parse_document(body, prefix);
  // Walks channels.<channel>.python. A missing or falsy layer gives nullopt, while a present layer
  // that is not an object throws.
  const json* channels = layer_member(doc, "channels", "the document", prefix);
  if (!channels) return std::nullopt;
  const json* entry = layer_member(*channels, channel.c_str(), "channels", prefix);
  if (!entry || !detail::truthy(*entry)) return std::nullopt;
  const json* release = layer_member(*entry, "python", "channel " + channel, prefix);
  if (!release) return std::nullopt;
  const json* version = layer_member(*release, "version", "python", prefix);
  if (!version || !detail::truthy(*version)) return std::nullopt;
  std::string v = detail::normal_version(detail::text_of(*version));
  // A version made only of blanks trims to empty and counts as no answer.
  if (v.empty()) return std::nullopt;
  // Optional fields become text when present and non-null; for example "min_from_version": 2
  // becomes "2".
  auto field = [&](const char* k) { return opt_text(layer_member(*release, k, "python", prefix)); };
  const json* yanked = layer_member(*release, "yanked", "python", prefix);
  // yanked holds for any truthy value, such as true, 1 or a non-empty string.
  return FeedResult{std::move(v), yanked && detail::truthy(*yanked), field("min_python"),
                    field("min_from_version"), field("notes_url")};
}

// An empty address is treated like none and falls back to PYPI_JSON_URL.
PyPIJsonFeed::PyPIJsonFeed(std::optional<std::string> u)
    : url(u && !u->empty() ? std::move(*u) : std::string(detail::PYPI_JSON_URL)) {}

// The channel is ignored, since the index has a single latest release.
std::optional<FeedResult> PyPIJsonFeed::fetch(const std::string&) { return detail::parse_index(_http_get(url)); }

std::string PyPIJsonFeed::name() const { return "package index " + detail::shown_url(url); }

std::optional<FeedResult> detail::parse_index(const std::string& body) {
  const std::string prefix = "pypi parse: ";
  json doc = detail::parse_document(body, prefix);
  const json* info = layer_member(doc, "info", "the document", prefix);
  if (!info) return std::nullopt;
  auto member = [&](const char* k) { return layer_member(*info, k, "info", prefix); };
  const json* version = member("version");
  if (!version || !detail::truthy(*version)) return std::nullopt;
  std::string v = detail::normal_version(detail::text_of(*version));
  if (v.empty()) return std::nullopt;
  const json* yanked = member("yanked");
  const json* project_url = member("project_url");
  // project_url is used when truthy; otherwise home_page, so an empty project_url falls through.
  std::optional<std::string> notes =
      project_url && detail::truthy(*project_url) ? opt_text(project_url) : opt_text(member("home_page"));
  // requires_python fills min_python; the index supplies no min_from_version.
  return FeedResult{std::move(v), yanked && detail::truthy(*yanked), opt_text(member("requires_python")),
                    std::nullopt, std::move(notes)};
}

ChainedFeed::ChainedFeed(std::vector<std::shared_ptr<FeedSource>> sources) : sources_(std::move(sources)) {
  if (sources_.empty()) throw std::invalid_argument("ChainedFeed needs at least one source");
}

std::optional<FeedResult> ChainedFeed::fetch(const std::string& channel) {
  std::exception_ptr last_error;
  std::string failures;
  int failed = 0;
  for (const auto& source : sources_) {
    try {
      // The first source with an answer wins, and later sources are not asked.
      if (auto r = source->fetch(channel)) return r;
    } catch (const FeedRefused&) {
      throw;
    } catch (const FeedError& e) {
      last_error = std::current_exception();
      const std::string who = source->name();
      // Example with two failures: "manifest <url>: network: ...; package index <url>: http 404:
      // ...". A nameless source adds only its reason.
      failures += (failed++ ? "; " : "") + (who.empty() ? std::string() : who + ": ") + e.what();
    }
  }
  // The combined error keeps the last failure as its cause.
  if (failed > 1) throw FeedError(failures, last_error);
  if (last_error) std::rethrow_exception(last_error);
  // Reached only when no source answered and none failed.
  return std::nullopt;
}

std::shared_ptr<FeedSource> default_feed() {
  auto manifest = std::make_shared<ManifestJsonFeed>();
  auto index = std::make_shared<PyPIJsonFeed>();
  // Each call builds new sources, so every chain holds its own manifest address.
  return std::make_shared<ChainedFeed>(std::vector<std::shared_ptr<FeedSource>>{manifest, index});
}

}  // namespace quorvel::core::updater::feed

std::size_t std::hash<quorvel::core::updater::feed::FeedResult>::operator()(
    const quorvel::core::updater::feed::FeedResult& r) const noexcept {
  // Folds each field into h in a fixed order, so results that are equal under the defaulted ==
  // hash alike.
  auto mix = [](std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  auto opt = [](const std::optional<std::string>& s) {
    // An absent optional contributes a fixed constant instead of a string hash.
    return s ? std::hash<std::string_view>{}(*s) : std::size_t{0x51ed27};
  };
  std::size_t h = std::hash<std::string_view>{}(r.version);
  h = mix(h, r.yanked ? 1 : 0);
  h = mix(h, opt(r.min_python));
  h = mix(h, opt(r.min_from_version));
  return mix(h, opt(r.notes_url));
}
