// The session store's file as the dashboard reads it at start: any bytes
// either load or are set aside as damaged, never crash; what loads is
// saved and read back without a warning.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/core/session/store.hpp"

namespace fs = std::filesystem;
namespace qs = quorvel::core::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-store-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  const fs::path file = dir / "sessions.json";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  qs::SessionStore store(file);
  store.load();
  if (store.take_warning()) return 0;  // set aside: nothing more to check
  store.ordered({"a", "b"});
  store.set_order({"b", "a"});
  qs::SessionStore again(file);
  again.load();
  if (again.take_warning() || again.ordered({"a", "b"}) != std::vector<std::string>{"b", "a"}) __builtin_trap();
  return 0;
}
