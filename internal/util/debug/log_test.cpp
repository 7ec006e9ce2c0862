/*
 * Tests the process log: how FunctionName trims compilers' function names, the shape of lines from
 * Logf, Log, Print and Printf, many tasks writing one file, size rotation, and the exit when the
 * log file cannot be opened. The line tests swap in a manual clock and a writer that collects each
 * finished line, so whole lines can be compared; the log state is process-wide, so the fixture
 * restores both afterwards. The file tests set no writer, so lines reach the file given to
 * SetLogFile, and each test ends by pointing the log at the null device so its file can be
 * removed.
 */
#include "internal/util/debug/log.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace qn::debug {
namespace {

using ::testing::HasSubstr;

// Each case pairs a gcc or clang spelling from std::source_location with the name the log prints;
// "[with ...]" suffixes, nested brackets and operator symbols such as "<" or "()" must not be
// taken for scope or bracket boundaries.
TEST(FunctionNameTest, TakesTheLastElementOfTheCompilersName) {
  struct Case {
    const char* compiler;
    const char* want;
  } cases[] = {
      {"int main()", "main"},
      {"void qn::service::Execute(int)", "Execute"},
      {"qn::service::Execute(int)::<lambda(int)>", "Execute.lambda"},
      {"qn::service::Execute(int)::<lambda(int)>::<lambda()>", "Execute.lambda.lambda"},
      {"main()::<lambda(auto:1)> [with auto:1 = int]", "main.lambda"},
      {"<lambda()>", "lambda"},
      {"void qn::service::Foo<T>::Bar(T) [with T = int]", "Bar"},
      {"std::vector<std::pair<int, int> > qn::Pairs(const std::map<int, int>&)", "Pairs"},
      {"qn::service::A::A()", "A"},
      {"qn::service::A::~A()", "~A"},
      {"bool qn::A::operator==(const qn::A&) const", "operator=="},
      {"bool qn::A::operator<(const qn::A&) const", "operator<"},
      {"void qn::A::operator()(int)", "operator()"},
      {"qn::A::operator()(int)::<lambda()>", "operator().lambda"},
      {"void qn::{anonymous}::worker(std::stop_token)", "worker"},
      {"plain", "plain"},
      // clang's forms of the same
      {"auto qn::service::Execute(int)::(anonymous class)::operator()(int) const", "Execute.lambda"},
      {"auto qn::Execute()::(anonymous class)::operator()() const::(anonymous class)::operator()() const",
       "Execute.lambda.lambda"},
      {"auto (anonymous class)::operator()() const", "lambda"},
      {"void qn::A::operator()(int)", "operator()"},
      {"auto qn::A::operator()(int)::(anonymous class)::operator()() const", "operator().lambda"},
      {"void qn::(anonymous namespace)::worker(std::stop_token)", "worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compiler);
    EXPECT_EQ(FunctionName(c.compiler), c.want);
  }
}

// A secret field shows masked in every logged record.
struct Credentials {
  std::string ClientId;
  std::string Secret;
  // The kSecret flag on Secret is what makes the logged record show "***", since StructToString
  // encodes with maskSecrets on.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ClientId", &Credentials::ClientId),
                      json::F("Secret", &Credentials::Secret, json::kSecret)};
  }
};

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are printed in local time; fixing TZ to UTC and calling tzset makes the clock's
    // 1700000000 s print as 2023/11/14 22:13:20 on any machine.
    qn::testing::SetEnv("TZ", "UTC");
    tzset();
    prevClock_ = SetLogClock(&clock_);
    // With a writer set, writeLocked hands it each finished line and writes no file, so lines_
    // gains exactly one entry per call.
    prevWriter_ = SetLineWriter([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    SetLineWriter(prevWriter_);
    SetLogClock(prevClock_);
  }
  std::string where(int line, const char* function) {
    return fmt::format("{}: {} ({})", __FILE__, line, function);
  }

  // 2023/11/14 22:13:20 UTC
  ManualClock clock_{WallTime(std::chrono::seconds(1700000000))};
  Clock* prevClock_ = nullptr;
  LineWriter prevWriter_;
  std::vector<std::string> lines_;
};

TEST_F(LogLineTest, LinesCarryDateCallerAndText) {
  const std::string prefix = "2023/11/14 22:13:20 ";
  int line = 0;
  std::string runtimeText = "100% {} done";
  auto logFromLambda = [&] {
    // The Logf call sits on the next line, so its caller position names this line plus one.
    line = __LINE__ + 1;
    Logf("from a lambda");
  };

  struct Case {
    const char* name;
    // Each lambda logs and reads __LINE__ on the same line, so the number it returns is the line
    // the caller position must name.
    std::function<int()> log;  // returns the line of the call
    std::string want;          // after prefix and caller position
  } cases[] = {
      {"Logf formats", [] { Logf("peer {} at {}", "p1", 3); return __LINE__; }, ": peer p1 at 3\n"},
      {"Logf keeps one newline", [] { Logf("done\n"); return __LINE__; }, ": done\n"},
      {"runtime text is never a format", [&] { Logf("{}", runtimeText); return __LINE__; },
       ": 100% {} done\n"},
      {"Log of a text is a JSON string", [] { Log("Main Loop Iteration"); return __LINE__; },
       ": \"Main Loop Iteration\"\n"},
      {"Log escapes HTML", [] { Log(std::string("<a href=\"x\">&</a>")); return __LINE__; },
       ": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"\n"},
      {"Log of a list is indented", [] { Log(std::vector<std::string>{"a", "b"}); return __LINE__; },
       ": [\n  \"a\",\n  \"b\"\n]\n"},
      {"Log masks secrets", [] { Log(Credentials{"id-1", "hunter2"}); return __LINE__; },
       ": {\n  \"ClientId\": \"id-1\",\n  \"Secret\": \"***\"\n}\n"},
      {"Log of an error is its text", [] { Log(Error("disk full")); return __LINE__; },
       ": \"disk full\"\n"},
      {"invalid UTF-8 is replaced, not fatal", [] { Log(std::string("a\xff")); return __LINE__; },
       ": \"a\xef\xbf\xbd\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    int at = c.log();
    ASSERT_EQ(lines_.size(), 1u);
    // Every call runs in a lambda inside the test's TestBody, so FunctionName gives
    // "TestBody.lambda".
    EXPECT_EQ(lines_[0], prefix + where(at, "TestBody.lambda") + c.want);
  }

  lines_.clear();
  logFromLambda();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], prefix + where(line, "TestBody.lambda") + ": from a lambda\n");
}

TEST_F(LogLineTest, PlainLinesHaveNoCallerPosition) {
  // 60 days and 3 s after 2023/11/14 22:13:20: 16 days finish November, 31 finish December, 13
  // more reach 2024/01/13 22:13:23.
  clock_.Advance(std::chrono::hours(24 * 60) + std::chrono::seconds(3));
  Print("File Creation failed");
  Printf("{}", "a {} b");
  // The empty text still gets a newline: Print checks the built line, whose last character is then
  // the prefix's space.
  Print("");
  EXPECT_EQ(lines_, (std::vector<std::string>{"2024/01/13 22:13:23 File Creation failed\n",
                                              "2024/01/13 22:13:23 a {} b\n",
                                              "2024/01/13 22:13:23 \n"}));
}

TEST_F(LogLineTest, UnencodableValueShowsAPlaceholder) {
  // JSON has no infinity, so the encoder refuses the list and the line carries a placeholder
  // instead of ending the process.
  Log(std::vector<double>{1.0, std::numeric_limits<double>::infinity()});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr(": <unencodable value: json: "));
}

// The log keeps its file open, and Windows removes no open file: a test points the log here
// before it removes the file it wrote.
const char* nullDevice() {
#ifdef _WIN32
  return "NUL";
#else
  return "/dev/null";
#endif
}

TEST(LogFileTest, ConcurrentLinesStayWhole) {
  auto path = std::filesystem::path(::testing::TempDir()) / ("log-" + std::to_string(std::random_device{}()));
  std::filesystem::remove(path);
  { std::ofstream(path) << "kept\n"; }
  // The file already holds "kept"; SetLogFile appends, so that line must still come first.
  SetLogFile(path);
  constexpr int kTasks = 8, kLines = 200;
  {
    // The jthreads join when this block ends, so every line is written before the file is read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([t] {
        std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Logf("{} {}", t, payload);
      });
    }
  }
  {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // The payload holds no ": ", so the last one ends the caller position; the body is "t " plus
      // 300 letters, 302 bytes, since task numbers are 0 to 7, and one letter throughout shows no
      // two writes mixed.
      auto colon = line.rfind(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      auto body = line.substr(colon + 2);
      ASSERT_EQ(body.size(), 302u) << line;
      EXPECT_EQ(body.substr(2), std::string(300, body[2])) << line;
    }
    EXPECT_EQ(count, kTasks * kLines);
  }
  // SetLogFile closes the previous file, so the test file is no longer held open when it is
  // removed.
  SetLogFile(nullDevice());
  EXPECT_TRUE(std::filesystem::remove(path));
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  // Drops the 20-byte date prefix: the first space from index 11 is the one after the time, at 19.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ', 11) + 1));
  return out;
}

// Lines of 101 bytes against a limit of 1000: the tenth line reaches it. The rotation runs with
// the log closed and may log itself; one that leaves the file in place is not tried again at
// every line but after another limit's worth of them.
TEST(LogFileTest, RotatesOnceALineReachesTheLimit) {
  namespace fs = std::filesystem;
  auto dir = fs::path(::testing::TempDir()) / ("rotate-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  auto path = dir / "qnService.log";
  // 3 digits and 77 x's make 80 bytes; with the 20-byte prefix and the newline each logged line is
  // 101 bytes.
  auto line = [](int i) { return fmt::format("{:03d}{}", i, std::string(77, 'x')); };
  struct Case {
    const char* name;
    bool movesTheFile;
  } cases[] = {{"rotation moves the file away", true}, {"rotation fails and leaves the file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the previous case's file and drops its rotation, which refers to that case's locals,
    // before the file is removed.
    SetLogFile(nullDevice());
    fs::remove(path);
    fs::remove(dir / "old");
    int calls = 0;
    SetLogFile(path, {.limit = 1000, .rotate = [&] {
                        ++calls;
                        if (c.movesTheFile) {
                          fs::rename(path, dir / "old");
                        } else {
                          // Runs on the writing task while it holds the log's lock; Print sees the
                          // rotating flag and keeps the line for the reopened file instead of
                          // waiting for that lock.
                          Logf("rotation {}", calls);
                        }
                      }});
    for (int i = 0; i < 9; ++i) Print(line(i));
    EXPECT_EQ(calls, 0);
    Print(line(9));
    ASSERT_EQ(calls, 1);
    // After a move the reopened file is empty and the next rotation waits for 1000 bytes; after a
    // failed one it holds 1010 bytes plus the rotation line and waits for 1000 more. Either way
    // these nine lines, 909 bytes, fall short.
    for (int i = 10; i < 19; ++i) Print(line(i));
    EXPECT_EQ(calls, 1) << "the file grew by less than the limit since";
    Print(line(19));
    EXPECT_EQ(calls, 2);

    std::vector<std::string> first, rest;
    for (int i = 0; i < 10; ++i) first.push_back(line(i));
    for (int i = 10; i < 20; ++i) rest.push_back(line(i));
    auto now = fileLines(path);
    if (c.movesTheFile) {
      EXPECT_EQ(fileLines(dir / "old"), rest) << "what the second rotation moved";
      EXPECT_TRUE(now.empty());
    } else {
      // Every line in order, each rotation's own line right after the line that set it off.
      ASSERT_EQ(now.size(), 22u);
      EXPECT_EQ(std::vector(now.begin(), now.begin() + 10), first);
      EXPECT_THAT(now[10], HasSubstr("rotation 1"));
      EXPECT_EQ(std::vector(now.begin() + 11, now.begin() + 21), rest);
      EXPECT_THAT(now[21], HasSubstr("rotation 2"));
    }
  }
  SetLogFile(nullDevice());  // the rotation above refers to this test's locals
  fs::remove_all(dir);
}

TEST(LogFileDeathTest, UnopenableLogEndsTheProcess) {
  // No exit function is set, so CallExit ends the process through Exit(1); EXPECT_EXIT checks that
  // status and the error line naming the path and the system message.
  EXPECT_EXIT(SetLogFile("/nonexistent-folder/qnService.log"), ::testing::ExitedWithCode(1),
              "error opening file: open /nonexistent-folder/qnService.log: No such file or directory");
}

}  // namespace
}  // namespace qn::debug
