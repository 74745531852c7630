#include "quorvel/core/updater/feed.hpp"

#include <functional>
#include <string_view>

std::size_t std::hash<quorvel::core::updater::feed::FeedResult>::operator()(
    const quorvel::core::updater::feed::FeedResult& r) const noexcept {
  auto mix = [](std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::hash<std::string_view>{}(*s) : std::size_t{0x51ed27};
  };
  std::size_t h = std::hash<std::string_view>{}(r.version);
  h = mix(h, r.yanked ? 1 : 0);
  h = mix(h, opt(r.min_python));
  h = mix(h, opt(r.min_from_version));
  return mix(h, opt(r.notes_url));
}
