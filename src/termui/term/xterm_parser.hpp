#pragma once
// XTermParser: turns the text a terminal sends (already decoded from UTF-8)
// into input events: keys in legacy, SS3, Alt (ESC prefix), control-byte and
// kitty CSI u forms; SGR and X10 mouse reports; bracketed paste; focus
// reports; in-band resize reports; cursor position and DECRQM replies.
//
// Feeding is incremental: a sequence split between two feeds is completed by
// the next one. A lone ESC (or an ESC that starts a sequence which never
// completes) is held back; tick() releases it as the escape key (or the
// alt key it began) once its hold runs out: ESCAPE_DELAY for a lone ESC,
// SEQUENCE_HOLD when more of a sequence came. A paste's start marker whose
// first part was released still opens the paste when the next feed brings
// its rest, so pasted bytes never come out as keys. A paste whose end
// marker never comes is handed on as it stands once no byte came for
// PASTE_TIMEOUT, so the keys after it are keys again. feed("") means the
// input ended: everything held comes out (or is dropped when it cannot be a
// key). Unknown or malformed sequences are dropped; buffering is bounded.
// The rest of a sequence cut past its hold types nothing, however long the
// stall that cut it (up to CUT_WINDOW): it is told by its shape in the next
// read. After an ESC released as Esc: a CSI's rest ("[2~", "[<65;12;10M",
// "[?2026;2$y"), an SS3 key's ("OA"), an X10 mouse report's, or a reply
// string's ("P>|tmux 3.3a" or "]11;rgb:..." up to its terminator). After a
// CSI released unfinished: its parameters and final byte. After a string
// released unfinished: its body up to its terminator. A read of one
// parameter byte, or of one final byte no key or reply ends with, is typing
// (take_dropped() says what was dropped).
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "termui/event/events.hpp"

namespace termui {

class XTermParser {
 public:
  // Seconds a lone ESC waits for the rest of a sequence: a slow link (ssh,
  // a loaded machine) splits a key's bytes, and this is what Esc costs.
  static constexpr double ESCAPE_DELAY = 0.25;
  // Seconds an ESC with more of a sequence behind it (a key on its way) waits.
  static constexpr double SEQUENCE_HOLD = 0.5;
  // Seconds an open paste may go without new bytes before it is ended.
  static constexpr double PASTE_TIMEOUT = 1.0;
  // Longest escape sequence kept; a longer one is dropped.
  static constexpr std::size_t MAX_SEQUENCE = 256;
  // Seconds after a hold ran out in which a read shaped as the rest of its
  // sequence is taken as such (and dropped) rather than typed: as long as a
  // stalled link (ssh retrying) plausibly holds it.
  static constexpr double CUT_WINDOW = 60.0;
  // A paste larger than this is handed on in parts of this size.
  static constexpr std::size_t MAX_PASTE = 1 << 20;

  // Monotonic seconds; defaults to steady_clock.
  using Clock = std::function<double()>;

  explicit XTermParser(bool debug = false, Clock clock = {});

  // Parses text (UTF-8); returns the complete events, in order.
  events::EventList feed(std::string_view text);
  // Events held back by a pending escape (or an open paste) whose time has
  // run out.
  events::EventList tick();
  // The same as of the clock's time `at`. A caller that takes the time
  // before it last looked for input and finds none ends a hold only when
  // nothing more had come by then, however late the thread runs.
  events::EventList tick(double at);
  // Seconds until tick() has something held to release (0 when due,
  // infinity when nothing is held).
  double next_release() const;

  // The tails of cut sequences dropped since the last call.
  std::string take_dropped() { return std::exchange(dropped_, {}); }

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
  double hold() const;
  void rejoin_marker(std::string_view text);
  void release_rejoined(events::EventList& out);
  // Drops from text the rest of a sequence cut past its hold; returns what is left.
  std::string_view drop_cut_tail(std::string_view text);
  enum class Cut;
  // How many bytes of text are the rest of the sequence `cut` left (0:
  // typing); notes in cut_ when more of it may follow.
  std::size_t cut_rest(Cut cut, std::string_view text);
  std::size_t rest_after_esc(std::string_view text);
  std::size_t rest_of_csi(std::string_view text, std::size_t from);
  std::size_t rest_of_string(std::string_view text, std::size_t from);
  std::size_t rest_of_x10(std::string_view text, std::size_t from, std::size_t chars);
  void cut_again(Cut cut);
  // What a held sequence released by its hold leaves to come (cut_).
  void note_cut(std::string_view held);

  bool debug_;
  Clock clock_;
  std::string buf_;           // unparsed input (starts with ESC when held)
  double held_since_ = 0.0;   // when the held ESC arrived
  // A piece of a paste start marker tick() released; the next feed may
  // bring its rest.
  std::string released_;
  // buf_'s first bytes are such a released piece, joined again.
  std::size_t lead_ = 0;
  bool in_paste_ = false;
  double paste_since_ = 0.0;  // when the open paste's last bytes came
  std::string paste_;
  // The rest of an overlong sequence is skipped, not typed.
  enum class Skip { none, csi, string } skip_ = Skip::none;
  // A hold ran out at `cut_at_`: after a lone ESC (what may follow is a
  // sequence's rest), inside a CSI (its parameters and final byte), inside
  // an X10 mouse report (x10_left_ characters), inside a string (its body
  // and terminator) or between a string's terminator's ESC and backslash.
  enum class Cut { none, after_esc, in_csi, in_x10, in_string, in_st } cut_ = Cut::none;
  double cut_at_ = 0.0;
  std::size_t x10_left_ = 0;
  std::string dropped_;
};

}  // namespace termui
