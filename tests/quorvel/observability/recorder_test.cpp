/*
 * Runs the event recorder end to end against real files, FIFOs and /dev/full. An EventRecorder
 * owns a writer thread that drains a bounded queue into events.jsonl. emit draws a sequence number
 * and enqueues. close writes its begin line directly, ends the writer with a marker, waits a
 * limited time, and writes the join-done line. The process-wide functions read QUORVEL_DEBUG and
 * QUORVEL_DEBUG_DIR to choose between an enabled recorder in a fresh run directory and a disabled
 * one. The run directory comes with a manifest, a latest link and pruning of old runs.
 */
#include "quorvel/observability/recorder.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace rec = quorvel::observability::recorder;
using json = nlohmann::ordered_json;
using rec::Bytes;
using rec::EventRecorder;
using rec::Fields;
using rec::Value;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// A file that cannot be opened yields an empty vector, so polling for lines before the log exists
// is fine.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Parses into ordered_json so keys() later sees fields in their written order; a line that is not
// JSON throws.
std::vector<json> read_events(const fs::path& p) {
  std::vector<json> out;
  for (const auto& line : read_lines(p)) out.push_back(json::parse(line));
  return out;
}

// Top-level keys in insertion order; only meaningful because the json alias is ordered_json.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Polls every 5 ms and checks once more after the deadline, so a condition that became true during
// the last sleep still counts. Returns false only on timeout.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// lstat describes a symlink itself, not its target. A failed call fails the test and yields 0 from
// the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts this process's descriptors whose /proc/self/fd link equals p exactly, so p must be in the
// same form the kernel reports. A descriptor that closes mid-scan gives an error and an empty
// path, and is not counted.
int open_fds_to(const fs::path& p) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == p) ++n;
  }
  return n;
}

// Keeps only entries _is_run_name accepts and sorts them lexically, so the front is the lowest
// name.
std::vector<std::string> run_names(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root))
    if (rec::_is_run_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every test leaves the process-wide recorder stopped.
class RecorderTest : public ::testing::Test {
 protected:
  // shutdown_recorder clears the shared recorder, so the next test's get_recorder reads the
  // environment anew.
  void TearDown() override { rec::shutdown_recorder(); }
  // Each test gets its own fresh temporary directory.
  TempDir tmp_{"quorvel-recorder"};
};

// --- EventRecorder on its own ------------------------------------------------------

TEST_F(RecorderTest, RecordLayoutOverridesAndOrder) {
  // Built on an existing directory, the recorder opens events.jsonl there at once, and run_dir
  // returns that directory.
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  EXPECT_TRUE(r->enabled());
  EXPECT_EQ(r->run_dir(), tmp_.path());
  r->emit("plain");
  // A field named like a standard one, here seq, replaces that value in place. The third argument
  // sets session.
  r->emit("with_seq", {{"seq", "raw"}, {"a", 1}}, "alpha");
  r->emit("after");
  // A repeated key keeps its first position and its last value: z stays ahead of a and ends as 2.
  // A given ts_wall overrides the timestamp.
  r->emit("wall", {{"z", 1}, {"ts_wall", "then"}, {"a", Bytes{"\x1b[A"}}, {"z", 2}});
  r->emit("reason", {{"why", rec::TransitionReason::PROCESS_EXITED}});
  r->close();

  auto lines = read_lines(tmp_ / "events.jsonl");
  // The close's two lines carry kinds starting with "shutdown.recorder_" and are filtered out by
  // that prefix.
  ASSERT_EQ(lines.size(), 7u);  // close-begin, five records, join-done in some order
  std::vector<std::string> records;
  for (const auto& l : lines)
    if (l.find("shutdown.recorder_") == std::string::npos) records.push_back(l);
  ASSERT_EQ(records.size(), 5u);

  // Standard fields come in a fixed order: ts_mono with up to four decimals, ts_wall in UTC with
  // milliseconds, kind, null session, and seq counting from 1.
  static const std::regex first(
      R"(^\{"ts_mono": \d+\.\d{1,4}, "ts_wall": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00", )"
      R"("kind": "plain", "session": null, "seq": 1\}$)");
  EXPECT_TRUE(std::regex_match(records[0], first)) << records[0];

  auto e = json::parse(records[1]);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"ts_mono", "ts_wall", "kind", "session", "seq", "a"}));
  EXPECT_EQ(e["seq"], "raw");
  EXPECT_EQ(e["session"], "alpha");
  EXPECT_EQ(json::parse(records[2])["seq"], 3);  // the replaced number was still drawn

  e = json::parse(records[3]);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"ts_mono", "ts_wall", "kind", "session", "seq", "z", "a"}));
  EXPECT_EQ(e["ts_wall"], "then");
  EXPECT_EQ(e["z"], 2);
  // Bytes inside a record keep the json_dumps form.
  EXPECT_NE(records[3].find(R"("a": "b'\\x1b[A'")"), std::string::npos) << records[3];
  // A TransitionReason value is written as its text.
  EXPECT_EQ(json::parse(records[4])["why"], "process_exited");

  // The log file is created readable and writable by the owner only.
  EXPECT_EQ(mode_of(tmp_ / "events.jsonl"), 0600u);
}

TEST_F(RecorderTest, CloseWritesDirectLinesOnceAndStopsRecording) {
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  r->emit("one");
  r->close();
  auto lines = read_lines(tmp_ / "events.jsonl");
  // One record plus the close's two direct lines.
  ASSERT_EQ(lines.size(), 3u);
  std::vector<json> evs;
  for (const auto& l : lines) evs.push_back(json::parse(l));
  json begin, done;
  for (const auto& ev : evs) {
    if (ev["kind"] == "shutdown.recorder_close_begin") begin = ev;
    if (ev["kind"] == "shutdown.recorder_join_done") done = ev;
  }
  // The direct lines have no ts_wall, session or seq. Begin reports the queue size and whether the
  // writer still ran; join-done reports elapsed ms and the writer's state after the wait.
  EXPECT_EQ(keys(begin), (std::vector<std::string>{"ts_mono", "kind", "queue_size", "writer_alive"}));
  EXPECT_EQ(begin["writer_alive"], true);
  EXPECT_EQ(keys(done), (std::vector<std::string>{"ts_mono", "kind", "ms", "writer_alive"}));
  EXPECT_EQ(done["writer_alive"], false);
  // The join ended with the writer (writer_alive above); how long that took
  // depends on the machine's load, so only its form is checked.
  EXPECT_GE(done["ms"].get<double>(), 0.0);
  EXPECT_EQ(json::parse(lines.back())["kind"], "shutdown.recorder_join_done");
  EXPECT_FALSE(r->writer_alive());
  // The close released the file descriptor.
  EXPECT_EQ(open_fds_to(tmp_ / "events.jsonl"), 0);

  // Closed: nothing more is written, no number drawn, enabled stays true.
  r->emit("late");
  r->close();
  EXPECT_TRUE(r->enabled());
  EXPECT_EQ(read_lines(tmp_ / "events.jsonl").size(), 3u);
  // Only "one" drew a number, so the next is still 2.
  EXPECT_EQ(r->_next_seq(), 2);
  // A closed but enabled recorder writes nothing and answers {0, data length}. A disabled one
  // answers {0, 0}.
  EXPECT_EQ(r->write_frame_bytes("s", "12345"), (std::pair<std::int64_t, std::int64_t>{0, 5}));
  EXPECT_EQ(r->write_key_bytes("s", "12"), (std::pair<std::int64_t, std::int64_t>{0, 2}));
}

TEST_F(RecorderTest, CloseDrainsWhatAnEndedWriterLeft) {
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  // The first marker stops the writer while the queue is empty, so everything queued afterwards
  // stays there.
  ASSERT_TRUE(r->_put_end_marker());
  ASSERT_TRUE(wait_until([&] { return !r->writer_alive(); }));
  r->emit("a");
  ASSERT_TRUE(r->_put_end_marker());
  r->emit("b");
  r->close();
  auto evs = read_events(tmp_ / "events.jsonl");
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0]["kind"], "shutdown.recorder_close_begin");
  EXPECT_EQ(evs[0]["writer_alive"], false);
  // The queue holds "a", the second marker and "b" when the close begins.
  EXPECT_EQ(evs[0]["queue_size"], 3);
  // With the writer already gone, the close writes both of its lines first and then drains the
  // queue itself. The records follow join-done, and the stray marker writes nothing.
  EXPECT_EQ(evs[1]["kind"], "shutdown.recorder_join_done");
  EXPECT_EQ(evs[1]["writer_alive"], false);
  EXPECT_EQ(evs[2]["kind"], "a");
  EXPECT_EQ(evs[3]["kind"], "b");
}

TEST_F(RecorderTest, BadPayloadsNeverStopTheWriter) {
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  // Invalid UTF-8 in a value and in a key is replaced, not rejected: two bad bytes give two
  // replacement characters, and the cut-off key byte gives one.
  r->emit("bad_utf8", {{"t", std::string("ok\xff\xfe")}, {std::string("k\xc3"), 1}});
  // The bytes map key sends this record down the serialize-error fallback. The writer goes on, and
  // "fine" still arrives.
  r->emit("bad_key", {{"m", rec::Map{{{Bytes{"k"}, 1}}}}});
  r->emit("fine", {{"t", "\u00e9"}});
  r->close();
  auto lines = read_lines(tmp_ / "events.jsonl");
  std::vector<std::string> records;
  for (const auto& l : lines)
    if (l.find("shutdown.recorder_") == std::string::npos) records.push_back(l);
  ASSERT_EQ(records.size(), 3u);
  auto a = json::parse(records[0]);  // valid UTF-8 with replacement characters
  EXPECT_EQ(a["t"], "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(a["k\xef\xbf\xbd"], 1);
  auto b = json::parse(records[1]);
  // The fallback line has no ts_mono or seq. kind is replaced, and the record's own kind survives
  // only inside raw.
  EXPECT_EQ(keys(b), (std::vector<std::string>{"kind", "ts_wall", "raw"}));
  EXPECT_EQ(b["kind"], "recorder_serialize_error");
  EXPECT_NE(b["raw"].get<std::string>().find("'kind': 'bad_key'"), std::string::npos);
  EXPECT_TRUE(records[2].ends_with(", \"t\": \"\u00e9\"}")) << records[2];
}

TEST_F(RecorderTest, ConcurrentEmittersKeepTheirOrder) {
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  constexpr int kThreads = 8, kPer = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) r->emit("e", {{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
  r->close();
  // Within each thread, i must arrive in emit order and seq must strictly rise. Across threads,
  // 4000 distinct numbers of at least 1 with a maximum of 4000 mean exactly 1 to 4000 without a
  // gap.
  std::vector<int> next(kThreads, 0), last_seq(kThreads, 0);
  std::set<int> seqs;
  for (const auto& ev : read_events(tmp_ / "events.jsonl")) {
    if (ev["kind"] != "e") continue;
    int t = ev["t"], i = ev["i"], seq = ev["seq"];
    EXPECT_EQ(i, next[t]++);
    EXPECT_GT(seq, last_seq[t]);
    last_seq[t] = seq;
    seqs.insert(seq);
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kPer));
  EXPECT_EQ(*seqs.rbegin(), kThreads * kPer);
}

// The writer blocks on a FIFO nobody reads: the queue fills, the 10001st
// waiting record is dropped, the close neither hangs nor finds room for its
// end marker, and the writer finishes and stops by itself once unblocked.
TEST_F(RecorderTest, FullQueueDropsAndStuckWriterDoesNotHoldUpClose) {
  fs::path fifo = tmp_ / "events.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end without blocking comes first. Without a reader, the recorder's open for
  // writing on the FIFO would block.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  auto r = std::make_shared<EventRecorder>(tmp_.path());

  r->emit("big", {{"pad", std::string(256 * 1024, 'x')}});  // more than the pipe holds
  // Queue empty means the writer has taken the big record and is stuck writing it.
  ASSERT_TRUE(wait_until([&] { return r->queue_size() == 0; }));
  // These fill the queue exactly to QUEUE_MAX.
  for (int i = 0; i < 10000; ++i) r->emit("q", {{"i", i}});
  EXPECT_EQ(r->queue_size(), rec::detail::QUEUE_MAX);
  // Once full, emit drops the record and the queue size stays at QUEUE_MAX.
  r->emit("dropped");
  EXPECT_EQ(r->queue_size(), rec::detail::QUEUE_MAX);

  auto t0 = std::chrono::steady_clock::now();
  r->close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));
  // The close returned within its wait while the writer is still blocked mid-write.
  EXPECT_TRUE(r->writer_alive());

  std::string data;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Draining the FIFO unblocks the writer. It writes everything still queued and stops, with no
  // end marker, until writer_alive turns false or 20 s pass.
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (!r->writer_alive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(rd);
  EXPECT_FALSE(r->writer_alive());
  // The writer released the log itself, although the recorder is still held.
  EXPECT_TRUE(wait_until([&] { return open_fds_to(fifo) == 0; }));

  // Lines without seq are the close's direct lines. The numbered ones must run 1 to 10001 in
  // order: the big record plus the 10000 queued, and no trace of "dropped".
  std::vector<std::int64_t> seqs;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto ev = json::parse(data.substr(pos, nl - pos));
    if (ev.contains("seq")) seqs.push_back(ev["seq"]);
    pos = nl + 1;
  }
  ASSERT_EQ(seqs.size(), 10001u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
}

// A full queue at the close leaves the end marker out; a writer that catches
// up within the wait stops at its first empty wait, and the close then ends
// the log itself: join-done says the writer has ended, nothing is lost.
TEST_F(RecorderTest, FullQueueAtCloseWithAWriterThatCatchesUp) {
  fs::path fifo = tmp_ / "events.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  // A writer still running when the test lets go of the reader fails the
  // test, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Catching up with 10,000 records may take a loaded machine more than the
  // usual 2 s.
  auto r = std::make_shared<EventRecorder>(tmp_.path(), 120.0);
  r->emit("big", {{"pad", std::string(256 * 1024, 'x')}});  // more than the pipe holds
  ASSERT_TRUE(wait_until([&] { return r->queue_size() == 0; }));
  for (int i = 0; i < 10000; ++i) r->emit("q", {{"i", i}});
  ASSERT_EQ(r->queue_size(), rec::detail::QUEUE_MAX);

  std::string data;
  std::atomic<bool> stop{false};
  // Reading during the close lets the writer empty the full queue within the close's wait.
  std::thread reader([&] {
    char buf[65536];
    while (!stop.load()) {
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  r->close();
  EXPECT_FALSE(r->writer_alive());
  EXPECT_EQ(open_fds_to(fifo), 1);  // only our reader: the close released the log
  stop.store(true);
  reader.join();
  // Collects what stayed in the pipe after the reader thread stopped.
  char buf[65536];
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  ::close(rd);

  std::int64_t next = 1;
  json done;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t nl = data.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto ev = json::parse(data.substr(pos, nl - pos));
    pos = nl + 1;
    if (ev.contains("seq")) {
      EXPECT_EQ(ev["seq"], next);
      ++next;
    }
    if (ev["kind"] == "shutdown.recorder_join_done") done = ev;
  }
  // The numbered records arrive gap-free, big plus 10000, so next ends one past 10001.
  EXPECT_EQ(next, 10002);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["writer_alive"], false);
}

TEST_F(RecorderTest, LostLinesOnWriteErrorsThenWritingResumes) {
  // With SIGPIPE ignored, writing to a FIFO with no reader fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  fs::path fifo = tmp_ / "events.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  // Polls the non-blocking descriptor until the text gathered ends in a newline, or the wait gives
  // up.
  auto read_some = [&](int fd) {
    std::string got;
    char buf[4096];
    wait_until([&] {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return !got.empty() && got.back() == '\n';
    });
    return got;
  };
  // The notices as the writer tells them: each one after the write it is
  // about, so they are waited for, not expected with the line.
  std::string told;
  // take_recording_failure hands each notice out once. Notices are joined with spaces until the
  // wanted phrase shows up.
  auto told_of = [&](std::string_view what) {
    return wait_until([&] {
      if (auto text = rec::take_recording_failure()) told += (told.empty() ? "" : " ") + *text;
      return told.find(what) != std::string::npos;
    });
  };
  (void)rec::take_recording_failure();
  r->emit("first");
  EXPECT_NE(read_some(rd).find("\"first\""), std::string::npos);
  ::close(rd);  // no reader: writes fail with EPIPE
  r->emit("lost");
  ASSERT_TRUE(told_of("cannot write"));  // the line is lost once that is told
  // A new reader makes writes succeed again. The lost line is not retried, and no partial line is
  // left, since the text starts with "{".
  rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  r->emit("again");
  std::string got = read_some(rd);
  EXPECT_EQ(got.find("\"lost\""), std::string::npos);
  EXPECT_NE(got.find("\"again\""), std::string::npos);
  EXPECT_EQ(got.front(), '{');
  // The gap is told: the failure, then the resumption with the line lost.
  EXPECT_TRUE(told_of("writes again"));
  // The failure notice names the error text. The resumption notice counts the lines lost in
  // between.
  EXPECT_EQ(told,
            "Debug recording cannot write (Broken pipe); events are lost until it can write again. "
            "Debug recording writes again (events lost meanwhile: 1).");
  EXPECT_TRUE(r->writer_alive());
  r->close();
  ::close(rd);
}

TEST_F(RecorderTest, DiskFullKeepsTheWriterRunning) {
  // Every write to /dev/full fails with ENOSPC. The writer must keep draining and stay alive until
  // the close.
  fs::create_symlink("/dev/full", tmp_ / "events.jsonl");
  auto r = std::make_shared<EventRecorder>(tmp_.path());
  for (int i = 0; i < 50; ++i) r->emit("e", {{"i", i}});
  ASSERT_TRUE(wait_until([&] { return r->queue_size() == 0; }));
  EXPECT_TRUE(r->writer_alive());
  r->close();
  EXPECT_FALSE(r->writer_alive());
}

// Dropping the last reference without close still lets the writer write what was queued. No close
// lines appear, hence exactly three.
TEST_F(RecorderTest, DroppedRecorderStillWritesItsQueue) {
  {
    auto r = std::make_shared<EventRecorder>(tmp_.path());
    for (int i = 0; i < 3; ++i) r->emit("e", {{"i", i}});
  }
  EXPECT_TRUE(wait_until([&] { return read_lines(tmp_ / "events.jsonl").size() == 3; }));
}

TEST_F(RecorderTest, OpenFailurePropagates) {
  // The constructor does not create a missing directory; it throws.
  EXPECT_THROW(EventRecorder(tmp_ / "missing"), std::system_error);
}

// --- the process-wide recorder -----------------------------------------------------------

TEST_F(RecorderTest, RecordingIsOnOnlyForExactlyOne) {
  ScopedEnv dir("QUORVEL_DEBUG_DIR", (tmp_ / "runs").string());
  // Only the exact text "1" turns recording on. Unset, empty, padded, leading zero and "true" all
  // give a disabled recorder.
  for (std::optional<std::string> v : {std::optional<std::string>{}, std::optional<std::string>{""},
                                       std::optional<std::string>{" 1"}, std::optional<std::string>{"1 "},
                                       std::optional<std::string>{"01"}, std::optional<std::string>{"true"}}) {
    ScopedEnv debug("QUORVEL_DEBUG", v);
    EXPECT_FALSE(rec::is_enabled());
    // get_recorder always returns a recorder. A disabled one has no run_dir, answers {0, 0} to
    // writes, and takes emit and repeated close.
    auto r = rec::get_recorder();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->enabled());
    EXPECT_EQ(r->run_dir(), std::nullopt);
    EXPECT_EQ(r->write_frame_bytes("s", "12345"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(r->write_key_bytes("s", "12345"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    r->emit("x", {{"a", 1}});
    r->close();
    r->close();
    // The same disabled instance is handed out until shutdown_recorder forgets it.
    EXPECT_EQ(rec::get_recorder().get(), r.get());
    rec::shutdown_recorder();
  }
  // A disabled recorder creates no directory.
  EXPECT_FALSE(fs::exists(tmp_ / "runs"));

  // A forgotten NullRecorder: the next get_recorder reads QUORVEL_DEBUG anew.
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  EXPECT_TRUE(rec::is_enabled());
  EXPECT_TRUE(rec::get_recorder()->enabled());
}

TEST_F(RecorderTest, RecordingThatCannotWriteIsToldOnce) {
  ScopedEnv dir("QUORVEL_DEBUG_DIR", (tmp_ / "runs").string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  // Starts with no shared recorder and no pending notice.
  rec::shutdown_recorder();
  EXPECT_FALSE(rec::take_recording_failure());

  // A full disk while the recording starts and writes.
  std::shared_ptr<rec::Recorder> r;
  bool drained = false;
  {
    testsupport::FileSizeLimit full(0);
    r = rec::init_recorder();
    r->emit("lost");
    // Waits until the writer has taken the record, so the failed write happens while the limit is
    // in force.
    drained =
        wait_until([&] { return static_cast<rec::EventRecorder&>(*r).queue_size() == 0; }, std::chrono::seconds(60));
  }
  ASSERT_TRUE(drained);

  // Recording stays enabled through write failures. The failure is told once, and a second take
  // finds nothing.
  EXPECT_TRUE(r->enabled());
  auto told = rec::take_recording_failure();
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("Debug recording cannot write"), std::string::npos) << *told;
  EXPECT_FALSE(rec::take_recording_failure());
  // Room again: writing resumes, and that is told too, with what was lost.
  r->emit("later");
  // The shutdown makes the writer write again. The count covers every line lost meanwhile, so only
  // its form is checked.
  rec::shutdown_recorder();
  told = rec::take_recording_failure();
  ASSERT_TRUE(told);
  EXPECT_THAT(*told, ::testing::MatchesRegex("Debug recording writes again \\(events lost meanwhile: [1-9][0-9]*\\)\\."));
  EXPECT_FALSE(rec::take_recording_failure());

  // A runs root that cannot be made: recording off, said as well.
  testsupport::write_text(tmp_ / "blocked", "x");
  // A regular file where a directory is needed makes root creation fail.
  ScopedEnv blocked("QUORVEL_DEBUG_DIR", (tmp_ / "blocked" / "runs").string());
  // init_recorder falls back to a disabled recorder and leaves a notice naming the path.
  EXPECT_FALSE(rec::init_recorder()->enabled());
  told = rec::take_recording_failure();
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("blocked"), std::string::npos) << *told;
}

TEST_F(RecorderTest, ShutdownWithoutRecorderMakesNone) {
  ScopedEnv dir("QUORVEL_DEBUG_DIR", (tmp_ / "runs").string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  // With recording switched on, shutting down without a recorder still creates no run directory.
  rec::shutdown_recorder();
  EXPECT_FALSE(fs::exists(tmp_ / "runs"));
}

TEST_F(RecorderTest, RunDirectoryManifestLinkAndStartStopEvents) {
  fs::path root = tmp_ / "a" / "runs";
  ScopedEnv dir("QUORVEL_DEBUG_DIR", root.string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  // The first call creates the root and missing parents with mode 0700. It makes a run directory
  // whose name _is_run_name accepts, both files owner-only, and latest as a link holding just the
  // run's name.
  auto r = rec::get_recorder();
  ASSERT_TRUE(r->enabled());
  fs::path run = *r->run_dir();
  EXPECT_EQ(run.parent_path(), root);
  EXPECT_TRUE(rec::_is_run_name(run.filename().string())) << run;
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_EQ(mode_of(run / "events.jsonl"), 0600u);
  EXPECT_EQ(mode_of(run / "manifest.json"), 0600u);
  EXPECT_EQ(fs::read_symlink(root / "latest"), run.filename());
  EXPECT_EQ(rec::get_recorder().get(), r.get());

  std::string manifest = testsupport::read_text(run / "manifest.json");
  // The manifest is indented JSON with exactly started_at, pid and run_dir in that order.
  static const std::regex form(
      "\\{\n  \"started_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+00:00\",\n"
      "  \"pid\": (\\d+),\n  \"run_dir\": \"([^\"]*)\"\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(manifest, m, form)) << manifest;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[2].str(), run.string());

  r->emit("mid", {{"x", 1}});
  // Dropping the local reference does not end the run. shutdown_recorder does: the writer records
  // recorder_stopped, and the close adds its two lines, five in all.
  r.reset();
  rec::shutdown_recorder();
  auto evs = read_events(run / "events.jsonl");
  ASSERT_EQ(evs.size(), 5u);
  // The close-begin line is written directly, so it may land before the
  // writer's first record: the start record is the first numbered one.
  auto started = std::find_if(evs.begin(), evs.end(), [](const json& ev) { return ev.contains("seq"); });
  ASSERT_NE(started, evs.end());
  EXPECT_EQ((*started)["kind"], "recorder_started");
  EXPECT_EQ((*started)["seq"], 1);
  EXPECT_EQ((*started)["session"], nullptr);
  EXPECT_EQ(keys(*started), (std::vector<std::string>{"ts_mono", "ts_wall", "kind", "session", "seq", "pid", "run_dir"}));
  EXPECT_EQ((*started)["pid"], ::getpid());
  EXPECT_EQ((*started)["run_dir"], run.string());
  // The writer's records in order; the close-begin line may fall anywhere
  // among them, the join-done line comes last.
  std::vector<std::pair<std::string, int>> numbered;
  for (const auto& ev : evs)
    if (ev.contains("seq")) numbered.emplace_back(ev["kind"], ev["seq"]);
  EXPECT_EQ(numbered, (std::vector<std::pair<std::string, int>>{{"recorder_started", 1}, {"mid", 2}, {"recorder_stopped", 3}}));
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const json& ev) { return ev["kind"] == "shutdown.recorder_close_begin"; }), 1);
  EXPECT_EQ(evs[4]["kind"], "shutdown.recorder_join_done");
  EXPECT_EQ(evs[4]["writer_alive"], false);
  for (const auto& ev : evs)
    if (ev["kind"] == "recorder_stopped") {
      // recorder_stopped ends with its pid field.
      EXPECT_EQ(keys(ev).back(), "pid");
    }

  // After the stop, the next emit starts a second run with its own numbering.
  rec::get_recorder()->emit("again");
  fs::path run2 = *rec::get_recorder()->run_dir();
  EXPECT_NE(run2, run);
  // The first run's log stays, and latest moves to the new run.
  EXPECT_TRUE(fs::exists(run / "events.jsonl"));
  EXPECT_EQ(fs::read_symlink(root / "latest"), run2.filename());
  rec::shutdown_recorder();
  auto evs2 = read_events(run2 / "events.jsonl");
  ASSERT_EQ(evs2.size(), 5u);
  numbered.clear();
  for (const auto& ev : evs2)
    if (ev.contains("seq")) numbered.emplace_back(ev["kind"], ev["seq"]);
  EXPECT_EQ(numbered, (std::vector<std::pair<std::string, int>>{{"recorder_started", 1}, {"again", 2}, {"recorder_stopped", 3}}));
}

TEST_F(RecorderTest, RunsRootFromHomeTildeAndRelativePaths) {
  ScopedEnv home("HOME", tmp_.path().string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  {
    // Empty and unset both mean $HOME/.quorvel/runs; a leading "~" is replaced by HOME.
    ScopedEnv dir("QUORVEL_DEBUG_DIR", "");
    EXPECT_EQ(rec::_resolve_run_dir().parent_path(), tmp_.path() / ".quorvel" / "runs");
  }
  {
    ScopedEnv dir("QUORVEL_DEBUG_DIR", std::nullopt);
    EXPECT_EQ(rec::_resolve_run_dir().parent_path(), tmp_.path() / ".quorvel" / "runs");
  }
  {
    ScopedEnv dir("QUORVEL_DEBUG_DIR", "~/logs");
    EXPECT_EQ(rec::_resolve_run_dir().parent_path(), tmp_.path() / "logs");
  }
  // Two calls in a row yield different run paths.
  fs::path a = rec::_resolve_run_dir(), b = rec::_resolve_run_dir();
  EXPECT_NE(a, b);

  // A relative root stays relative in run_dir and in the manifest, and is resolved against the
  // working directory set here.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  ScopedEnv dir("QUORVEL_DEBUG_DIR", "rel");
  auto r = rec::get_recorder();
  ASSERT_TRUE(r->enabled());
  fs::path run = *r->run_dir();
  EXPECT_TRUE(run.is_relative());
  EXPECT_EQ(run.parent_path(), "rel");
  EXPECT_TRUE(fs::is_directory(tmp_ / run));
  std::string manifest = testsupport::read_text(tmp_ / run / "manifest.json");
  EXPECT_NE(manifest.find("\"run_dir\": \"" + run.string() + "\""), std::string::npos);
}

TEST_F(RecorderTest, PruningKeepsTenRunsAndTouchesNothingElse) {
  fs::path root = tmp_ / "runs";
  fs::create_directories(root);
  std::vector<std::string> old;
  // Eleven run names whose lexical order follows i, all older than the run the recorder will add.
  for (int i = 0; i < 11; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2000010%dT0000%02d-abcdef", i < 9 ? 1 : 2, i);
    old.push_back(name);
    fs::create_directory(root / name);
  }
  // The oldest holds a tree with a link out of it, which must not be followed.
  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  testsupport::write_text(outside / "keep.txt", "x");
  fs::create_directories(root / old[0] / "sub" / "deeper");
  testsupport::write_text(root / old[0] / "sub" / "deeper" / "f", "y");
  fs::create_directory_symlink(outside, root / old[0] / "sub" / "link");
  // Entries of other forms, never counted or removed.
  testsupport::write_text(root / "20000101T000000-abcdef.txt", "z");
  fs::create_directory(root / "notarun");
  fs::create_directory(root / "20000101T000000-ABCDEF");
  fs::create_symlink(old[5], root / "latest");

  ScopedEnv dir("QUORVEL_DEBUG_DIR", root.string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  auto r = rec::get_recorder();
  ASSERT_TRUE(r->enabled());
  auto runs = run_names(root);
  ASSERT_EQ(runs.size(), 10u);
  // Holds only if exactly old[0] and old[1] were removed.
  EXPECT_EQ(runs.front(), old[2]);  // the two lowest names went
  EXPECT_EQ(runs.back(), r->run_dir()->filename().string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(root / "20000101T000000-abcdef.txt"));
  EXPECT_TRUE(fs::is_directory(root / "notarun"));
  EXPECT_TRUE(fs::is_directory(root / "20000101T000000-ABCDEF"));
  EXPECT_EQ(fs::read_symlink(root / "latest"), r->run_dir()->filename());
}

TEST_F(RecorderTest, PruneHelperDirectly) {
  fs::path root = tmp_ / "runs";
  rec::_prune_old_runs(root);  // missing root: nothing happens
  fs::create_directories(root);
  fs::path target = tmp_ / "target";
  fs::create_directories(target);
  fs::create_directory(root / "20000101T000001-000001");
  fs::create_directory_symlink(target, root / "20000101T000000-000000");  // a linked run counts, stays
  fs::create_directory(root / "20000101T000002-000002");
  // Keeping one run marks the two lowest for removal. The linked one is skipped rather than
  // deleted, and its target is untouched, so two remain.
  rec::_prune_old_runs(root, 1);
  EXPECT_TRUE(fs::is_symlink(root / "20000101T000000-000000"));
  EXPECT_FALSE(fs::exists(root / "20000101T000001-000001"));
  EXPECT_TRUE(fs::exists(root / "20000101T000002-000002"));
  EXPECT_TRUE(fs::exists(target));

  // Each rejected row breaks the accepted form in one place: uppercase suffix, short suffix,
  // lowercase t, a letter among the digits, underscore separator, trailing newline.
  const struct {
    const char* name;
    bool ok;
  } forms[] = {{"20250301T090405-0a1b2c", true},  {"20250301T090405-0A1B2C", false},
               {"20250301T090405-0a1b2", false},  {"20250301t090405-0a1b2c", false},
               {"2025030XT090405-0a1b2c", false}, {"20250301T090405_0a1b2c", false},
               {"20250301T090405-0a1b2c\n", false}, {"latest", false}};
  for (const auto& f : forms) EXPECT_EQ(rec::_is_run_name(f.name), f.ok) << f.name;
}

TEST_F(RecorderTest, LatestLinkReplacesLinksAndFilesButNotDirectories) {
  fs::path root = tmp_ / "runs";
  fs::create_directories(root / "r1");
  fs::create_symlink("gone", root / "latest");
  // A dangling link and, below, a regular file are both replaced by a link holding just the run's
  // name.
  rec::_update_latest_symlink(root / "r1");
  EXPECT_EQ(fs::read_symlink(root / "latest"), "r1");
  fs::remove(root / "latest");
  testsupport::write_text(root / "latest", "file");
  rec::_update_latest_symlink(root / "r1");
  EXPECT_EQ(fs::read_symlink(root / "latest"), "r1");
  fs::remove(root / "latest");
  fs::create_directory(root / "latest");
  // A real directory named latest is left in place and no error escapes.
  rec::_update_latest_symlink(root / "r1");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "latest")));

  // Recording starts normally beside a directory named latest.
  ScopedEnv dir("QUORVEL_DEBUG_DIR", root.string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  EXPECT_TRUE(rec::get_recorder()->enabled());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "latest")));
}

TEST_F(RecorderTest, ClockSetBackPrunesTheNewRunAndFallsBackForGood) {
  fs::path root = tmp_ / "runs";
  // Ten runs whose names sort above any the recorder makes now. The new run is the lowest, so
  // pruning to ten removes it, and the recorder falls back to disabled.
  for (int i = 0; i < 10; ++i) fs::create_directories(root / ("2999123" + std::to_string(i) + "T000000-abcdef"));
  ScopedEnv dir("QUORVEL_DEBUG_DIR", root.string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  auto r = rec::get_recorder();
  EXPECT_FALSE(r->enabled());
  EXPECT_EQ(run_names(root).size(), 10u);
  fs::remove_all(root);
  // The fallback sticks: with the root gone, the same disabled recorder is still returned.
  EXPECT_EQ(rec::get_recorder().get(), r.get());
  EXPECT_FALSE(rec::get_recorder()->enabled());
}

TEST_F(RecorderTest, SetupFailureFallsBackSilently) {
  testsupport::write_text(tmp_ / "file", "x");
  ScopedEnv dir("QUORVEL_DEBUG_DIR", (tmp_ / "file" / "runs").string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  // A root under a regular file makes setup fail; get_recorder still returns, with a disabled
  // recorder.
  auto r = rec::get_recorder();
  EXPECT_FALSE(r->enabled());
  EXPECT_EQ(r->run_dir(), std::nullopt);
}

TEST_F(RecorderTest, ConcurrentFirstCallsMakeOneRecorder) {
  fs::path root = tmp_ / "runs";
  ScopedEnv dir("QUORVEL_DEBUG_DIR", root.string());
  ScopedEnv debug("QUORVEL_DEBUG", "1");
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<rec::Recorder>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      got[i] = rec::get_recorder();
    });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_TRUE(got[0]->enabled());
  EXPECT_EQ(run_names(root).size(), 1u);
}

TEST_F(RecorderTest, PackageEntryReachesTheRecorder) {
  ScopedEnv debug("QUORVEL_DEBUG", std::nullopt);
  // With recording off, the package-level entry points return a disabled recorder that accepts
  // fields and a session.
  auto r = quorvel::observability::get_recorder();
  EXPECT_FALSE(r->enabled());
  r->emit("k", {{"a", 1}, {"b", "text"}}, "alpha");
  quorvel::observability::shutdown_recorder();
}

}  // namespace
