#include "quorvel/tui/keyfunnel_pipeline.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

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

int write_once(const BypassPair& pair, std::string_view data) {
  if (!pair.fd || pair.fd->get() < 0) return EBADF;
  for (;;) {
    if (::write(pair.fd->get(), data.data(), data.size()) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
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

InputPipeline::InputPipeline(BypassHost* host, Feed feed, Clock clock, SendKeysHex send_keys_hex)
    : host_(host), feed_(std::move(feed)), clock_(std::move(clock)), send_(std::move(send_keys_hex)) {
  if (!send_) {
    send_ = [](const std::string& pane_id, std::string_view seq) {
      return core::tmux::send_keys_hex(pane_id, seq).ok;
    };
  }
}

double InputPipeline::now() const { return clock_ ? clock_() : detail::steady_now(); }

void InputPipeline::write_session(const BypassPair& pair, std::string_view bytes) {
  tally_.written += bytes.size();
  (void)detail::write_once(pair, bytes);
}

void InputPipeline::decode_and_feed(std::string_view bytes, bool final) {
  tally_.fed += bytes.size();
  std::string text;
  if (!decoder_.decode(bytes, final, text)) text = Utf8Decoder::decode_replace(bytes);
  if (!text.empty() && feed_) feed_(text);
}

bool InputPipeline::normal_chunk(std::string_view raw, bool final) {
  tally_.fed += raw.size();
  std::string text;
  if (!decoder_.decode(raw, final, text)) {
    text = Utf8Decoder::decode_replace(raw);
    detail::dlog_lazy("normal_decode_replace", [&] { return Fields{{"bytes", Bytes{std::string(raw)}}}; });
  }
  if (text.empty()) return false;
  if (feed_) feed_(text);
  return true;
}

void InputPipeline::run_callback(const char* name, std::function<void()> BypassHost::* member) {
  if (!host_) return;
  const std::function<void()>& cb = host_->*member;
  if (!cb) return;
  // A failing hand-over must not end the input thread: note it and go on.
  try {
    host_->call_from_thread(cb);
  } catch (const std::exception& e) {
    detail::dlog_lazy("callback_error", [&] { return Fields{{"callback", name}, {"err", e.what()}}; });
  } catch (...) {
    detail::dlog_lazy("callback_error", [&] { return Fields{{"callback", name}, {"err", "unknown error"}}; });
  }
}

bool InputPipeline::send_keys(const BypassPair& pair, const std::string& seq) {
  // Without a pane id tmux cannot be told; the report is dropped as not sent.
  if (!pair.pane_id) {
    tally_.dropped += seq.size();
    return false;
  }
  tally_.sent += seq.size();
  return send_(*pair.pane_id, seq);
}

void InputPipeline::expire_tails() {
  if (!pending_.empty() && now() - pending_ts_ > detail::PENDING_TIMEOUT) {
    const BypassPairPtr pair = host_ ? host_->_raw_bypass.load() : nullptr;
    if (pair) {
      write_session(*pair, pending_);
    } else {
      tally_.dropped += pending_.size();
    }
    pending_.clear();
  }
  if (!dcs_pending_.empty() && now() - dcs_pending_ts_ > detail::PENDING_TIMEOUT) {
    detail::dlog_lazy("dcs_pending_drop", [&] { return Fields{{"bytes", Bytes{dcs_pending_}}}; });
    tally_.dropped += dcs_pending_.size();
    dcs_pending_.clear();
  }
}

void InputPipeline::route_chunk(std::string_view chunk_in, const BypassPair& pair, bool final, bool last) {
  std::string chunk(chunk_in);

  // 1. Ctrl-]: leave Interactive Mode; what follows is normal input.
  if (auto r = _extract_ctrl_bracket(chunk); r.found) {
    tally_.hotkeys += chunk.size() - r.before.size() - r.after.size();
    if (!r.before.empty()) write_session(pair, r.before);
    tally_.dropped += pending_.size();
    pending_.clear();
    run_callback("_on_exit_interactive", &BypassHost::_on_exit_interactive);
    decode_and_feed(r.after, final && last);
    return;
  }
  // 2, 3. Ctrl-\ and Ctrl-P.
  struct Hotkey {
    Extracted (*extract)(std::string_view);
    const char* name;
    std::function<void()> BypassHost::* callback;
  };
  static const Hotkey toggles[] = {
      {_extract_ctrl_backslash, "_on_toggle_panel", &BypassHost::_on_toggle_panel},
      {_extract_ctrl_p, "_on_toggle_pilot", &BypassHost::_on_toggle_pilot},
  };
  for (const Hotkey& h : toggles) {
    auto r = h.extract(chunk);
    if (!r.found) continue;
    tally_.hotkeys += chunk.size() - r.before.size() - r.after.size();
    if (!r.before.empty()) write_session(pair, r.before);
    run_callback(h.name, h.callback);
    if (r.after.empty()) return;
    chunk = std::move(r.after);
  }
  // 4. Copy keys go to the interface.
  if (auto r = _extract_copy_keys(chunk); !r.matched_sequence.empty()) {
    if (!r.before.empty()) write_session(pair, r.before);
    decode_and_feed(r.matched_sequence, false);
    if (r.after.empty()) return;
    chunk = std::move(r.after);
  }
  // 5. Alt+Up / Alt+Down switch sessions.
  if (auto r = _extract_alt_arrow(chunk); r.direction != 0) {
    tally_.hotkeys += chunk.size() - r.before.size() - r.after.size();
    if (!r.before.empty()) write_session(pair, r.before);
    if (r.direction == 1) {
      run_callback("_on_interactive_next_session", &BypassHost::_on_interactive_next_session);
    } else {
      run_callback("_on_interactive_prev_session", &BypassHost::_on_interactive_prev_session);
    }
    if (r.after.empty()) return;
    chunk = std::move(r.after);
  }
  // 6. In-band resize reports go to the interface.
  {
    std::vector<std::string> reports;
    chunk = remove_in_band_resize(chunk, reports);
    if (!reports.empty()) {
      for (const std::string& report : reports) {
        bool ascii = true;
        for (unsigned char c : report) ascii = ascii && c < 0x80;
        if (ascii) {
          tally_.fed += report.size();
          if (feed_) feed_(report);
        } else {
          tally_.dropped += report.size();
        }
      }
      detail::dlog_lazy("in_band_resize_intercepted",
                        [&] { return Fields{{"count", static_cast<std::int64_t>(reports.size())}}; });
    }
  }
  // 7, 8. Window-operation replies, terminal replies, Super keys: dropped.
  {
    std::string rest = remove_xtwinops(chunk);
    tally_.dropped += chunk.size() - rest.size();
    chunk = std::move(rest);
  }
  {
    auto s = _strip_term_replies(chunk, dcs_pending_);
    tally_.dropped += chunk.size() + dcs_pending_.size() - s.clean_data.size() - s.new_dcs_pending.size();
    chunk = std::move(s.clean_data);
    dcs_pending_ = std::move(s.new_dcs_pending);
    if (!dcs_pending_.empty()) dcs_pending_ts_ = now();
  }
  detail::dlog_lazy("after_strip", [&] {
    return Fields{{"data", Bytes{chunk}}, {"dcs_pending", Bytes{dcs_pending_}}};
  });
  if (chunk.empty()) return;

  // 9. Mouse reports go to the interface.
  MouseSplit split = _split_mouse_bytes(chunk, pending_);
  pending_ = std::move(split.new_pending);
  detail::dlog_lazy("mouse_split", [&] {
    return Fields{{"pty", Bytes{split.pty_bytes}}, {"mouse", Bytes{split.mouse_bytes}}, {"pending", Bytes{pending_}}};
  });
  if (!split.mouse_bytes.empty()) {
    auto recorder = observability::get_recorder();
    if (recorder->enabled()) {
      for (const MouseRecord& m : _decode_mouse_events(split.mouse_bytes)) {
        observability::get_recorder()->emit("input.mouse", mouse_fields(m));
      }
    }
  }
  if (!pending_.empty()) pending_ts_ = now();

  // 10. Key reports for the session.
  std::string session = std::move(split.pty_bytes);
  if (!session.empty()) {
    if (host_ && host_->_raw_alt_enter_map.load(std::memory_order_relaxed)) {
      AltEnterMapped mapped = _map_alt_enter(session);
      detail::dlog_lazy("alt_enter_map", [&] {
        return Fields{{"before", Bytes{session}},
                      {"after", Bytes{mapped.transformed_data}},
                      {"replaced", mapped.replacement_count}};
      });
      tally_.rewritten_in += session.size();
      tally_.rewritten_out += mapped.transformed_data.size();
      session = std::move(mapped.transformed_data);
    }
    if (std::string legacy = _decode_ctrl_csi_u_to_legacy(session); legacy != session) {
      detail::dlog_lazy("ctrl_csi_u_decode", [&] { return Fields{{"before", Bytes{session}}, {"after", Bytes{legacy}}}; });
      tally_.rewritten_in += session.size();
      tally_.rewritten_out += legacy.size();
      session = std::move(legacy);
    }
    CsiUSplit csi = _split_csi_u(session);
    session = std::move(csi.remaining_bytes);
    detail::dlog_lazy("csi_u_split", [&] {
      rec::List list;
      for (const auto& s : csi.csi_u_sequences) list.emplace_back(Bytes{s});
      return Fields{{"pty", Bytes{session}}, {"csi_u", std::move(list)}};
    });

    bool exit_report = false;
    for (const auto& s : csi.csi_u_sequences) exit_report = exit_report || s == detail::CTRL_BRACKET_CSI_U;
    if (exit_report) {
      // A Ctrl-] report pieced together after step 1 looked: leave now.
      for (const auto& s : csi.csi_u_sequences) {
        if (s == detail::CTRL_BRACKET_CSI_U) {
          tally_.hotkeys += s.size();
        } else {
          (void)send_keys(pair, s);
        }
      }
      if (!session.empty()) write_session(pair, session);
      // Leaving: the chunk's mouse reports are not fed back.
      tally_.dropped += pending_.size() + split.mouse_bytes.size();
      pending_.clear();
      run_callback("_on_exit_interactive", &BypassHost::_on_exit_interactive);
      return;
    }
    for (const auto& s : csi.csi_u_sequences) {
      const bool ok = send_keys(pair, s);
      detail::dlog_lazy("send_keys_hex",
                        [&] { return Fields{{"pane_id", pair.pane_id}, {"seq", Bytes{s}}, {"ok", ok}}; });
    }
  }

  // 11. The session write, then the keystroke notification.
  if (!session.empty()) {
    tally_.written += session.size();
    const int err = detail::write_once(pair, session);
    if (err == 0) {
      detail::dlog_lazy("write_pty", [&] {
        return Fields{{"raw_fd", pair.fd ? pair.fd->get() : -1}, {"bytes", Bytes{session}}};
      });
    } else {
      detail::dlog_lazy("write_pty_err", [&] { return Fields{{"err", os_error_text(err)}, {"bytes", Bytes{session}}}; });
    }
    if (host_ && host_->_notify_keystroke) {
      try {
        host_->call_from_thread(host_->_notify_keystroke);
      } catch (...) {
        // A lost notification only delays a refresh.
      }
    }
  }

  // 12. Mouse feedback to the interface.
  if (!split.mouse_bytes.empty()) decode_and_feed(split.mouse_bytes, false);
}

}  // namespace quorvel::tui::keyfunnel
