// The Interactive Mode byte pipeline, chunk by chunk, writing into a real PTY
// that stands in for the session. Each case records one timeline: bytes that
// reached the session ("pty:"), host callbacks ("cb:"), keystroke
// notifications, parser feeds ("feed:") and tmux key sends ("send:").
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quorvel/tui/keyfunnel_pipeline.hpp"
#include "support/keyfunnel_notation.hpp"
#include "support/keyfunnel_pty.hpp"
#include "support/keyfunnel_replay.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"

namespace kf = quorvel::tui::keyfunnel;
using keyfunnel_test::B;
using keyfunnel_test::RawPty;
using keyfunnel_test::show;
using Log = std::vector<std::string>;

namespace {

class Harness : public kf::BypassHost {
 public:
  RawPty session;
  kf::BypassPair pair{session.session_end(), "%7"};
  Log log;
  double t = 1000.0;
  bool send_ok = true;
  bool throw_on_call = false;
  kf::InputPipeline pipe{
      this, [this](std::string_view text) { note("feed:" + show(text)); }, [this] { return t; },
      [this](const std::string& pane, std::string_view seq) {
        note("send:" + pane + ":" + show(seq));
        return send_ok;
      }};

  Harness() {
    _on_exit_interactive = [this] { log.push_back("cb:exit"); };
    _on_toggle_panel = [this] { log.push_back("cb:panel"); };
    _on_toggle_pilot = [this] { log.push_back("cb:pilot"); };
    _on_interactive_next_session = [this] { log.push_back("cb:next"); };
    _on_interactive_prev_session = [this] { log.push_back("cb:prev"); };
    _notify_keystroke = [this] { log.push_back("notify"); };
    publish();
  }
  // Publishes `pair` as it now stands.
  void publish() { _raw_bypass.store(std::make_shared<const kf::BypassPair>(pair)); }

  bool call_from_thread(std::function<void()> fn) override {
    snap();
    if (throw_on_call) throw std::runtime_error("app is stopping");
    fn();
    return true;
  }
  bool post_from_thread(std::function<void()> fn) override { return call_from_thread(std::move(fn)); }
  // Whatever reached the session so far joins the timeline.
  void snap() {
    const std::string got = RawPty::drain(session.slave());
    if (!got.empty()) log.push_back("pty:" + show(got));
  }
  void note(std::string what) {
    snap();
    log.push_back(std::move(what));
  }
  Log route(std::string_view chunk) {
    log.clear();
    pipe.route_chunk(B(chunk), _raw_bypass.load(), false, true);
    snap();
    return log;
  }
  Log expire() {
    log.clear();
    pipe.expire_tails();
    snap();
    return log;
  }
};

std::string L(std::string_view s) { return show(B(s)); }

TEST(KeyfunnelPipeline, SingleChunkTimelines) {
  struct Case {
    const char* chunk;
    Log want;
  } cases[] = {
      {"%1d", {"cb:exit"}},
      {"~[93;5u", {"cb:exit"}},
      {"%1c", {"cb:panel"}},
      {"ab%1ccd", {"pty:ab", "cb:panel", "pty:cd", "notify"}},
      {"%1c%10", {"cb:panel", "cb:pilot"}},
      // Hotkeys act in the order they were typed, each one every time.
      {"%10%1c", {"cb:pilot", "cb:panel"}},
      {"%1c%1c", {"cb:panel", "cb:panel"}},
      {"x%1dy%1c", {"pty:x", "cb:exit", "feed:" + L("y%1c")}},
      {"%1dab", {"cb:exit", "feed:ab"}},
      {"~[92;5u~[92;5u", {"cb:panel", "cb:panel"}},
      {"x~[99;6uy", {"feed:" + L("~[99;6u"), "pty:xy", "notify"}},
      {"a~[1;3Ab", {"pty:a", "cb:prev", "pty:b", "notify"}},
      {"~[1;3B", {"cb:next"}},
      // A kitty key keeps its place among the typed bytes.
      {"ab~[13;2ucd", {"pty:ab", "send:%7:" + L("~[13;2u"), "pty:cd", "notify"}},
      {"~[13;2u", {"send:%7:" + L("~[13;2u")}},
      {"~[99;5u", {"pty:" + L("%03"), "notify"}},
      {"%03", {"pty:" + L("%03"), "notify"}},
      {"~%0d", {"pty:" + L("~%0d"), "notify"}},
      {"~[I", {}},
      {"~[<0;1;2M~[<0;1;2m", {"feed:" + L("~[<0;1;2M"), "feed:" + L("~[<0;1;2m")}},
      {"a~[48;50;120;800;1200tb", {"feed:" + L("~[48;50;120;800;1200t"), "pty:ab", "notify"}},
      {"~[8;24;80tx", {"pty:x", "notify"}},
      {"~[?62;22cx~[97;9u~[2;5R", {"pty:x", "notify"}},
      // Replies are taken out wherever they stand, ahead of a hotkey too.
      {"~[?62;22cx~[99;9u", {"feed:" + L("~[99;9u"), "pty:x", "notify"}},
      {"x~[<0;3;4My", {"feed:" + L("~[<0;3;4M"), "pty:xy", "notify"}},
      {"~[1;3A~[1;3B", {"cb:prev", "cb:next"}},
      // A report with a mouse report inside it is no hotkey.
      {"~[93~[M;5u;5u", {"feed:" + L("~[M;5u"), "pty:" + L("~[93;5u"), "notify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    Harness h;
    EXPECT_EQ(h.route(c.chunk), c.want);
    EXPECT_EQ(h.pipe.pending(), "");
    // Every byte of the chunk is accounted for exactly once.
    const auto& t = h.pipe.tally();
    EXPECT_EQ(B(c.chunk).size() + t.rewritten_out,
              t.written + t.fed + t.sent + t.hotkeys + t.dropped + t.rewritten_in + h.pipe.dcs_pending().size());
  }
}

TEST(KeyfunnelPipeline, AltEnterMapOnlyWhenTheHostAsks) {
  Harness h;
  h._raw_alt_enter_map = true;
  EXPECT_EQ(h.route("~%0d"), (Log{"send:%7:" + L("~[13;2u")}));
  EXPECT_EQ(h.route("a~%0d"), (Log{"pty:a", "send:%7:" + L("~[13;2u")}));
  h._raw_alt_enter_map = false;
  EXPECT_EQ(h.route("~%0d"), (Log{"pty:" + L("~%0d"), "notify"}));
}

TEST(KeyfunnelPipeline, MouseTailCompletedInTimeOrWrittenWhenStale) {
  Harness h;
  EXPECT_EQ(h.route("~[<0;12"), Log{});
  EXPECT_EQ(show(h.pipe.pending()), L("~[<0;12"));
  EXPECT_EQ(h.pipe.pending_ts(), 1000.0);
  h.t += kf::detail::SEQUENCE_HOLD;  // exactly the limit: not stale yet
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.route(";5M"), (Log{"feed:" + L("~[<0;12;5M")}));
  EXPECT_EQ(h.pipe.pending(), "");

  EXPECT_EQ(h.route("~[<0;12"), Log{});
  h.t += kf::detail::SEQUENCE_HOLD + 0.001;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~[<0;12")}));  // no notification
  EXPECT_EQ(h.pipe.pending(), "");
  EXPECT_EQ(h.route(";5M"), (Log{"pty:;5M", "notify"}));
}

TEST(KeyfunnelPipeline, LoneEscapeHeldThenJoinedWrittenOrDropped) {
  Harness h;
  // A key in a later read is a key of its own: the Esc key goes first,
  // through tmux (so no escape-time of the user's server holds it again),
  // and is never joined with it; what may be the rest of its sequence is.
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("x"), (Log{"send:%7:" + L("~"), "pty:x", "notify"}));
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("~"), (Log{"send:%7:" + L("~")}));
  EXPECT_EQ(h.route("[A"), (Log{"pty:" + L("~[A"), "notify"}));
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("OP"), (Log{"pty:" + L("~OP"), "notify"}));

  // A lone Esc waits less than the rest of a sequence would.
  EXPECT_EQ(h.route("~"), Log{});
  h.t += kf::detail::ESC_HOLD;
  EXPECT_EQ(h.expire(), Log{});
  h.t += 0.001;
  EXPECT_EQ(h.expire(), (Log{"send:%7:" + L("~")}));
  EXPECT_LT(kf::detail::ESC_HOLD, kf::detail::SEQUENCE_HOLD);

  EXPECT_EQ(h.route("~"), Log{});
  h.t += 1.0;
  EXPECT_EQ(h.expire(), (Log{"send:%7:" + L("~")}));

  EXPECT_EQ(h.route("~"), Log{});
  h.clear_bypass();  // the host left Interactive Mode meanwhile
  h.t += 1.0;
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.pipe.pending(), "");
}

TEST(KeyfunnelPipeline, AHeldTailThatAHotkeyEndsWasTypedAheadOfIt) {
  Harness h;
  EXPECT_EQ(h.route("~[<3"), Log{});
  EXPECT_EQ(h.route("%1c"), (Log{"pty:" + L("~[<3"), "cb:panel"}));
  EXPECT_EQ(h.pipe.pending(), "");
  EXPECT_EQ(h.route("~[<3"), Log{});
  EXPECT_EQ(h.route("%1d"), (Log{"pty:" + L("~[<3"), "cb:exit"}));
  EXPECT_EQ(h.pipe.pending(), "");
}

TEST(KeyfunnelPipeline, HotkeysCutByTheReadAreCompletedByTheHeldTail) {
  Harness h;
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("[93;5u~[13;2ux"), (Log{"cb:exit", "feed:" + L("~[13;2ux")}));
  EXPECT_EQ(h.pipe.pending(), "");
  // Ctrl-] left at once, on the input thread's side too: typing again.
  EXPECT_FALSE(h._raw_bypass.load());
  h.publish();
  for (const char* cut : {"~", "~[", "~[92", "~[92;5"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(h.route(cut), Log{});
    EXPECT_EQ(h.route(std::string("~[92;5u").substr(std::string(cut).size()) + "z"),
              (Log{"cb:panel", "pty:z", "notify"}));
  }
  EXPECT_EQ(h.route("~[1;"), Log{});
  EXPECT_EQ(h.route("3B"), Log{"cb:next"});
}

TEST(KeyfunnelPipeline, DcsReplyHeldAcrossReadsAndTypedOutWhenItNeverEnds) {
  Harness h;
  EXPECT_EQ(h.route("ab~P>|xterm"), (Log{"pty:ab", "notify"}));
  EXPECT_EQ(show(h.pipe.dcs_pending()), L("~P>|xterm"));
  EXPECT_EQ(h.route("(1)~\\cd"), (Log{"pty:cd", "notify"}));
  EXPECT_EQ(h.pipe.dcs_pending(), "");

  // Typing while a reply is open joins it without renewing its hold, and
  // reaches the session with it, as typed, when the hold runs out.
  EXPECT_EQ(h.route("~P1+r"), Log{});
  const double opened = h.t;
  h.t += kf::detail::SEQUENCE_HOLD * 0.8;
  EXPECT_EQ(h.route("typed"), Log{});
  EXPECT_EQ(h.pipe.dcs_pending_ts(), opened);
  h.t += kf::detail::SEQUENCE_HOLD * 0.4;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~P1+rtyped")}));
  EXPECT_EQ(h.pipe.dcs_pending(), "");
  EXPECT_EQ(h.route("z"), (Log{"pty:z", "notify"}));
  // ESC P that no reply begins with is typing, written at once.
  EXPECT_EQ(h.route("~Please"), (Log{"pty:" + L("~Please"), "notify"}));
}

TEST(KeyfunnelPipeline, ExpiryLogsTheTailsItTypesOut) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  EXPECT_EQ(h.route("~[<1"), Log{});
  h.t += kf::detail::SEQUENCE_HOLD + 0.01;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~[<1")}));
  EXPECT_EQ(h.route("~P1+r"), Log{});
  h.t += kf::detail::SEQUENCE_HOLD + 0.01;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~P1+r")}));
  EXPECT_EQ(h.pipe.pending(), "");
  EXPECT_EQ(h.pipe.dcs_pending(), "");
  std::vector<std::string> kinds;
  for (const auto& e : testsupport::take_recorded_events("key.")) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"key.write_pty", "key.dcs_pending_typed", "key.write_pty"}));
}

TEST(KeyfunnelPipeline, WriteFailureIsLoggedAndTheChunkStillCompletes) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h.pair.fd = base::make_shared_fd(::open("/dev/full", O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  h.publish();
  EXPECT_EQ(h.route("ab~[<0;1;2M"), (Log{"feed:" + L("~[<0;1;2M"), "notify"}));
  auto evs = testsupport::take_recorded_events("key.write_pty");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "key.write_pty_err");
  EXPECT_EQ(evs[0]["err"], "[Errno 28] No space left on device");
  EXPECT_EQ(evs[0]["bytes"], "<2>");
  EXPECT_EQ(evs[0]["len"], 2);
  // The next chunk goes to the session as usual.
  h.pair.fd = h.session.session_end();
  h.publish();
  EXPECT_EQ(h.route("c"), (Log{"pty:c", "notify"}));
}

// A descriptor's flags are its owner's: the pipeline never changes them
// (another holder of the same file description would see its reads and
// writes change under it), and writes nothing to one that could block it.
TEST(KeyfunnelPipeline, ABlockingDescriptorIsLeftAsItIs) {
  Harness h;
  RawPty other;
  h.pair.fd = base::make_shared_fd(::fcntl(other.master(), F_DUPFD_CLOEXEC, 0));
  h.publish();
  (void)h.route("ab");
  EXPECT_FALSE(::fcntl(other.master(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(RawPty::drain(other.slave()), "");
  EXPECT_EQ(h.pipe.queued_bytes(), 0u);
}

// Bytes a stalled session does not take wait for it up to the outbox's
// bound; past it they are dropped, the host is told once, and a paste's end
// marker still goes through.
TEST(KeyfunnelPipeline, AStalledSessionsBytesWaitWithinABoundThenAreDropped) {
  struct Host : kf::BypassHost {
    bool call_from_thread(std::function<void()> fn) override {
      fn();
      return true;
    }
    bool post_from_thread(std::function<void()> fn) override {
      fn();
      return true;
    }
  } host;
  std::vector<std::pair<std::string, std::size_t>> told;
  host._on_input_dropped = [&](const std::string& pane, std::size_t n) { told.emplace_back(pane, n); };
  RawPty session;
  host.publish_bypass(session.session_end(), "%3");
  kf::InputPipeline pipe(&host, {}, [] { return 1.0; }, [](const std::string&, std::string_view) { return true; });
  const std::string body(kf::InputPipeline::OUTBOX_LIMIT / 4, 'x');
  std::string sent = B("~[200%7e");
  pipe.route_chunk(sent, host._raw_bypass.load(), false, true);
  for (int i = 0; i < 6; ++i) {
    pipe.route_chunk(body, host._raw_bypass.load(), false, true);
    sent += body;
  }
  pipe.route_chunk(B("~[201%7e"), host._raw_bypass.load(), false, true);
  EXPECT_FALSE(pipe.in_paste());
  EXPECT_EQ(pipe.waiting_fds().size(), 1u);
  EXPECT_LE(pipe.queued_bytes(), kf::InputPipeline::OUTBOX_LIMIT + B("~[201%7e").size());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "%3");
  EXPECT_GT(told[0].second, 0u);
  // The session reads again: what waited arrives in order, partial writes
  // finished, the paste closed.
  std::string got;
  while (pipe.queued_bytes() > 0) {
    got += RawPty::drain(session.slave(), 5);
    pipe.flush_outboxes();
  }
  got += RawPty::drain(session.slave());
  EXPECT_TRUE(got.starts_with(sent.substr(0, got.size() - B("~[201%7e").size())));
  EXPECT_TRUE(got.ends_with(B("~[201%7e")));
  EXPECT_GE(got.size() + told[0].second, kf::InputPipeline::OUTBOX_LIMIT);
  EXPECT_TRUE(pipe.waiting_fds().empty());
}

TEST(KeyfunnelPipeline, PairWithoutPaneIdAndFailingCallbacksDoNotStopInput) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h.pair.pane_id.reset();
  h.publish();
  EXPECT_EQ(h.route("a~[13;2ub"), (Log{"pty:ab", "notify"}));  // the report cannot go anywhere
  h.throw_on_call = true;
  EXPECT_NO_THROW(EXPECT_EQ(h.route("x%1cy"), (Log{"pty:x", "pty:y"})));
  EXPECT_NO_THROW(h.route("%1d"));
  auto sends = testsupport::take_recorded_events("key.");
  std::vector<std::string> kinds;
  for (const auto& e : sends) {
    if (e["kind"] == "key.send_keys_hex") {
      EXPECT_TRUE(e["pane_id"].is_null());
      EXPECT_EQ(e["ok"], false);
      EXPECT_EQ(e["seq"], "b'\\x1b[13;2u'");
    }
    if (e["kind"] == "key.callback_error") kinds.push_back(e["callback"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"_on_toggle_panel", "_on_exit_interactive"}));
}

TEST(KeyfunnelPipeline, EventsShowKeysButNeverTypedText) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h._raw_alt_enter_map = true;
  h.route("secret");
  h.route("a~[13;2u~[<0;1;2M~[48;1;2t");
  h.route("~[99;5u~%0dpw%1c~[200%7ehunter2%0d~[201%7e");
  auto evs = testsupport::take_recorded_events("");
  std::vector<std::string> kinds;
  for (const auto& e : evs) {
    const std::string k = e["kind"];
    if (k.starts_with("key.") || k == "input.mouse") kinds.push_back(k);
  }
  const std::vector<std::string> want = {
      "key.write_pty", "key.write_pty", "key.send_keys_hex", "input.mouse", "key.in_band_resize_intercepted",
      "key.ctrl_csi_u_decode", "key.alt_enter_map", "key.write_pty", "key.send_keys_hex", "key.write_pty",
      "key.hotkey", "key.write_pty"};
  EXPECT_EQ(kinds, want);
  std::vector<std::string> written;
  for (const auto& e : evs) {
    if (e["kind"] == "key.write_pty") written.push_back(std::string(e["bytes"]) + " " + e["len"].dump());
    if (e["kind"] == "key.send_keys_hex" && e["seq"] == "b'\\x1b[13;2u'") {
      EXPECT_EQ(e["pane_id"], "%7");
      EXPECT_EQ(e["ok"], true);
    }
    if (e["kind"] == "input.mouse") {
      EXPECT_EQ(e["fmt"], "sgr");
      EXPECT_EQ(e["action"], "press");
      EXPECT_EQ(e["button"], "left");
      EXPECT_EQ(e["x"], 1);
    }
    if (e["kind"] == "key.ctrl_csi_u_decode") { EXPECT_EQ(e["after"], "b'\\x03'"); }
    if (e["kind"] == "key.in_band_resize_intercepted") { EXPECT_EQ(e["count"], 1); }
    if (e["kind"] == "key.hotkey") { EXPECT_EQ(e["callback"], "_on_toggle_panel"); }
  }
  EXPECT_EQ(written, (std::vector<std::string>{"<6> 6", "<1> 1", "\\x03 1", "<2> 2",
                                               "\\x1b[200~<7>\\r\\x1b[201~ 20"}));
  // Nowhere in the log: not in the reads, not in the writes.
  std::string log;
  for (const auto& e : evs) log += e.dump();
  for (const char* text : {"secret", "hunter2", "ecre", "unte"}) EXPECT_EQ(log.find(text), std::string::npos) << text;
}

TEST(KeyfunnelDecoder, HoldsAnIncompleteCharacterAcrossReads) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h.log.clear();
  EXPECT_FALSE(h.pipe.normal_chunk("\xc3", false));
  EXPECT_TRUE(h.pipe.normal_chunk("\xa9!", false));
  // Invalid bytes are replaced on their own; a held start stays held.
  EXPECT_FALSE(h.pipe.normal_chunk("\xe2\x82", false));
  EXPECT_TRUE(h.pipe.normal_chunk("\xff" "a", false));
  EXPECT_TRUE(h.pipe.normal_chunk("\xac", false));
  EXPECT_EQ(h.log, (Log{"feed:" + show("\xc3\xa9!"), "feed:" + show("\xef\xbf\xbd" "a"), "feed:" + show("\xe2\x82\xac")}));
  auto evs = testsupport::take_recorded_events("key.normal_decode_replace");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["bytes"], "<2>");
}

TEST(KeyfunnelDecoder, StrictAndReplacingDecodes) {
  struct Case {
    const char* in;
    bool ok_nonfinal;
    const char* held;
    const char* replaced;
  } cases[] = {
      {"abc", true, "", "abc"},
      {"\xc3\xa9", true, "", "\xc3\xa9"},
      {"\xf0\x9f\x98", true, "\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xe0\x80", false, "", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", false, "", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", false, "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xe2\x82" "b", false, "", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    kf::Utf8Decoder d;
    std::string out;
    EXPECT_EQ(d.decode(c.in, false, out), c.ok_nonfinal);
    EXPECT_EQ(show(d.held()), show(c.held));
    EXPECT_EQ(show(kf::Utf8Decoder::decode_replace(c.in)), show(c.replaced));
    kf::Utf8Decoder f;
    out.clear();
    EXPECT_EQ(f.decode(c.in, true, out), c.ok_nonfinal && std::string(c.held).empty());
  }
}

// --- the route over key streams: a host with three sessions (s0-s2) --------------

using keyfunnel_replay::replay;
using keyfunnel_replay::Timeline;

std::string shown(const Timeline& t) {
  std::string out;
  for (const auto& [what, bytes] : t) out += "  " + what + " " + show(bytes) + "\n";
  return out;
}

// One read of the whole stream (notation of keyfunnel_notation.hpp).
Timeline one_read(std::string_view stream) { return replay(B(stream), {}, false).timeline; }

TEST(KeyfunnelRoute, KeysBehindASessionSwitchGoToTheSessionSwitchedTo) {
  struct Case {
    const char* stream;
    Timeline want;
  } cases[] = {
      {"~[1;3Bxyz", {{"cb", "next"}, {"s1", "xyz"}}},
      {"ab~[1;3Bxyz", {{"s0", "ab"}, {"cb", "next"}, {"s1", "xyz"}}},
      {"~[1;3B~[1;3Bw", {{"cb", "next"}, {"cb", "next"}, {"s2", "w"}}},
      {"~[1;3B~[1;3B~[1;3Bw", {{"cb", "next"}, {"cb", "next"}, {"cb", "next"}, {"s2", "w"}}},
      {"~[1;3B~[1;3B~[1;3Aw", {{"cb", "next"}, {"cb", "next"}, {"cb", "prev"}, {"s1", "w"}}},
      // A kitty key and a Ctrl+letter behind a switch, a copy key between.
      {"x~[1;3B~[13;2u~[99;5u",
       {{"s0", "x"}, {"cb", "next"}, {"send1", B("~[13;2u")}, {"s1", "\x03"}}},
      {"~[1;3B~[99;6uy", {{"cb", "next"}, {"s1", "y"}, {"fed", B("~[99;6u")}}},
      // Leaving: what follows is the interface's.
      {"~[1;3Bab%1dcd", {{"cb", "next"}, {"s1", "ab"}, {"cb", "exit"}, {"fed", "cd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(shown(one_read(c.stream)), shown(c.want));
  }
}

TEST(KeyfunnelRoute, APasteReachesTheSessionWholeAndRunsNoHotkey) {
  const std::string paste = "~[200%7eabc%10def%1dghi%1c~[1;3Br~[99;6ux~[201%7e";
  EXPECT_EQ(shown(one_read(paste + "k")), shown({{"s0", B(paste) + "k"}}));
  // Cut anywhere over several reads: the same.
  for (std::size_t cut = 1; cut < B(paste).size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(shown(replay(B(paste) + "k", {cut, cut + 3}, false).timeline), shown({{"s0", B(paste) + "k"}}));
  }
  // Hotkeys after its end act again.
  EXPECT_EQ(shown(one_read(paste + "%1c")), shown({{"s0", B(paste)}, {"cb", "panel"}}));
}

TEST(KeyfunnelRoute, APasteThatNeverEndsIsClosedTowardsItsSession) {
  Harness h;
  EXPECT_EQ(h.route("~[200%7eab%1d"), (Log{"pty:" + L("~[200%7eab%1d"), "notify"}));
  EXPECT_TRUE(h.pipe.in_paste());
  h.t += 0.9;
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.route("c~[20"), (Log{"pty:c", "notify"}));  // the end marker may be on its way
  h.t += 0.9;
  EXPECT_EQ(h.expire(), Log{});
  h.t += 0.2;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~[20~[201%7e")}));
  EXPECT_FALSE(h.pipe.in_paste());
  EXPECT_EQ(h.route("%1c"), Log{"cb:panel"});
}

TEST(KeyfunnelRoute, APasteWhoseSessionWentAwayIsClosedThereAndGoesNowhere) {
  Harness h;
  EXPECT_EQ(h.route("~[200%7eab"), (Log{"pty:" + L("~[200%7eab"), "notify"}));
  h.clear_bypass();  // the session ended meanwhile
  h.log.clear();
  h.pipe.route_chunk(B("x%1dq~[201%7ej"), nullptr, false, true);
  h.snap();
  EXPECT_EQ(h.log, (Log{"pty:" + L("~[201%7e"), "feed:j"}));
  EXPECT_FALSE(h.pipe.in_paste());
}

// Keys whose bytes a slow link delivers apart keep their meaning: held
// while the rest may still come, a paste's start marker opens the paste
// however long it was cut for, and nothing inside a paste is a hotkey.
TEST(KeyfunnelRoute, KeysCutWithPausesKeepTheirMeaning) {
  const std::string paste = "~[200%7eab%1d d%1c~[1;3Bx~[201%7e";
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::size_t> cuts;
    std::vector<double> pauses;
    Timeline want;
  } cases[] = {
      {"Alt+Down cut after its ESC", B("~[1;3Bxyz"), {1}, {0.1}, {{"cb", "next"}, {"s1", "xyz"}}},
      {"Alt+Down cut after ESC [1", B("~[1;3Bxyz"), {3}, {0.4}, {{"cb", "next"}, {"s1", "xyz"}}},
      {"Ctrl-] in kitty form cut", B("a~[93;5ub"), {2}, {0.2}, {{"s0", "a"}, {"cb", "exit"}, {"fed", "b"}}},
      {"a lone Esc goes out once its hold ends", B("~x"), {1}, {0.3}, {{"send0", B("~")}, {"s0", "x"}}},
      {"a lone Esc and a key in a later read", B("~x"), {1}, {0.12}, {{"send0", B("~")}, {"s0", "x"}}},
      {"paste start cut after ESC", B(paste + "k"), {1}, {0.1}, {{"s0", B(paste) + "k"}}},
      // Past the hold the Esc key went; the paste still opens, its marker whole.
      {"paste start cut after ESC, a long pause", B(paste + "k"), {1}, {5.0},
       {{"send0", B("~")}, {"s0", B(paste) + "k"}}},
      {"paste start cut twice, long pauses", B(paste + "k"), {1, 4}, {3.0, 3.0},
       {{"send0", B("~")}, {"s0", B(paste) + "k"}}},
      {"paste start cut before its ~", B(paste + "k"), {5}, {0.7}, {{"s0", B(paste) + "k"}}},
      {"paste start cut at every byte", B(paste + "k"), {1, 2, 3, 4, 5}, {0.6, 0.6, 0.6, 0.6, 0.6},
       {{"send0", B("~")}, {"s0", B(paste) + "k"}}},
      {"paste body and end marker cut", B(paste + "k"), {9, 21}, {0.9, 0.9}, {{"s0", B(paste) + "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(replay(c.stream, c.cuts, false, c.pauses).timeline), shown(c.want));
  }
  // The same paste start as plain keys typed apart: a start marker's pieces
  // that never complete it are the session's bytes, and hotkeys act.
  EXPECT_EQ(shown(replay(B("~[2%1c"), {1, 3}, false, {2.0, 2.0}).timeline),
            shown({{"send0", B("~")}, {"s0", B("~[2")}, {"cb", "panel"}}));
}

// Esc, then keys typed a little later, each in a read of its own: the Esc
// is a key of its own and nothing typed after it is lost, whatever the
// next key is. Only what continues a key ("[A", "OP") joins a held ESC.
TEST(KeyfunnelRoute, EscThenKeysTypedLaterAreKeysOfTheirOwn) {
  std::vector<std::size_t> each;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < 12; ++i) {
    each.push_back(i);
    gaps.push_back(0.08);
  }
  EXPECT_EQ(shown(replay(B("~Please fix"), each, false, gaps).timeline),
            shown({{"send0", B("~")}, {"s0", "Please fix"}}));
  for (const char c : std::string("XO_^][P")) {
    for (const double gap : {0.03, 0.12, 0.24}) {
      SCOPED_TRACE(std::string(1, c) + " after " + std::to_string(gap));
      const std::string stream = B("~") + c + "y";
      EXPECT_EQ(shown(replay(stream, {1, 2}, false, {gap, gap}).timeline),
                shown({{"send0", B("~")}, {"s0", stream.substr(1)}}));
    }
  }
  // The rest of a key a slow link cut after its ESC still joins it.
  EXPECT_EQ(shown(replay(B("~OPz"), {1}, false, {0.1}).timeline), shown({{"s0", B("~OPz")}}));
}

// A reply the outer terminal sends comes whole within milliseconds: an
// "ESC P" that does not go on as one is typed at once, and one that never
// ends reaches the session as typed once its hold (from its start, not
// renewed by what follows) runs out.
TEST(KeyfunnelRoute, AnOpenReplyThatNeverEndsIsTypedOut) {
  EXPECT_EQ(shown(replay(B("~Please"), {}, false).timeline), shown({{"s0", B("~Please")}}));
  EXPECT_EQ(shown(replay(B("~P>|xterm(390)~\\ok"), {5}, false, {0.1}).timeline), shown({{"s0", "ok"}}));
  std::vector<std::size_t> cuts;
  std::vector<double> gaps;
  for (std::size_t i = 5; i < 16; ++i) {
    cuts.push_back(i);
    gaps.push_back(0.08);
  }
  EXPECT_EQ(shown(replay(B("~P>|typed on and on"), cuts, false, gaps).timeline),
            shown({{"s0", B("~P>|typed on and on")}}));
}

// The property: whatever reads the terminal's bytes arrive in, each session
// receives the same bytes, the same hotkeys run and the interface is fed
// the same, as when every key comes in a read of its own.
TEST(KeyfunnelRoute, EveryCuttingOfAKeyStreamActsAsOneKeyPerRead) {
  std::mt19937_64 rng(20261215);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  for (int round = 0; round < 1500; ++round) {
    const bool alt_enter_map = round % 2 == 1;
    const auto [stream, key_ends] = keyfunnel_replay::key_stream(pick, 1 + pick(30));
    const auto want = replay(stream, key_ends, alt_enter_map);
    const auto& t = want.tally;
    ASSERT_EQ(stream.size() + t.rewritten_out,
              t.written + t.fed + t.sent + t.hotkeys + t.dropped + t.rewritten_in + want.held);
    std::vector<std::vector<std::size_t>> cuttings = {{}, {}};
    for (std::size_t i = 1; i < stream.size(); ++i) cuttings[1].push_back(i);
    for (int k = 0; k < 4; ++k) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < stream.size();) cuts.push_back(at += 1 + pick(k == 0 ? 3 : 12));
      cuttings.push_back(std::move(cuts));
    }
    // Esc keys as the route reads them (KeysCutWithPausesKeepTheirMeaning).
    for (auto& cuts : cuttings) keyfunnel_replay::cut_at_esc_keys(stream, key_ends, cuts);
    for (const auto& cuts : cuttings) {
      const auto got = replay(stream, cuts, alt_enter_map);
      ASSERT_EQ(shown(got.timeline), shown(want.timeline)) << "stream " << show(stream) << " in " << cuts.size() + 1
                                                         << " reads";
    }
    // Reads cut inside pastes (their markers too) with pauses longer than
    // any hold, shorter than a paste's silence: the same again.
    const auto spans = keyfunnel_replay::paste_spans(stream);
    std::vector<double> pauses(cuttings[1].size());
    for (std::size_t i = 0; i < cuttings[1].size(); ++i)
      for (const auto& [from, to] : spans)
        // (Not right after the start marker's ESC: past its hold that went
        // as the Esc key, KeysCutWithPausesKeepTheirMeaning.)
        if (cuttings[1][i] > from + 1 && cuttings[1][i] < to) pauses[i] = 0.6;
    const auto paused = replay(stream, cuttings[1], alt_enter_map, pauses);
    ASSERT_EQ(shown(paused.timeline), shown(want.timeline)) << "stream " << show(stream) << " cut with pauses";
  }
}

}  // namespace
