// The update feeds' document readers on arbitrary bytes: each gives a result,
// no answer, or FeedError; nothing else may come out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvel/core/updater/feed.hpp"
#include "support/check.hpp"

using quorvel::core::updater::feed::FeedError;
using quorvel::core::updater::feed::FeedResult;
namespace detail = quorvel::core::updater::feed::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the channel the manifest is asked for.
  std::string channel = size && data[0] % 2 ? "beta" : "stable";
  std::string body(reinterpret_cast<const char*>(data), size);
  try {
    if (auto r = detail::parse_manifest(body, channel)) fuzzsupport::check(!r->version.empty());
  } catch (const FeedError& e) {
    fuzzsupport::check(std::string(e.what()).starts_with("manifest parse: "));
  }
  try {
    if (auto r = detail::parse_index(body)) fuzzsupport::check(!r->version.empty() && !r->min_from_version);
  } catch (const FeedError& e) {
    fuzzsupport::check(std::string(e.what()).starts_with("pypi parse: "));
  }
  return 0;
}
