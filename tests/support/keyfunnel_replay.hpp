#pragma once
// Replays a stream of terminal input through the Interactive Mode pipeline,
// cut into reads at given places, the way the driver's input thread hands
// them over, against a host with a few sessions behind pipes. Alt+Up/Down
// switch between the sessions (publishing the new one's pair before the
// callback returns, as the dashboard does), Ctrl-] leaves Interactive Mode,
// Ctrl-\ and Ctrl-P are noted. Everything that happens lands on one
// timeline, so two replays can be compared: what each session received, the
// hotkeys carried out and what the interface was fed, in order.
//
// Shared by the property test and the fuzz target; no test framework here.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/tui/keyfunnel_pipeline.hpp"

namespace keyfunnel_replay {

namespace kf = quorvel::tui::keyfunnel;

// (what, bytes): "s0".."s2" bytes a session received (adjacent writes
// joined), "send0".. a key report sent to that session's pane, "cb" a
// hotkey's callback; then, last, "fed": all the text fed to the interface
// (a channel of its own: when it was fed among the session writes of one
// read tells nothing).
using Timeline = std::vector<std::pair<std::string, std::string>>;

class ReplayHost : public kf::BypassHost {
 public:
  static constexpr int SESSIONS = 3;

  ReplayHost() {
    for (int i = 0; i < SESSIONS; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
      read_ends_[i] = fds[0];
      pairs_[i] = std::make_shared<const kf::BypassPair>(
          kf::BypassPair{base::make_shared_fd(fds[1]), "%" + std::to_string(i)});
    }
    _raw_bypass.store(pairs_[0]);
    _on_exit_interactive = [this] {
      note("cb", "exit");
      clear_bypass();
    };
    _on_toggle_panel = [this] { note("cb", "panel"); };
    _on_toggle_pilot = [this] { note("cb", "pilot"); };
    _on_interactive_next_session = [this] { step(+1); };
    _on_interactive_prev_session = [this] { step(-1); };
  }
  ~ReplayHost() override {
    for (int fd : read_ends_) ::close(fd);
  }
  ReplayHost(const ReplayHost&) = delete;
  ReplayHost& operator=(const ReplayHost&) = delete;

  bool call_from_thread(std::function<void()> fn) override {
    collect();
    fn();
    return true;
  }
  bool post_from_thread(std::function<void()> fn) override { return call_from_thread(std::move(fn)); }
  // Everything the sessions received so far joins the timeline.
  void collect() {
    for (int i = 0; i < SESSIONS; ++i) {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_ends_[i], buf, sizeof buf)) > 0;)
        add("s" + std::to_string(i), std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  void note(const std::string& what, std::string_view text) {
    collect();
    add(what, text);
  }
  void feed(std::string_view text) { fed.append(text); }
  // The index of the session a pane id names.
  static std::string session_of(const std::string& pane_id) { return pane_id.substr(1); }

  Timeline timeline;
  std::string fed;

 private:
  void step(int delta) {
    note("cb", delta > 0 ? "next" : "prev");
    const int next = current_ + delta;
    if (next < 0 || next >= SESSIONS) return;  // the list's end: stays
    current_ = next;
    _raw_bypass.store(pairs_[current_]);
  }
  void add(const std::string& what, std::string_view text) {
    const bool joins = what[0] == 's' && !what.starts_with("send");
    if (joins && !timeline.empty() && timeline.back().first == what) {
      timeline.back().second.append(text);
    } else {
      timeline.emplace_back(what, std::string(text));
    }
  }

  int read_ends_[SESSIONS] = {};
  kf::BypassPairPtr pairs_[SESSIONS];
  int current_ = 0;
};

struct Replay {
  Timeline timeline;
  kf::InputPipeline::ByteTally tally;
  std::size_t held = 0;  // bytes still held at the end (none: time ran out)
};

// Hands `stream` over in reads that end at each of `cuts` (ascending offsets),
// each after the batch start the driver runs; the read after cuts[i] comes
// pauses[i] seconds later (none given: no time passes). Then lets the held
// tails and an open paste run out.
inline Replay replay(std::string_view stream, const std::vector<std::size_t>& cuts, bool alt_enter_map,
                     const std::vector<double>& pauses = {}) {
  ReplayHost host;
  host._raw_alt_enter_map = alt_enter_map;
  double now = 100.0;
  kf::InputPipeline pipe(
      &host, [&](std::string_view text) { host.feed(text); }, [&] { return now; },
      [&](const std::string& pane_id, std::string_view seq) {
        host.note("send" + ReplayHost::session_of(pane_id), seq);
        return true;
      });
  std::size_t at = 0;
  auto read = [&](std::size_t end) {
    if (end <= at) return;
    pipe.expire_tails();
    const std::string_view chunk = stream.substr(at, end - at);
    const kf::BypassPairPtr pair = host._raw_bypass.load();
    if (pair || pipe.in_paste()) {
      pipe.route_chunk(chunk, pair, false, true);
    } else {
      (void)pipe.normal_chunk(chunk, false);
    }
    at = end;
  };
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    read(std::min(cuts[i], stream.size()));
    if (i < pauses.size()) now += pauses[i];
  }
  read(stream.size());
  now += 10.0;
  pipe.expire_tails();
  host.collect();
  if (!host.fed.empty()) host.timeline.emplace_back("fed", std::move(host.fed));
  return {std::move(host.timeline), pipe.tally(), pipe.pending().size() + pipe.dcs_pending().size()};
}

// Where the pastes of a stream lie: from the first byte of each start
// marker to the last of its end marker (or the stream's end).
inline std::vector<std::pair<std::size_t, std::size_t>> paste_spans(std::string_view stream) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = stream.find(kf::detail::PASTE_START); at != std::string_view::npos;) {
    const std::size_t end = stream.find(kf::detail::PASTE_END, at + kf::detail::PASTE_START.size());
    const std::size_t stop = end == std::string_view::npos ? stream.size() : end + kf::detail::PASTE_END.size();
    out.emplace_back(at, stop);
    at = stream.find(kf::detail::PASTE_START, stop);
  }
  return out;
}

// Keys as a terminal sends them: text, UTF-8, named and kitty keys, Alt
// arrows and the other hotkeys, terminal replies, mouse reports, and pastes
// holding control bytes and hotkeys. pick(n) returns a number below n.
// Returns the stream and the offsets where each key ends.
inline std::pair<std::string, std::vector<std::size_t>> key_stream(const std::function<unsigned(unsigned)>& pick,
                                                                     std::size_t keys) {
  static const std::vector<std::string> NAMED = {
      "\r", "\t", "\x7f", "\x03", "\x1b", "\x1b[A", "\x1b[1;5C", "\x1b[15~", "\x1bOP", "\x1bx", "\x1b\r",
      "\x1b[13;2u", "\x1b[99;5u", "\x1b[97;5u", "\x1b[27;2;13~",
      // hotkeys
      "\x1c", "\x10", "\x1b[92;5u", "\x1b[112;5u", "\x1b[1;3A", "\x1b[1;3B", "\x1b[1;3A", "\x1b[1;3B",
      // copy keys and Super keys
      "\x1b[99;6u", "\x1b[99;9u", "\x1b[97;9u",
      // terminal replies and reports
      "\x1b[I", "\x1b[O", "\x1b[?62;22c", "\x1b[>1;95;0c", "\x1b[?2004;1$y", "\x1b[12;40R", "\x1b[?1u",
      "\x1bP>|xterm(390)\x1b\\", "\x1b[8;24;80t", "\x1b[48;24;80;480;800t",
      // mouse
      "\x1b[<0;12;5M", "\x1b[<0;12;5m", "\x1b[<64;3;4M", "\x1b[M !!",
  };
  static const std::vector<std::string> UTF8 = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe4\xb8\xad"};
  static const std::vector<std::string> LEAVE = {"\x1d", "\x1b[93;5u"};
  std::string out;
  std::vector<std::size_t> ends;
  auto key = [&](const std::string& k) {
    out += k;
    ends.push_back(out.size());
  };
  for (std::size_t i = 0; i < keys; ++i) {
    const unsigned kind = pick(100);
    if (kind < 40) {
      key(std::string(1, static_cast<char>(0x20 + pick(0x5F))));
    } else if (kind < 48) {
      key(UTF8[pick(static_cast<unsigned>(UTF8.size()))]);
    } else if (kind < 90) {
      key(NAMED[pick(static_cast<unsigned>(NAMED.size()))]);
    } else if (kind < 92) {
      key(LEAVE[pick(static_cast<unsigned>(LEAVE.size()))]);
    } else {
      // A paste: its markers and everything in it arrive as the terminal
      // sends them, control bytes and hotkeys included.
      key("\x1b[200~");
      const std::size_t n = pick(12);
      for (std::size_t j = 0; j < n; ++j) {
        const unsigned c = pick(10);
        if (c < 5) key(std::string(1, static_cast<char>(0x20 + pick(0x5F))));
        else if (c < 7) key(std::string(1, "\x1d\x10\x1c\r\n\x1b"[pick(6)]));
        else if (c < 9) key(NAMED[pick(static_cast<unsigned>(NAMED.size()))]);
        else key("\x1b[20");
      }
      if (pick(8) != 0) key("\x1b[201~");  // now and then never closed
    }
  }
  return {std::move(out), std::move(ends)};
}

// Cuts (read boundaries, sorted) as a stream typed key by key (`units`:
// each key's end) is read: a read that begins right after an ESC is a key
// of its own, behind the Esc key, unless it continues the ESC's key. So a
// lone Esc key always ends a read, so does a lone "[" or "O" typed after
// it, and no other read begins right after an ESC (or its "[" or "O") with
// bytes that cannot continue it (an Alt+key comes in one read).
inline void cut_at_esc_keys(std::string_view stream, const std::vector<std::size_t>& units,
                            std::vector<std::size_t>& cuts) {
  std::vector<std::size_t> own;
  auto unit_start = [&](std::size_t k) { return k == 0 ? std::size_t{0} : units[k - 1]; };
  for (std::size_t k = 0; k < units.size(); ++k) {
    if (units[k] != unit_start(k) + 1 || stream[units[k] - 1] != '\x1b') continue;
    own.push_back(units[k]);
    if (k + 1 < units.size() && units[k + 1] == units[k] + 1 && (stream[units[k]] == '[' || stream[units[k]] == 'O'))
      own.push_back(units[k + 1]);
  }
  auto intro = [&](char c) { return c == '[' || c == 'O'; };
  std::erase_if(cuts, [&](std::size_t i) {
    if (i == 0 || i >= stream.size()) return false;
    if (stream[i - 1] == '\x1b' && !intro(stream[i])) return true;
    return i >= 2 && stream[i - 2] == '\x1b' && intro(stream[i - 1]);
  });
  for (const std::size_t e : own)
    if (e < stream.size() && std::find(cuts.begin(), cuts.end(), e) == cuts.end()) cuts.push_back(e);
  std::sort(cuts.begin(), cuts.end());
}

}  // namespace keyfunnel_replay
