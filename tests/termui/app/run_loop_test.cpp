// App::run with a real LinuxDriver on pipes: an input thread blocked in
// call_from_thread at quit does not deadlock the exit, and an input thread
// that fails ends the app with its error after the terminal is restored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "termui/app/app.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

// Collects everything written to a pipe's write end.
class OutputPipe {
 public:
  OutputPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) data_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~OutputPipe() {
    close_writer();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  std::string finish() {
    close_writer();
    reader_.join();
    return data_;
  }

 private:
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

struct InputPipe {
  InputPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~InputPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// Runs the app on another thread; false when it does not end within 10 s.
bool run_with_deadline(App& app, App::DriverFactory factory, std::exception_ptr& error) {
  auto done = std::async(std::launch::async, [&] {
    try {
      app.run(std::move(factory));
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the app did not end";
    std::_Exit(1);  // a hung UI thread cannot be joined
  }
  return true;
}

class CallingDriver : public LinuxDriver {
 public:
  CallingDriver(App* app, int in, int out, std::atomic<int>* ran, std::atomic<int>* refused)
      : LinuxDriver(app, false, in, out), app_(app), ran_(ran), refused_(refused) {}
  // Hands work to the UI thread as fast as it can, as the raw input driver
  // does with its callbacks; the 20th call asks the app to quit.
  InputLoop input_loop() override {
    return [app = app_, ran = ran_, refused = refused_](InputContext& ctx) {
      while (!ctx.exit_event.is_set()) {
        bool ok = app->call_from_thread([app, ran] {
          if (++*ran == 20) app->exit(std::string("done"));
        });
        if (!ok) ++*refused;
      }
    };
  }

 private:
  App* app_;
  std::atomic<int>* ran_;
  std::atomic<int>* refused_;
};

TEST(RunLoop, InputThreadWaitingOnTheUiThreadDoesNotBlockTheExit) {
  testing::TestApp app([] { return testing::widgets(std::make_unique<testing::Tag>("hello")); });
  InputPipe in;
  OutputPipe out;
  std::atomic<int> ran{0}, refused{0};
  std::exception_ptr error;
  run_with_deadline(
      app,
      [&](DriverTarget*) { return std::make_unique<CallingDriver>(&app, in.fds[0], out.write_fd(), &ran, &refused); },
      error);
  EXPECT_FALSE(error);
  EXPECT_EQ(ran.load(), 20);  // nothing ran after the exit
  EXPECT_EQ(std::any_cast<std::string>(app.return_value()), "done");
  const std::string written = out.finish();
  EXPECT_NE(written.find("hello"), std::string::npos);
  EXPECT_TRUE(written.ends_with(LinuxDriver::restore_sequence())) << "terminal left unrestored";
}

class FailingDriver : public LinuxDriver {
 public:
  using LinuxDriver::LinuxDriver;
  InputLoop input_loop() override {
    return [](InputContext&) { throw std::runtime_error("input broke"); };
  }
};

TEST(RunLoop, AFailedInputThreadEndsTheAppWithItsError) {
  testing::TestApp app;
  InputPipe in;
  OutputPipe out;
  std::exception_ptr error;
  run_with_deadline(
      app, [&](DriverTarget* t) { return std::make_unique<FailingDriver>(t, false, in.fds[0], out.write_fd()); },
      error);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "input broke");
  }
  EXPECT_TRUE(out.finish().ends_with(LinuxDriver::restore_sequence()));
}

class ThrowingCallDriver : public LinuxDriver {
 public:
  ThrowingCallDriver(App* app, int in, int out, std::atomic<int>* ran, std::atomic<int>* late,
                     std::atomic<bool>* thrown)
      : LinuxDriver(app, false, in, out), app_(app), ran_(ran), late_(late), thrown_(thrown) {}
  // Calls into the UI thread without pause; the 20th call schedules a
  // handler that throws. Nothing handed over after that may run.
  InputLoop input_loop() override {
    return [app = app_, ran = ran_, late = late_, thrown = thrown_](InputContext& ctx) {
      while (!ctx.exit_event.is_set()) {
        app->call_from_thread([app, ran, late, thrown] {
          if (thrown->load()) ++*late;
          if (++*ran == 20)
            app->call_soon([thrown] {
              *thrown = true;
              throw std::runtime_error("handler broke");
            });
        });
      }
    };
  }

 private:
  App* app_;
  std::atomic<int>* ran_;
  std::atomic<int>* late_;
  std::atomic<bool>* thrown_;
};

TEST(RunLoop, AnExceptionStopsTheAppFirstAndReleasesTheInputThread) {
  testing::TestApp app;
  InputPipe in;
  OutputPipe out;
  std::atomic<int> ran{0}, late{0};
  std::atomic<bool> thrown{false};
  std::exception_ptr error;
  run_with_deadline(
      app,
      [&](DriverTarget*) {
        return std::make_unique<ThrowingCallDriver>(&app, in.fds[0], out.write_fd(), &ran, &late, &thrown);
      },
      error);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_TRUE(thrown.load());
  EXPECT_EQ(late.load(), 0);  // no call ran after the throw
  EXPECT_TRUE(app.is_stopping());
  EXPECT_FALSE(app.call_soon([] {}));
  EXPECT_TRUE(out.finish().ends_with(LinuxDriver::restore_sequence()));
}

TEST(RunLoop, KeysFromTheInputReachBindings) {
  testing::TestApp app;
  app.add_binding({"q", "quit"});
  InputPipe in;
  OutputPipe out;
  ASSERT_EQ(::write(in.fds[1], "xq", 2), 2);
  std::exception_ptr error;
  run_with_deadline(
      app, [&](DriverTarget* t) { return std::make_unique<LinuxDriver>(t, false, in.fds[0], out.write_fd()); }, error);
  EXPECT_FALSE(error);
  EXPECT_FALSE(app.is_running());
}

}  // namespace
}  // namespace termui
