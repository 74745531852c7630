#pragma once
// Update feeds: where the update check learns the latest release of a
// channel. Sources answer with a FeedResult, with nothing (no answer for that
// channel), or throw FeedError (a hard failure worth recording).
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// What every source implements.
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  // The channel's latest release, nullopt when this source has no answer for
  // it; FeedError for a failure the caller should record.
  virtual std::optional<FeedResult> fetch(const std::string& channel) = 0;
};

}  // namespace quorvel::core::updater::feed

template <>
struct std::hash<quorvel::core::updater::feed::FeedResult> {
  std::size_t operator()(const quorvel::core::updater::feed::FeedResult& r) const noexcept;
};
