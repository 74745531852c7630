// The whole Interactive Mode chunk pipeline with a pipe standing in for the
// session's PTY: chunks, clock steps, pair changes and the Alt+Enter flag are
// driven by the input. Every byte that comes in is accounted for exactly once
// (written, fed, sent to tmux, a hotkey, dropped, or still held), and what
// the pipeline says it wrote is what the session received.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "quorvel/tui/keyfunnel_pipeline.hpp"

namespace kf = quorvel::tui::keyfunnel;

namespace {

using fuzzsupport::check;
using fuzzsupport::is_subsequence;

class FuzzHost : public kf::BypassHost {
 public:
  FuzzHost() {
    _on_exit_interactive = [this] { ++callbacks; };
    _on_toggle_panel = [this] { ++callbacks; };
    _on_toggle_pilot = [this] { ++callbacks; };
    _on_interactive_next_session = [this] { ++callbacks; };
    _on_interactive_prev_session = [this] { ++callbacks; };
    _notify_keystroke = [this] { ++callbacks; };
  }
  bool call_from_thread(std::function<void()> fn) override {
    if (fail_calls) throw std::runtime_error("stopping");
    fn();
    return true;
  }
  int callbacks = 0;
  bool fail_calls = false;
};

// Reads until `want` bytes came: every write is already in the pipe, so one
// read takes them all (a read that would block is the pipeline's miscount).
std::size_t drain(int fd, std::size_t want) {
  static char buf[1 << 16];  // a pipe's whole buffer
  std::size_t n = 0;
  for (ssize_t r; n < want && (r = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(r);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One pipe for the whole run: each input reads back all it wrote.
  static int fds[2] = {-1, -1};
  static base::SharedFd session;
  if (!session) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    session = base::make_shared_fd(fds[1]);
  }
  FuzzHost host;
  double now = 1.0;
  std::size_t sent = 0, input = 0, received = 0;
  kf::InputPipeline pipe(
      &host, [](std::string_view) {}, [&] { return now; },
      [&](const std::string&, std::string_view seq) {
        sent += seq.size();
        return true;
      });
  kf::BypassPairPtr pair = std::make_shared<const kf::BypassPair>(kf::BypassPair{session, "%1"});
  host._raw_bypass.store(pair);

  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t op = data[i++];
    switch (op & 7) {
      case 5:  // let time pass, then the batch start
        now += (i < size ? data[i++] : 0) / 1000.0;
        pipe.expire_tails();
        break;
      case 6: {  // the host changes the pair: none, with or without a pane id
        const int which = (op >> 3) % 3;
        pair = which == 0 ? nullptr
                          : std::make_shared<const kf::BypassPair>(
                                kf::BypassPair{session, which == 1 ? std::optional<std::string>("%1")
                                                                   : std::nullopt});
        host._raw_bypass.store(pair);
        break;
      }
      case 7:
        host._raw_alt_enter_map = (op >> 3) & 1;
        host.fail_calls = (op >> 4) & 1;
        break;
      default: {  // one read chunk
        const std::size_t len = std::min<std::size_t>(size - i, (op >> 3) + 1);
        const std::string_view chunk(reinterpret_cast<const char*>(data) + i, len);
        i += len;
        input += len;
        if (pair || pipe.in_paste()) {
          pipe.route_chunk(chunk, pair, false, true);
        } else {
          (void)pipe.normal_chunk(chunk, false);
        }
      }
    }
    // Read back only after a write: a read per step is most of a run's cost.
    if (pipe.tally().written > received) received += drain(fds[0], pipe.tally().written - received);
  }
  const auto& t = pipe.tally();
  const std::size_t held = pipe.pending().size() + pipe.dcs_pending().size();
  check(input + t.rewritten_out == t.written + t.fed + t.sent + t.hotkeys + t.dropped + t.rewritten_in + held);
  check(t.sent == sent);
  check(t.written == received);
  return 0;
}
