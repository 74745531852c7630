#include "quorvel/tui/keyfunnel_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "base/best_effort.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::keyfunnel {

namespace rec = observability::recorder;
using rec::Bytes;
using rec::Fields;

// --- events -------------------------------------------------------------------

void _dlog(std::string_view stage, Fields fields) {
  std::string kind = "key.";
  kind.append(stage);
  observability::get_recorder()->emit(kind, std::move(fields));
}

void _perf_log(std::string_view stage, Fields fields) {
  std::string kind = "perf.";
  kind.append(stage);
  observability::get_recorder()->emit(kind, std::move(fields));
}

namespace detail {

double steady_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long write_some(int fd, std::string_view data) {
  if (fd < 0) return -EBADF;
  // A session that stops reading must not stop the input thread: a
  // descriptor that could block it is not written. Its flags are its
  // owner's to set (PtyConnection's master is non-blocking).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -errno;
  if (!(flags & O_NONBLOCK)) return -EINVAL;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return n < 0 ? -errno : static_cast<long>(done);
    }
  }
  return static_cast<long>(done);
}

}  // namespace detail

namespace {

// The text Python gives an OSError: "[Errno 9] Bad file descriptor".
std::string os_error_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

Fields mouse_fields(const MouseRecord& m) {
  if (m.sgr) {
    return {{"fmt", "sgr"},   {"action", m.action}, {"button", m.button},
            {"x", m.x},       {"y", m.y},           {"cb", m.cb},
            {"shift", m.shift}, {"meta", m.meta},   {"ctrl", m.ctrl}};
  }
  return {{"fmt", "x10"}, {"action", "x10"}, {"cb", m.cb}, {"x", m.x}, {"y", m.y}};
}

// --- UTF-8 ---------------------------------------------------------------------

// Number of bytes of the sequence led by b, 0 when b cannot lead one.
int lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether c may stand at index i (1..3) of a sequence led by lead.
bool continuation_ok(unsigned char lead, int i, unsigned char c) {
  if (i == 1) {
    switch (lead) {
      case 0xE0: return c >= 0xA0 && c <= 0xBF;
      case 0xED: return c >= 0x80 && c <= 0x9F;
      case 0xF0: return c >= 0x90 && c <= 0xBF;
      case 0xF4: return c >= 0x80 && c <= 0x8F;
      default: break;
    }
  }
  return c >= 0x80 && c <= 0xBF;
}

// How many bytes of s from p form a valid (possibly incomplete) prefix of
// one character; n is the full length. Returns the valid prefix length.
int valid_prefix(std::string_view s, std::size_t p, int n) {
  const auto lead = static_cast<unsigned char>(s[p]);
  int k = 1;
  while (k < n && p + k < s.size() && continuation_ok(lead, k, static_cast<unsigned char>(s[p + k]))) ++k;
  return k;
}

}  // namespace

bool Utf8Decoder::decode(std::string_view bytes, bool final, std::string& out) {
  std::string joined;
  std::string_view s = bytes;
  if (!held_.empty()) {
    joined = held_;
    joined.append(bytes);
    s = joined;
  }
  std::size_t p = 0;
  while (p < s.size()) {
    const auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
      ++p;
      continue;
    }
    const int n = lead_length(b);
    if (n == 0) return false;
    const int k = valid_prefix(s, p, n);
    if (k == n) {
      p += static_cast<std::size_t>(n);
      continue;
    }
    if (p + static_cast<std::size_t>(k) == s.size() && !final) break;  // incomplete at the end: hold
    return false;
  }
  out.append(s.substr(0, p));
  held_.assign(s.substr(p));
  return true;
}

std::string Utf8Decoder::decode_replace(std::string_view s) {
  static constexpr std::string_view FFFD = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t p = 0;
  while (p < s.size()) {
    const auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++p;
      continue;
    }
    const int n = lead_length(b);
    if (n == 0) {
      out.append(FFFD);
      ++p;
      continue;
    }
    const int k = valid_prefix(s, p, n);
    if (k == n) {
      out.append(s.substr(p, static_cast<std::size_t>(n)));
    } else {
      out.append(FFFD);
    }
    p += static_cast<std::size_t>(k);
  }
  return out;
}

// --- pipeline ------------------------------------------------------------------

// Kitty key reports reach tmux from a thread of their own, in the order
// typed: a stalled tmux server holds them there, never the input thread.
// Each report taken gets a number; the thread counts those done and wakes
// the input thread (its wake descriptor turns readable), whose outbox holds
// the bytes typed after a report until that report is done.
class InputPipeline::ReportSender {
 public:
  ReportSender() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
  }
  ~ReportSender() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();  // a send under way ends within tmux's bound
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }
  bool send(const std::string& pane_id, std::string_view seq) {
    {
      std::lock_guard lk(m_);
      if (queue_.size() >= MAX_WAITING) return false;
      queue_.emplace_back(pane_id, std::string(seq));
      ++taken_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
    return true;
  }
  // The number of the last report taken (input thread) and how many are done.
  std::uint64_t taken() const { return taken_; }
  std::uint64_t done() const { return done_.load(); }
  int wake_fd() const { return wake_read_; }
  void clear_wake() const {
    char buf[64];
    while (wake_read_ >= 0 && ::read(wake_read_, buf, sizeof buf) > 0) {
    }
  }

 private:
  static constexpr std::size_t MAX_WAITING = 256;
  static constexpr std::chrono::milliseconds ESC_SEPARATION{15};
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const std::pair<std::string, std::string> item = std::move(queue_.front());
      queue_.pop_front();
      const std::string& pane = item.first;
      const std::string& seq = item.second;
      lk.unlock();
      const bool ok = core::tmux::send_keys_hex(pane, seq).ok;
      detail::dlog_lazy("send_keys_done", [&] { return Fields{{"pane_id", pane}, {"ok", ok}}; });
      // The key typed after a lone Esc comes a moment after it, so the
      // program reads the two apart (together they are Alt+key).
      if (seq == "\x1b") std::this_thread::sleep_for(ESC_SEPARATION);
      done_ += 1;
      if (wake_write_ >= 0) (void)!::write(wake_write_, "", 1);
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;
  std::uint64_t taken_ = 0;
  std::atomic<std::uint64_t> done_{0};
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

InputPipeline::InputPipeline(BypassHost* host, Feed feed, Clock clock, SendKeysHex send_keys_hex)
    : host_(host), feed_(std::move(feed)), clock_(std::move(clock)), send_(std::move(send_keys_hex)) {
  if (!send_) {
    sender_ = std::make_unique<ReportSender>();
    send_ = [s = sender_.get()](const std::string& pane_id, std::string_view seq) { return s->send(pane_id, seq); };
  }
}

InputPipeline::~InputPipeline() = default;

int InputPipeline::wake_fd() const { return sender_ ? sender_->wake_fd() : -1; }

void InputPipeline::flush_outboxes() {
  // Wakes from here on come after this look at the outboxes.
  if (sender_) sender_->clear_wake();
  std::erase_if(outboxes_, [this](Outbox& box) { return !drain(box) || idle(box); });
}

bool InputPipeline::behind_report(const Outbox& box) const {
  return sender_ && box.after_report > sender_->done();
}

bool InputPipeline::idle(const Outbox& box) const {
  return box.bytes.empty() && box.reports.empty() && !behind_report(box);
}

void InputPipeline::hand_to_sender(Outbox& box, const std::string& seq) {
  const bool ok = box.pane_id && send_(*box.pane_id, seq);
  // What is typed after it waits until tmux has taken it.
  if (ok && sender_) box.after_report = sender_->taken();
  detail::dlog_lazy("send_keys_hex", [&] { return Fields{{"pane_id", box.pane_id}, {"seq", Bytes{seq}}, {"ok", ok}}; });
}

double InputPipeline::now() const { return clock_ ? clock_() : detail::steady_now(); }

std::vector<InputPipeline::Outbox>::iterator InputPipeline::outbox_of(const base::SharedFd& fd) {
  return std::find_if(outboxes_.begin(), outboxes_.end(), [&](const Outbox& b) { return b.fd == fd; });
}

void InputPipeline::write_session(const BypassPair& pair, std::string_view bytes) {
  tally_.written += bytes.size();
  if (bytes.empty()) return;
  auto it = outbox_of(pair.fd);
  if (it == outboxes_.end()) {
    outboxes_.push_back(Outbox{pair.fd, pair.pane_id, {}, 0, {}, 0});
    it = std::prev(outboxes_.end());
  }
  // Behind bytes or a key report still waiting: in line after them.
  enqueue(*it, bytes);
  if (!drain(*it) || idle(*it)) outboxes_.erase(it);
}

void InputPipeline::enqueue(Outbox& box, std::string_view bytes) {
  const std::size_t room = box.bytes.size() < OUTBOX_LIMIT ? OUTBOX_LIMIT - box.bytes.size() : 0;
  const std::size_t take = std::min(room, bytes.size());
  box.bytes.append(bytes.substr(0, take));
  if (take == bytes.size()) return;
  const std::string_view lost = bytes.substr(take);
  // A paste's end marker goes through all the same: without it the session
  // would take all that follows as pasted.
  if (lost.find(detail::PASTE_END) != std::string_view::npos) box.bytes.append(detail::PASTE_END);
  const bool first = box.dropped == 0;
  box.dropped += lost.size();
  detail::dlog_lazy("write_pty_drop", [&] {
    return Fields{{"pane_id", box.pane_id}, {"len", static_cast<std::int64_t>(lost.size())}};
  });
  if (first && host_ && host_->_on_input_dropped) {
    const std::string pane = box.pane_id.value_or("");
    const std::size_t dropped = box.dropped;
    const auto cb = host_->_on_input_dropped;
    base::best_effort("telling that input was dropped", [&] {
      (void)host_->post_from_thread([cb, pane, dropped] { cb(pane, dropped); });
    });
  }
}

bool InputPipeline::drain(Outbox& box) {
  const int fd = box.fd ? box.fd->get() : -1;
  for (;;) {
    if (behind_report(box)) break;
    const std::size_t upto = box.reports.empty() ? box.bytes.size() : box.reports.front().at;
    if (upto > 0) {
      const long n = detail::write_some(fd, std::string_view(box.bytes).substr(0, upto));
      const std::string_view out = std::string_view(box.bytes).substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!out.empty()) {
        detail::dlog_lazy("write_pty", [&] {
          return Fields{{"raw_fd", fd}, {"bytes", redact_keys(out)}, {"len", static_cast<std::int64_t>(out.size())}};
        });
      }
      if (n < 0) {
        // The session is gone: what waited for it reaches nobody.
        detail::dlog_lazy("write_pty_err", [&] {
          return Fields{{"err", os_error_text(static_cast<int>(-n))},
                        {"bytes", redact_keys(box.bytes)},
                        {"len", static_cast<std::int64_t>(box.bytes.size())}};
        });
        box.bytes.clear();
        box.reports.clear();
        return false;
      }
      const auto written = static_cast<std::size_t>(n);
      box.bytes.erase(0, written);
      for (QueuedReport& r : box.reports) r.at -= written;
      if (written < upto) break;  // the PTY is full
    }
    if (box.reports.empty()) break;
    // Every byte typed ahead of the key is written: its report goes now.
    const QueuedReport r = std::move(box.reports.front());
    box.reports.pop_front();
    hand_to_sender(box, r.seq);
  }
  if (box.bytes.empty()) box.dropped = 0;
  return true;
}

std::vector<int> InputPipeline::waiting_fds() const {
  std::vector<int> fds;
  // An outbox behind a report waits for the sender's wake, not for room.
  for (const Outbox& box : outboxes_)
    if (box.fd && box.fd->get() >= 0 && !box.bytes.empty() && !behind_report(box)) fds.push_back(box.fd->get());
  return fds;
}

std::size_t InputPipeline::queued_bytes() const {
  std::size_t n = 0;
  for (const Outbox& box : outboxes_) n += box.bytes.size();
  return n;
}

void InputPipeline::decode_and_feed(std::string_view bytes, bool final) {
  tally_.fed += bytes.size();
  std::string text;
  if (!decoder_.decode(bytes, final, text)) text = Utf8Decoder::decode_replace(bytes);
  if (!text.empty() && feed_) feed_(text);
}

bool InputPipeline::normal_chunk(std::string_view raw, bool final) {
  marker_sent_ = {};
  tally_.fed += raw.size();
  std::string text;
  if (!decoder_.decode(raw, final, text)) {
    text = Utf8Decoder::decode_replace(raw);
    detail::dlog_lazy("normal_decode_replace", [&] { return Fields{{"bytes", redact_keys(raw)}}; });
  }
  if (text.empty()) return false;
  if (feed_) feed_(text);
  return true;
}

void InputPipeline::run_callback(const char* name, std::function<void()> BypassHost::* member, bool wait) {
  if (!host_) return;
  const std::function<void()>& cb = host_->*member;
  if (!cb) return;
  // A failing hand-over must not end the input thread: note it and go on.
  try {
    if (wait)
      host_->call_from_thread(cb);
    else
      host_->post_from_thread(cb);
  } catch (const std::exception& e) {
    detail::dlog_lazy("callback_error", [&] { return Fields{{"callback", name}, {"err", e.what()}}; });
  } catch (...) {
    detail::dlog_lazy("callback_error", [&] { return Fields{{"callback", name}, {"err", "unknown error"}}; });
  }
}

void InputPipeline::expire_tails() { expire_tails(now()); }

void InputPipeline::expire_tails(double at) {
  if (paste_.open) {
    // A cut end marker waits with its paste.
    if (at - paste_.ts > detail::PASTE_TIMEOUT) close_paste("timeout");
  } else if (!pending_.empty() && at - pending_ts_ > detail::hold_for(pending_)) {
    const BypassPairPtr pair = host_ ? host_->_raw_bypass.load() : nullptr;
    if (pair) {
      const bool as_key = send_lone_escape(pair, pending_);
      if (!as_key) write_session(*pair, pending_);
      // The start of a paste's marker may be what went: its rest opens it.
      if (detail::PASTE_START.starts_with(pending_)) marker_sent_ = {pending_, pair->fd, as_key};
    } else {
      tally_.dropped += pending_.size();
    }
    pending_.clear();
  }
  if (!dcs_pending_.empty() && at - dcs_pending_ts_ > detail::SEQUENCE_HOLD) {
    // A real reply comes whole within milliseconds: one that never ended
    // was typed, and is the session's as typed.
    const BypassPairPtr pair = host_ ? host_->_raw_bypass.load() : nullptr;
    detail::dlog_lazy("dcs_pending_typed", [&] { return Fields{{"bytes", redact_keys(dcs_pending_)}}; });
    if (pair) {
      write_session(*pair, dcs_pending_);
    } else {
      tally_.dropped += dcs_pending_.size();
    }
    dcs_pending_.clear();
  }
}

void InputPipeline::close_paste(const char* why) {
  // The session gets what was held of it and its end marker, so it stops
  // taking what follows as pasted.
  if (paste_.pair) {
    std::string rest = pending_;
    if (paste_.markers) {
      tally_.rewritten_out += detail::PASTE_END.size();
      rest.append(detail::PASTE_END);
    }
    write_session(*paste_.pair, rest);
  } else {
    tally_.dropped += pending_.size();
  }
  pending_.clear();
  paste_ = {};
  detail::dlog_lazy("paste_closed", [&] { return Fields{{"why", why}}; });
}

// --- the route of one Interactive Mode chunk ---------------------------------------

namespace {

// What a hotkey does to the keys behind it: nothing (its callback is posted),
// they are the interface's (it leaves: the input thread stops routing them to
// the session at once, the callback is posted), or they go where its
// callback sends them (a switch: the thread waits for it to have run).
enum class Behind { same, interface, switched };

struct Hotkey {
  const char* name;
  std::function<void()> BypassHost::* callback;
  Behind behind;
};

const Hotkey EXIT{"_on_exit_interactive", &BypassHost::_on_exit_interactive, Behind::interface};
const Hotkey PANEL{"_on_toggle_panel", &BypassHost::_on_toggle_panel, Behind::same};
const Hotkey PILOT{"_on_toggle_pilot", &BypassHost::_on_toggle_pilot, Behind::same};
const Hotkey PREV{"_on_interactive_prev_session", &BypassHost::_on_interactive_prev_session, Behind::switched};
const Hotkey NEXT{"_on_interactive_next_session", &BypassHost::_on_interactive_next_session, Behind::switched};

// The hotkey that `key` (the key at hand and the bytes behind it) begins
// with, in either form, and its length; null when none.
std::pair<const Hotkey*, std::size_t> hotkey_at(std::string_view key) {
  const std::pair<Extracted (*)(std::string_view), const Hotkey*> plain[] = {
      {_extract_ctrl_bracket, &EXIT}, {_extract_ctrl_backslash, &PANEL}, {_extract_ctrl_p, &PILOT}};
  for (const auto& [extract, hotkey] : plain) {
    const Extracted e = extract(key);
    if (e.found && e.before.empty()) return {hotkey, key.size() - e.after.size()};
  }
  const ExtractedArrow a = _extract_alt_arrow(key);
  if (a.direction != 0 && a.before.empty()) return {a.direction > 0 ? &NEXT : &PREV, key.size() - a.after.size()};
  return {nullptr, 0};
}

// Bytes at which another stage than session_bytes may claim a key.
constexpr std::string_view KEY_STARTS = "\x1b\x1c\x1d\x10";

// The longest proper prefix of marker that ends s.
std::size_t cut_marker(std::string_view s, std::string_view marker) {
  for (std::size_t n = std::min(s.size(), marker.size() - 1); n > 0; --n)
    if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
  return 0;
}

}  // namespace

// One chunk's walk: the held tail and the chunk, a key at a time.
struct InputPipeline::Walk {
  BypassPairPtr pair;  // where session bytes go now: a switch replaces it
  std::string buf;
  std::size_t pos = 0;
  std::string run;  // session bytes not yet written
  bool final_last = false;
  bool done = false;  // the rest went to the interface
  std::size_t held_from = std::string::npos;
  std::int64_t resize_reports = 0;
  double reply_since = -1.0;  // when the open reply it goes on with began

  std::string_view rest() const { return std::string_view(buf).substr(pos); }
  // The key at hand and the bytes behind it, up to the next byte where
  // another key may start: each key operation looks at this much.
  std::string_view stretch(std::size_t from) const {
    const std::size_t end = buf.find_first_of(KEY_STARTS, from + 1);
    return std::string_view(buf).substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  std::string_view stretch() const { return stretch(pos); }
  void hold() {
    held_from = pos;
    pos = buf.size();
  }
};

const InputPipeline::Stage InputPipeline::ROUTE[] = {
    &InputPipeline::no_session,      // no pair and no paste: the rest is normal input
    &InputPipeline::paste_content,   // inside a paste: the session's, up to its end marker
    &InputPipeline::hotkey,          // Ctrl-], Ctrl-\, Ctrl-P, Alt+Up, Alt+Down
    &InputPipeline::copy_key,        // to the interface
    &InputPipeline::paste_start,     // a paste begins
    &InputPipeline::resize_report,   // to the interface
    &InputPipeline::terminal_reply,  // window-operation and terminal replies, Super keys: dropped
    &InputPipeline::mouse_report,    // to the interface
    &InputPipeline::alt_enter,       // to tmux as Shift+Enter, when mapped
    &InputPipeline::ctrl_letter,     // a kitty Ctrl+letter: its control byte, among the session bytes
    &InputPipeline::key_report,      // other kitty keys: to tmux
    &InputPipeline::unfinished,      // a sequence the read cut short: held for the next read
    &InputPipeline::session_bytes,   // the rest, up to the next byte a stage may claim
};

void InputPipeline::route_chunk(std::string_view chunk, BypassPairPtr pair, bool final, bool last) {
  const Interactive state = pair ? Interactive::typing : Interactive::normal;
  route_chunk(chunk, Route{state, std::move(pair)}, final, last);
}

void InputPipeline::route_chunk(std::string_view chunk, const Route& route, bool final, bool last) {
  Walk w;
  w.pair = route.pair;
  w.final_last = final && last;
  // A lone ESC held from an earlier read is joined only by what continues a
  // key; before anything else it was the Esc key (a real Alt+key comes in
  // one read).
  if (pending_ == "\x1b" && !paste_.open && !chunk.empty() && !detail::continues_escape(chunk)) {
    if (!w.pair || !send_lone_escape(w.pair, pending_)) {
      if (w.pair) write_session(*w.pair, pending_);
      else tally_.dropped += pending_.size();
    }
    pending_.clear();
  }
  // An open reply's hold runs from its start: what joins it renews nothing.
  if (!dcs_pending_.empty()) w.reply_since = dcs_pending_ts_;
  w.buf = std::exchange(dcs_pending_, {}) + std::exchange(pending_, {});
  w.buf.append(chunk);
  paste_marker_rest(w);
  while (!w.done && w.pos < w.buf.size()) {
    for (const Stage stage : ROUTE)
      if ((this->*stage)(w)) break;
  }
  end_walk(w);
}

void InputPipeline::paste_marker_rest(Walk& w) {
  const MarkerSent sent = std::exchange(marker_sent_, {});
  if (sent.bytes.empty() || paste_.open || !w.pair || w.pair->fd != sent.fd) return;
  const std::size_t want = detail::PASTE_START.size() - sent.bytes.size();
  const std::string joined = sent.bytes + w.buf.substr(0, want);
  if (!detail::PASTE_START.starts_with(joined)) return;
  const std::size_t take = std::min(want, w.buf.size());
  // An ESC that went as the Esc key: the session has it as a key of its
  // own, and the marker it began goes whole, so tmux sees a paste start.
  if (sent.as_key && sent.bytes == "\x1b") {
    tally_.rewritten_out += 1;
    w.run.push_back('\x1b');
  }
  w.run.append(w.buf, 0, take);
  w.pos = take;
  if (joined == detail::PASTE_START) {
    paste_ = {true, w.pair, now()};
  } else {
    marker_sent_ = {joined, sent.fd, false};  // cut once more
  }
}

double InputPipeline::next_deadline() const {
  double t = std::numeric_limits<double>::infinity();
  if (paste_.open) t = paste_.ts + detail::PASTE_TIMEOUT;
  else if (!pending_.empty()) t = pending_ts_ + detail::hold_for(pending_);
  if (!dcs_pending_.empty()) t = std::min(t, dcs_pending_ts_ + detail::SEQUENCE_HOLD);
  return t;
}

bool InputPipeline::flush(Walk& w) {
  if (w.run.empty()) return false;
  if (w.pair) {
    write_session(*w.pair, w.run);
  } else {
    tally_.dropped += w.run.size();
  }
  w.run.clear();
  return true;
}

void InputPipeline::to_interface(Walk& w, std::string_view bytes) {
  decode_and_feed(bytes, w.final_last);
  w.pos = w.buf.size();
  w.done = true;
}

void InputPipeline::end_walk(Walk& w) {
  if (w.held_from != std::string::npos) {
    std::string tail = w.buf.substr(w.held_from);
    if (!paste_.open && detail::unfinished_dcs(tail)) {
      dcs_pending_ = std::move(tail);
      dcs_pending_ts_ = w.held_from == 0 && w.reply_since >= 0.0 ? w.reply_since : now();
    } else {
      pending_ = std::move(tail);
      pending_ts_ = now();
    }
  }
  // Only the chunk's last write asks for a refresh: bytes ahead of a hotkey
  // are followed by its own effect.
  if (flush(w) && host_ && host_->_notify_keystroke) {
    // A lost notification only delays a refresh.
    base::best_effort("a keystroke notification", [&] {
      (void)host_->post_from_thread(host_->_notify_keystroke);
    });
  }
  if (w.resize_reports > 0)
    detail::dlog_lazy("in_band_resize_intercepted", [&] { return Fields{{"count", w.resize_reports}}; });
}

bool InputPipeline::no_session(Walk& w) {
  if (w.pair || paste_.open) return false;
  to_interface(w, w.rest());
  return true;
}

Route InputPipeline::take_route() const {
  Route route = host_ ? host_->_raw_bypass.route() : Route{};
  if (route_seam_) route_seam_();
  return route;
}

bool InputPipeline::paste_content(Walk& w) {
  if (!paste_.open) return false;
  if (paste_.pair && paste_.pair != w.pair) {
    // Its session is no longer the one typed into: closed there, and the
    // rest of it reaches nobody.
    if (paste_.markers) {
      tally_.rewritten_out += detail::PASTE_END.size();
      write_session(*paste_.pair, detail::PASTE_END);
    }
    paste_.pair = nullptr;
    detail::dlog_lazy("paste_closed", [&] { return Fields{{"why", "session_changed"}}; });
  }
  paste_.ts = now();
  const std::string_view rest = w.rest();
  std::size_t take = rest.find(detail::PASTE_END);
  const bool ends = take != std::string_view::npos;
  take = ends ? take + detail::PASTE_END.size() : rest.size() - cut_marker(rest, detail::PASTE_END);
  if (paste_.pair) {
    // A pane that did not ask for bracketed paste gets the text alone.
    const std::size_t marker = ends && !paste_.markers ? detail::PASTE_END.size() : 0;
    w.run.append(rest.substr(0, take - marker));
    tally_.dropped += marker;
  } else {
    tally_.dropped += take;
  }
  w.pos += take;
  if (ends) {
    paste_ = {};
  } else if (w.pos < w.buf.size()) {
    w.hold();  // an end marker cut by the read
  }
  return true;
}

bool InputPipeline::hotkey(Walk& w) {
  const std::pair<const Hotkey*, std::size_t> hit = hotkey_at(w.stretch());
  const Hotkey* h = hit.first;
  if (!h) return false;
  w.pos += hit.second;
  tally_.hotkeys += hit.second;
  {
    // What was typed ahead of it belongs to the session it was typed into.
    flush(w);
    detail::dlog_lazy("hotkey", [&] { return Fields{{"callback", h->name}}; });
    // Only a switch is waited for: where the keys behind it go is its doing.
    run_callback(h->name, h->callback, h->behind == Behind::switched);
    if (h->behind == Behind::interface) {
      // Left at once, busy interface or not: what follows is the interface's
      // (the posted callback then leaves on its side).
      if (host_) (void)host_->_raw_bypass.clear_if(w.pair);
      to_interface(w, w.rest());
    } else if (host_ && h->behind == Behind::switched) {
      // call_from_thread returns once the callback has run on the interface
      // thread, so a switch has published its session's route by now: the
      // keys behind it are that session's.
      w.pair = take_route().pair;
    }
  }
  return true;
}

bool InputPipeline::copy_key(Walk& w) {
  const ExtractedKey key = _extract_copy_keys(w.stretch());
  if (key.matched_sequence.empty() || !key.before.empty()) return false;
  w.pos += key.matched_sequence.size();
  decode_and_feed(key.matched_sequence, false);
  return true;
}

bool InputPipeline::paste_start(Walk& w) {
  if (!w.rest().starts_with(detail::PASTE_START)) return false;
  w.pos += detail::PASTE_START.size();
  // Markers only where the pane asked for them, as tmux would hand it on.
  const bool markers = !w.pair || !w.pair->bracketed_paste || w.pair->bracketed_paste->load();
  if (markers) w.run.append(detail::PASTE_START);
  else tally_.dropped += detail::PASTE_START.size();
  paste_ = {true, w.pair, now(), markers};
  return true;
}

bool InputPipeline::resize_report(Walk& w) {
  const std::size_t end = detail::match_in_band_resize(w.buf, w.pos);
  if (end == detail::NO_MATCH) return false;
  tally_.fed += end - w.pos;
  if (feed_) feed_(std::string_view(w.buf).substr(w.pos, end - w.pos));
  ++w.resize_reports;
  w.pos = end;
  return true;
}

bool InputPipeline::terminal_reply(Walk& w) {
  std::size_t n = 0;
  if (const std::size_t end = detail::XTWINOPS_RE(w.buf, w.pos); end != detail::NO_MATCH) {
    n = end - w.pos;
  } else {
    std::string_view key = w.stretch();
    // A DCS string runs on to its terminator, the next stretch's ESC \.
    if (key.starts_with("\x1bP") && key.find('\x9c') == std::string_view::npos && w.pos + key.size() < w.buf.size())
      key = std::string_view(w.buf).substr(w.pos, key.size() + w.stretch(w.pos + key.size()).size());
    const RepliesStripped r = _strip_term_replies(key);
    // Open (the unfinished stage holds it), or nothing taken at its front.
    if (!r.new_dcs_pending.empty()) return false;
    n = key.size() - r.clean_data.size();
    if (n == 0 || key.substr(n) != r.clean_data) return false;
  }
  tally_.dropped += n;
  w.pos += n;
  return true;
}

bool InputPipeline::mouse_report(Walk& w) {
  const std::string_view key = w.stretch();
  const MouseSplit split = _split_mouse_bytes(key);
  if (split.mouse_bytes.empty() || !key.starts_with(split.mouse_bytes)) return false;
  const std::string& report = split.mouse_bytes;
  auto recorder = observability::get_recorder();
  if (recorder->enabled()) {
    for (const MouseRecord& m : _decode_mouse_events(report)) recorder->emit("input.mouse", mouse_fields(m));
  }
  decode_and_feed(report, false);
  w.pos += report.size();
  return true;
}

bool InputPipeline::alt_enter(Walk& w) {
  if (!host_ || !host_->_raw_alt_enter_map.load(std::memory_order_relaxed)) return false;
  // One ESC in the stretch: a replacement is the key at hand.
  const AltEnterMapped mapped = _map_alt_enter(w.stretch());
  if (mapped.replacement_count == 0) return false;
  // Agents take Shift+Enter for a new line.
  tally_.rewritten_in += detail::ALT_ENTER.size();
  tally_.rewritten_out += detail::SHIFT_ENTER_CSI_U.size();
  w.pos += detail::ALT_ENTER.size();
  detail::dlog_lazy("alt_enter_map", [&] { return Fields{{"replaced", mapped.replacement_count}}; });
  send_report(w, mapped.transformed_data.substr(0, detail::SHIFT_ENTER_CSI_U.size()));
  return true;
}

bool InputPipeline::ctrl_letter(Walk& w) {
  const std::string_view key = w.stretch();
  const std::string legacy = _decode_ctrl_csi_u_to_legacy(key);
  if (legacy == key) return false;
  // The pane's tmux client reads Ctrl+letter only as its control byte.
  const std::size_t used = key.size() - legacy.size() + 1;
  const std::string_view seq = key.substr(0, used);
  detail::dlog_lazy("ctrl_csi_u_decode", [&] {
    return Fields{{"before", Bytes{std::string(seq)}}, {"after", Bytes{legacy.substr(0, 1)}}};
  });
  tally_.rewritten_in += used;
  tally_.rewritten_out += 1;
  w.run.push_back(legacy[0]);
  w.pos += used;
  return true;
}

bool InputPipeline::key_report(Walk& w) {
  CsiUSplit split = _split_csi_u(w.stretch());
  if (split.csi_u_sequences.empty()) return false;
  const std::string report = std::move(split.csi_u_sequences.front());
  w.pos += report.size();
  send_report(w, report);
  return true;
}

void InputPipeline::send_report(Walk& w, const std::string& report) {
  flush(w);
  if (!w.pair->pane_id) {
    tally_.dropped += report.size();
    return;
  }
  send_key(*w.pair, report);
}

bool InputPipeline::send_lone_escape(const BypassPairPtr& pair, const std::string& held) {
  // Through tmux, the Esc key reaches the pane at once: neither the attach
  // client nor the server waits for more of it, nor joins it with the next key.
  if (held != "\x1b" || !pair || !pair->pane_id) return false;
  detail::dlog_lazy("lone_escape", [&] { return Fields{{"pane_id", pair->pane_id}}; });
  send_key(*pair, held);
  return true;
}

void InputPipeline::send_key(const BypassPair& pair, const std::string& report) {
  // Kitty keys reach the pane through tmux, in their place among the typed
  // bytes: behind bytes its PTY has not taken yet, it waits in their outbox;
  // the bytes typed after it wait there until tmux has taken it.
  auto box = outbox_of(pair.fd);
  if (box != outboxes_.end() && (!box->bytes.empty() || !box->reports.empty())) {
    if (box->reports.size() < MAX_QUEUED_REPORTS) {
      tally_.sent += report.size();
      box->reports.push_back({box->bytes.size(), report});
    } else {
      tally_.dropped += report.size();
    }
    detail::dlog_lazy("send_keys_queued", [&] { return Fields{{"pane_id", pair.pane_id}, {"seq", Bytes{report}}}; });
    return;
  }
  if (box == outboxes_.end()) {
    outboxes_.push_back(Outbox{pair.fd, pair.pane_id, {}, 0, {}, 0});
    box = std::prev(outboxes_.end());
  }
  tally_.sent += report.size();
  hand_to_sender(*box, report);
  if (idle(*box)) outboxes_.erase(box);
}

bool InputPipeline::unfinished(Walk& w) {
  const std::string_view rest = w.rest();
  // Only a sequence the buffer's end cut can be completed by a later read.
  // (A DCS string may hold its terminator's ESC.)
  if (w.stretch().size() != rest.size() && !rest.starts_with("\x1bP")) return false;
  if (_split_mouse_bytes(rest).new_pending.size() != rest.size() && !detail::unfinished_sequence(rest)) return false;
  w.hold();
  return true;
}

bool InputPipeline::session_bytes(Walk& w) {
  const std::string_view run = w.stretch();
  w.run.append(run);
  w.pos += run.size();
  return true;
}

}  // namespace quorvel::tui::keyfunnel
