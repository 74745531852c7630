#pragma once
// XTermParser: turns the text a terminal sends (already decoded from UTF-8)
// into input events: keys in legacy, SS3, Alt (ESC prefix), control-byte and
// kitty CSI u forms; SGR and X10 mouse reports; bracketed paste; focus
// reports; in-band resize reports; cursor position and DECRQM replies.
//
// Feeding is incremental: a sequence split between two feeds is completed by
// the next one. A lone ESC (or an ESC that starts a sequence which never
// completes) is held back; tick() releases it as the escape key (or the
// alt key it began) once it is older than ESCAPE_DELAY. feed("") means the
// input ended: everything held comes out (or is dropped when it cannot be a
// key). Unknown or malformed sequences are dropped; buffering is bounded.
#include <functional>
#include <string>
#include <string_view>

#include "termui/event/events.hpp"

namespace termui {

class XTermParser {
 public:
  // Seconds a lone ESC waits for the rest of a sequence.
  static constexpr double ESCAPE_DELAY = 0.1;
  // Longest escape sequence kept; a longer one is dropped.
  static constexpr std::size_t MAX_SEQUENCE = 256;
  // A paste larger than this is handed on in parts of this size.
  static constexpr std::size_t MAX_PASTE = 1 << 20;

  // Monotonic seconds; defaults to steady_clock.
  using Clock = std::function<double()>;

  explicit XTermParser(bool debug = false, Clock clock = {});

  // Parses text (UTF-8); returns the complete events, in order.
  events::EventList feed(std::string_view text);
  // Events held back by a pending escape whose time has run out.
  events::EventList tick();

  // True while a partial sequence or paste is held.
  bool pending() const { return !buf_.empty() || in_paste_ || skip_ != Skip::none; }

 private:
  void parse(events::EventList& out, bool flush);
  // Tries to parse one sequence starting at buf_[0] == ESC; returns the bytes
  // it used, 0 when more input is needed.
  std::size_t parse_escape(events::EventList& out, bool expired);
  std::size_t parse_csi(events::EventList& out, std::string_view s, bool expired);
  void parse_paste(events::EventList& out, bool flush);
  double now() const;

  bool debug_;
  Clock clock_;
  std::string buf_;           // unparsed input (starts with ESC when held)
  double held_since_ = 0.0;   // when the held ESC arrived
  bool in_paste_ = false;
  std::string paste_;
  // The rest of an overlong sequence is skipped, not typed.
  enum class Skip { none, csi, string } skip_ = Skip::none;
};

}  // namespace termui
