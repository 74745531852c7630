// UTF-8 helpers take bytes from panes, pastes and logs: any input must decode
// without a crash, and the helpers must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::utf8;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = sanitize(in);
  if (!is_valid(clean)) std::abort();
  if (is_valid(in) != (clean == in)) std::abort();
  if (encode(decode(in)) != clean) std::abort();
  if (decode(clean) != decode(in)) std::abort();
  const std::size_t cut = complete_prefix_len(in);
  if (cut > size || size - cut > 3) std::abort();
  // The held tail is never a complete character on its own.
  if (cut < size && is_valid(in.substr(cut))) std::abort();
  return 0;
}
