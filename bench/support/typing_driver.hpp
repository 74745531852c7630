#pragma once
// RawBypassDriver as Interactive Mode runs it, for the input benches: its
// input thread reads a PTY standing in for the user's terminal (raw, so a
// byte typed there is read as it is) and writes each key to a pane's attach
// client; what it would draw goes to /dev/null. The host is a stand-in that
// runs every callback at once and drops driver events.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pty.hpp"
#include "fifo_pane.hpp"
#include "quorvel/core/masterline.hpp"
#include "quorvel/tui/keyfunnel.hpp"

namespace benchsupport {

class NullBypassHost : public quorvel::tui::keyfunnel::BypassHost, public termui::DriverTarget {
 public:
  NullBypassHost() { _notify_keystroke = [] {}; }
  bool call_from_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  void post_driver_event(termui::events::EventPtr) override {}
};

inline void write_all(int fd, std::string_view bytes) {
  if (::write(fd, bytes.data(), bytes.size()) < 0) throw std::runtime_error("write failed");
}

class TypingDriver {
 public:
  // Keys go to `pane_id` through `conn`, which must outlive the driver.
  TypingDriver(const quorvel::core::masterline::PtyConnection& conn, const std::string& pane_id) {
    term_ = base::open_pty(24, 80);
    termios t{};
    ::tcgetattr(term_.slave.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(term_.slave.get(), TCSANOW, &t);
    out_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    driver_ = std::make_unique<quorvel::tui::keyfunnel::RawBypassDriver>(&host_, false, term_.slave.get(), out_);
    host_.publish_bypass(conn.master_handle(), pane_id);
    driver_->start_input_thread();
  }
  ~TypingDriver() {
    host_.clear_bypass();
    driver_->exit_event.set();
    driver_->join_input_thread(3.0);
    driver_.reset();
    if (out_ >= 0) ::close(out_);
  }
  TypingDriver(const TypingDriver&) = delete;
  TypingDriver& operator=(const TypingDriver&) = delete;

  // Typed on the stand-in terminal.
  void type(std::string_view bytes) { write_all(term_.master.get(), bytes); }

 private:
  base::PtyPair term_;
  int out_ = -1;
  NullBypassHost host_;
  std::unique_ptr<quorvel::tui::keyfunnel::RawBypassDriver> driver_;
};

// Sends a byte until one makes the whole trip to the pane (up to 100 tries,
// 0.1 s each), then drops what else arrived.
inline void wait_until_typing_reaches(FifoPane& pane, const std::function<void()>& send) {
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    send();
    ready = pane.wait_byte(0.1);
  }
  if (!ready) throw std::runtime_error("the pane never received a typed byte");
  pane.drain();
}

}  // namespace benchsupport
