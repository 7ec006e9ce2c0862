/*
 * Exercises the Windows named pipes end to end: a listener is opened on a unique name, a client
 * dials it, and Accept yields the server end. Each test then checks one behaviour of the connected
 * pair or of the listener. Blocking calls are ended from helper jthreads that sleep 20 ms and then
 * close or stop, so the main thread is already waiting when the signal lands.
 */
#include "internal/platform/named_pipe.h"

#include <windows.h>

#include <cstdio>
#include <thread>

#include "internal/platform/wine_windows_test.h"

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

// Joins the process ID with a per-process counter that starts at 1, so successive tests and
// concurrently running test processes do not share a pipe name.
std::string pipeName() {
  static int n = 0;
  return "\\\\.\\pipe\\qnTestPipe-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n);
}

std::string readSome(PipeConnection& c) {
  std::uint8_t buf[256];
  auto n = c.Read(buf);
  // A failed read comes back as its error text in angle brackets, so a test can compare an end of
  // stream, for example "<EOF>", as a plain string.
  if (!n) return "<" + n.error().Text() + ">";
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(WindowsPipeTest, BytesFlowBothWaysAndTheEndIsAClosedError) {
  auto name = pipeName();
  auto l = PipeListener::Listen(name);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = DialPipe(name);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_TRUE((*client)->Write("ping").ok());
  EXPECT_EQ(readSome(**server), "ping");
  ASSERT_TRUE((*server)->Write("pong").ok());
  EXPECT_EQ(readSome(**client), "pong");
  (*client)->Close();
  // Once the client has closed, the server's next read must fail with a closed-pipe error instead
  // of blocking.
  std::uint8_t buf[4];
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosedPipeError(r.error())) << r.error().Text();
  Status w = Ok();
  // Up to three writes are attempted, and the loop stops at the first failure, which must be a
  // closed-pipe error.
  for (int i = 0; i < 3 && w.ok(); ++i) w = (*server)->Write("late");
  EXPECT_TRUE(IsClosedPipeError(w.error())) << w.error().Text();
}

TEST(WindowsPipeTest, CloseWakesABlockedReadAndTheClientSeesTheEnd) {
  auto name = pipeName();
  auto l = PipeListener::Listen(name);
  ASSERT_TRUE(l.ok());
  auto client = DialPipe(name);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  auto conn = *server;
  // The closer thread closes the server end 20 ms later, while this thread is blocked in Read with
  // no data coming.
  std::jthread closer([conn] {
    std::this_thread::sleep_for(20ms);
    conn->Close();
  });
  std::uint8_t buf[8];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosedPipeError(r.error()));
  EXPECT_TRUE(IsClosedPipeError(conn->Write("x").error()));
  closer.join();
  // The client sees the server's Close as the end of the stream.
  EXPECT_EQ(readSome(**client), "<EOF>");
}

TEST(WindowsPipeTest, AcceptEndsOnStopAndOnCloseAndOnlyTheFirstInstanceListens) {
  auto name = pipeName();
  auto l = PipeListener::Listen(name);
  ASSERT_TRUE(l.ok());
  auto second = PipeListener::Listen(name);
  // A second listener on the same name must fail with system error 5 and kind kPermission; under
  // Wine the duplicate is let through, so the check is skipped there.
  if (second.ok() && RunningUnderWine()) {
    std::printf("skipped under Wine: CreateNamedPipeW ignores FILE_FLAG_FIRST_PIPE_INSTANCE\n");
  } else {
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().sysError(), 5);
    EXPECT_TRUE(second.error().HasKind(ErrorKind::kPermission));
  }

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Accept with a stop token ends with kCancelled once the stopper requests a stop; the later
  // plain Accept ends the same way when the listener is closed from another thread.
  auto r = (*l)->Accept(stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasKind(ErrorKind::kCancelled));
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
  });
  auto r2 = (*l)->Accept();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().HasKind(ErrorKind::kCancelled));
}

TEST(WindowsPipeTest, SeveralClientsEachGetAnInstanceAndMissingPipesAreNotFound) {
  auto name = pipeName();
  auto l = PipeListener::Listen(name);
  ASSERT_TRUE(l.ok());
  // Each of three rounds dials a new client and accepts it, showing that the listener keeps
  // serving after each Accept.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto c = DialPipe(name);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write("hello " + std::to_string(i)).ok());
    EXPECT_EQ(readSome(**c), "hello " + std::to_string(i));
  }
  // A fresh pipeName has never been listened on, so dialing it must fail with kNotFound.
  auto none = DialPipe(pipeName());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().HasKind(ErrorKind::kNotFound)) << none.error().Text();
}

TEST(WindowsPipeTest, WriteWithALimitFailsWhenThePeerStopsReading) {
  auto name = pipeName();
  auto l = PipeListener::Listen(name);
  ASSERT_TRUE(l.ok());
  auto client = DialPipe(name);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  // The client never reads, so the pipe fills. Up to 1000 chunks of 64 KiB are written, each
  // bounded by 50 ms, and the first write that cannot finish in time must fail with
  // kDeadlineExceeded.
  std::string chunk(64 * 1024, 'x');
  Status s = Ok();
  for (int i = 0; i < 1000 && s.ok(); ++i) s = (*server)->Write(chunk, 50ms);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().HasKind(ErrorKind::kDeadlineExceeded)) << s.error().Text();
}

}  // namespace
}  // namespace qn::platform
