// The dashboard for interactive_entry_test: the program as users run it,
// plus a hold on the gate the test takes and gives back through files in
// QUORVEL_ENTRY_DIR, as a control client of ours that starts holds it:
// "hold" takes it ("held" says so), "release" gives it back.
// QUORVEL_ENTRY_GATE_WAIT: how long an entry waits for the gate.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "quorvel/core/client_gate.hpp"
#include "quorvel/tui/app/app.hpp"
#include "quorvel/tui/keyfunnel.hpp"

namespace fs = std::filesystem;
namespace gate = quorvel::core::client_gate;

int main() {
  const char* dir_env = std::getenv("QUORVEL_ENTRY_DIR");
  if (!dir_env) return 2;
  const fs::path dir = dir_env;
  std::atomic<bool> quit{false};
  std::thread holder([&] {
    while (!quit) {
      if (fs::exists(dir / "hold")) {
        fs::remove(dir / "hold");
        gate::Start start = gate::begin_start(std::numeric_limits<double>::infinity(), [&] { return quit.load(); });
        std::ofstream(dir / "held") << "held\n";
        while (!quit && !fs::exists(dir / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::remove(dir / "release");
        fs::remove(dir / "held");
        start.done();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  {
    quorvel::tui::app::AppOptions o;
    if (const char* wait = std::getenv("QUORVEL_ENTRY_GATE_WAIT")) o.attach_gate_wait = std::stod(wait);
    quorvel::tui::app::QuorvelApp app(std::move(o));
    try {
      app.run([](termui::DriverTarget* target) {
        return std::make_unique<quorvel::tui::keyfunnel::RawBypassDriver>(target);
      });
    } catch (const std::exception&) {
      status = 1;
    }
  }
  quit = true;
  holder.join();
  return status;
}
