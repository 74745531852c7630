// The Interactive Mode byte pipeline, chunk by chunk, writing into a real PTY
// that stands in for the session. Each case records one timeline: bytes that
// reached the session ("pty:"), host callbacks ("cb:"), keystroke
// notifications, parser feeds ("feed:") and tmux key sends ("send:").
#include <fcntl.h>

#include <gtest/gtest.h>

#include "quorvel/tui/keyfunnel_pipeline.hpp"
#include "support/keyfunnel_notation.hpp"
#include "support/keyfunnel_pty.hpp"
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
  kf::BypassPair pair{base::make_shared_fd(::dup(session.master())), "%7"};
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
    publish_bypass(pair.fd, *pair.pane_id);
  }

  bool call_from_thread(std::function<void()> fn) override {
    snap();
    if (throw_on_call) throw std::runtime_error("app is stopping");
    fn();
    return true;
  }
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
    pipe.route_chunk(B(chunk), pair, false, true);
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
      {"%10%1c", {"pty:" + L("%10"), "cb:panel"}},
      {"%1c%1c", {"cb:panel", "pty:" + L("%1c"), "notify"}},
      {"x%1dy%1c", {"pty:x", "cb:exit", "feed:" + L("y%1c")}},
      {"%1dab", {"cb:exit", "feed:ab"}},
      {"~[92;5u~[92;5u", {"cb:panel", "send:%7:" + L("~[92;5u")}},
      {"x~[99;6uy", {"pty:x", "feed:" + L("~[99;6u"), "pty:y", "notify"}},
      {"a~[1;3Ab", {"pty:a", "cb:prev", "pty:b", "notify"}},
      {"~[1;3B", {"cb:next"}},
      {"ab~[13;2ucd", {"send:%7:" + L("~[13;2u"), "pty:abcd", "notify"}},
      {"~[13;2u", {"send:%7:" + L("~[13;2u")}},
      {"~[99;5u", {"pty:" + L("%03"), "notify"}},
      {"%03", {"pty:" + L("%03"), "notify"}},
      {"~%0d", {"pty:" + L("~%0d"), "notify"}},
      {"~[I", {}},
      {"~[<0;1;2M~[<0;1;2m", {"feed:" + L("~[<0;1;2M~[<0;1;2m")}},
      {"a~[48;50;120;800;1200tb", {"feed:" + L("~[48;50;120;800;1200t"), "pty:ab", "notify"}},
      {"~[8;24;80tx", {"pty:x", "notify"}},
      {"~[?62;22cx~[97;9u~[2;5R", {"pty:x", "notify"}},
      // Bytes ahead of a found key go out unfiltered, replies included.
      {"~[?62;22cx~[99;9u", {"pty:" + L("~[?62;22cx"), "feed:" + L("~[99;9u")}},
      {"x~[<0;3;4My", {"pty:xy", "notify", "feed:" + L("~[<0;3;4M")}},
      {"~[1;3A~[1;3B", {"cb:prev", "pty:" + L("~[1;3B"), "notify"}},
      // A Ctrl-] report closed up by taking out the mouse report inside it:
      // leaving drops the mouse report, nothing is fed back.
      {"~[93~[M;5u;5u", {"cb:exit"}},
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
  EXPECT_EQ(h.route("a~%0d"), (Log{"send:%7:" + L("~[13;2u"), "pty:a", "notify"}));
  h._raw_alt_enter_map = false;
  EXPECT_EQ(h.route("~%0d"), (Log{"pty:" + L("~%0d"), "notify"}));
}

TEST(KeyfunnelPipeline, MouseTailCompletedInTimeOrWrittenWhenStale) {
  Harness h;
  EXPECT_EQ(h.route("~[<0;12"), Log{});
  EXPECT_EQ(show(h.pipe.pending()), L("~[<0;12"));
  EXPECT_EQ(h.pipe.pending_ts(), 1000.0);
  h.t += 0.05;  // exactly the limit: not stale yet
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.route(";5M"), (Log{"feed:" + L("~[<0;12;5M")}));
  EXPECT_EQ(h.pipe.pending(), "");

  EXPECT_EQ(h.route("~[<0;12"), Log{});
  h.t += 0.051;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~[<0;12")}));  // no notification
  EXPECT_EQ(h.pipe.pending(), "");
  EXPECT_EQ(h.route(";5M"), (Log{"pty:;5M", "notify"}));
}

TEST(KeyfunnelPipeline, LoneEscapeHeldThenJoinedWrittenOrDropped) {
  Harness h;
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("x"), (Log{"pty:" + L("~x"), "notify"}));

  EXPECT_EQ(h.route("~"), Log{});
  h.t += 1.0;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~")}));

  EXPECT_EQ(h.route("~"), Log{});
  h.clear_bypass();  // the host left Interactive Mode meanwhile
  h.t += 1.0;
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.pipe.pending(), "");
}

TEST(KeyfunnelPipeline, HotkeysLeaveTheHeldMouseTailAloneExceptCtrlBracket) {
  Harness h;
  EXPECT_EQ(h.route("~[<3"), Log{});
  EXPECT_EQ(h.route("%1c"), Log{"cb:panel"});
  EXPECT_EQ(show(h.pipe.pending()), L("~[<3"));
  EXPECT_EQ(h.route("%1d"), Log{"cb:exit"});
  EXPECT_EQ(h.pipe.pending(), "");
}

TEST(KeyfunnelPipeline, CtrlBracketReportCompletedByTheHeldTail) {
  Harness h;
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("[93;5u~[13;2ux"), (Log{"send:%7:" + L("~[13;2u"), "pty:x", "cb:exit"}));
  EXPECT_EQ(h.pipe.pending(), "");
  // Other hotkeys cut the same way reach the pane as key reports.
  EXPECT_EQ(h.route("~"), Log{});
  EXPECT_EQ(h.route("[92;5u"), (Log{"send:%7:" + L("~[92;5u")}));
}

TEST(KeyfunnelPipeline, DcsReplyHeldAcrossReadsAndDroppedWhenStale) {
  Harness h;
  EXPECT_EQ(h.route("ab~P>|xterm"), (Log{"pty:ab", "notify"}));
  EXPECT_EQ(show(h.pipe.dcs_pending()), L("~P>|xterm"));
  EXPECT_EQ(h.route("(1)~\\cd"), (Log{"pty:cd", "notify"}));
  EXPECT_EQ(h.pipe.dcs_pending(), "");

  // Typing while a reply is open joins it, and goes with it at expiry.
  EXPECT_EQ(h.route("~P1+r"), Log{});
  h.t += 0.04;
  EXPECT_EQ(h.route("typed"), Log{});
  EXPECT_EQ(h.pipe.dcs_pending_ts(), h.t);
  h.t += 0.04;
  EXPECT_EQ(h.expire(), Log{});  // renewed 0.04 s ago
  h.t += 0.02;
  EXPECT_EQ(h.expire(), Log{});
  EXPECT_EQ(h.pipe.dcs_pending(), "");
  EXPECT_EQ(h.route("z"), (Log{"pty:z", "notify"}));
}

TEST(KeyfunnelPipeline, ExpiryLogsOnlyTheDroppedDcsTail) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  EXPECT_EQ(h.route("~[<1"), Log{});
  EXPECT_EQ(h.route("~P1+r"), Log{});
  h.t += 0.06;
  EXPECT_EQ(h.expire(), (Log{"pty:" + L("~[<1")}));
  EXPECT_EQ(h.pipe.pending(), "");
  EXPECT_EQ(h.pipe.dcs_pending(), "");
  std::vector<std::string> kinds;
  for (const auto& e : testsupport::take_recorded_events("key.")) {
    if (e["kind"] == "key.after_strip" || e["kind"] == "key.mouse_split") continue;
    kinds.push_back(e["kind"]);
    EXPECT_EQ(e["bytes"], "b'\\x1bP1+r'");
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"key.dcs_pending_drop"});
}

TEST(KeyfunnelPipeline, WriteFailureIsLoggedAndTheChunkStillCompletes) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h.pair.fd = base::make_shared_fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(h.route("ab~[<0;1;2M"), (Log{"notify", "feed:" + L("~[<0;1;2M")}));
  auto evs = testsupport::take_recorded_events("key.write_pty");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "key.write_pty_err");
  EXPECT_EQ(evs[0]["err"], "[Errno 28] No space left on device");
  EXPECT_EQ(evs[0]["bytes"], "b'ab'");
  // The next chunk goes to the session as usual.
  h.pair.fd = base::make_shared_fd(::dup(h.session.master()));
  EXPECT_EQ(h.route("c"), (Log{"pty:c", "notify"}));
}

TEST(KeyfunnelPipeline, PairWithoutPaneIdAndFailingCallbacksDoNotStopInput) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h.pair.pane_id.reset();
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

TEST(KeyfunnelPipeline, EventsOfOneKeystroke) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  Harness h;
  h._raw_alt_enter_map = true;
  h.route("x");
  h.route("a~[13;2u~[<0;1;2M~[48;1;2t");
  h.route("~[99;5u");
  auto evs = testsupport::take_recorded_events("");
  std::vector<std::string> kinds;
  for (const auto& e : evs) {
    const std::string k = e["kind"];
    if (k.starts_with("key.") || k == "input.mouse") kinds.push_back(k);
  }
  const std::vector<std::string> want = {
      "key.after_strip", "key.mouse_split", "key.alt_enter_map", "key.csi_u_split", "key.write_pty",
      "key.in_band_resize_intercepted", "key.after_strip", "key.mouse_split", "input.mouse",
      "key.alt_enter_map", "key.csi_u_split", "key.send_keys_hex", "key.write_pty",
      "key.after_strip", "key.mouse_split", "key.alt_enter_map", "key.ctrl_csi_u_decode", "key.csi_u_split",
      "key.write_pty"};
  EXPECT_EQ(kinds, want);
  for (const auto& e : evs) {
    if (e["kind"] == "key.alt_enter_map" && e["before"] == "b'x'") { EXPECT_EQ(e["replaced"], 0); }
    if (e["kind"] == "key.send_keys_hex") {
      EXPECT_EQ(e["pane_id"], "%7");
      EXPECT_EQ(e["seq"], "b'\\x1b[13;2u'");
      EXPECT_EQ(e["ok"], true);
    }
    if (e["kind"] == "input.mouse") {
      EXPECT_EQ(e["fmt"], "sgr");
      EXPECT_EQ(e["action"], "press");
      EXPECT_EQ(e["button"], "left");
      EXPECT_EQ(e["x"], 1);
    }
    if (e["kind"] == "key.csi_u_split" && e["pty"] == "b'a'") {
      EXPECT_EQ(e["csi_u"], nlohmann::json::array({"b'\\x1b[13;2u'"}));
    }
    if (e["kind"] == "key.ctrl_csi_u_decode") { EXPECT_EQ(e["after"], "b'\\x03'"); }
    if (e["kind"] == "key.in_band_resize_intercepted") { EXPECT_EQ(e["count"], 1); }
  }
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
  EXPECT_EQ(evs[0]["bytes"], "b'\\xffa'");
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

}  // namespace
