/*
 * Exercises the on-disk ring log: a 512-byte header slot followed by a fixed number of 512-byte
 * record slots, where each appended line takes the next sequence number and lands in slot sequence
 * mod count. The reader returns only the newest count records, oldest first. The fixture gives
 * each test its own temporary folder, and its helpers open, write and read the log there.
 * Byte-level tests damage copies of a written file and decode them directly, while others race
 * threads, processes and reopens against the writer. Hand-built headers and records pin the layout
 * that other readers rely on.
 */
#include "internal/platform/ring_log.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every record time is an offset from this fixed instant, so a record's time can be checked
// against its sequence number.
const WallTime kBase = WallTime(std::chrono::seconds(1700000000));

// The whole file as raw bytes, so tests can take snapshots to damage or restore slots.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes exactly these bytes, truncating anything longer that was there.
void putFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::uint64_t> sequences(const std::vector<RingLogRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

// Half-open [from, to), so range(13, 21) gives 13 to 20.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s < to; ++s) out.push_back(s);
  return out;
}

// Path of the running test binary, so the two-process test can start it again as a child writer.
std::string selfProgram() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).string();
#else
  return fs::read_symlink("/proc/self/exe").string();
#endif
}

class RingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests apart, and anything left by an
    // earlier run is removed first.
    dir_ = fs::temp_directory_path() /
           ("qn-ringlog-" + std::to_string(CurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "log.bin";
  }
  void TearDown() override {
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A failure is reported but still returns null, so callers ASSERT on the pointer before using
  // it.
  std::unique_ptr<RingLog> open(std::uint32_t count) {
    auto log = RingLog::Open(path_, count);
    EXPECT_TRUE(log.ok()) << log.error().Text();
    return log.ok() ? std::move(*log) : nullptr;
  }
  // Lines "line <k>" for k in [from, to), each k seconds after kBase.
  static void write(RingLog& log, int from, int to) {
    for (int k = from; k < to; ++k) {
      // k % 3 cycles through levels 0, 1 and 2, so each record's level can be predicted from its
      // sequence.
      ASSERT_TRUE(log.Append(kBase + std::chrono::seconds(k), static_cast<RingLogLevel>(k % 3),
                             "line " + std::to_string(k))
                      .ok());
    }
  }
  std::vector<RingLogRecord> read() {
    auto records = ReadRingLog(path_);
    EXPECT_TRUE(records.ok()) << records.error().Text();
    return records.ok() ? *records : std::vector<RingLogRecord>{};
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(RingLogTest, KeepsItsSizeAndShowsTheNewestRecordsOldestFirst) {
  struct Case {
    const char* what;
    int lines;
    // Once the ring wraps, this is lines - 8: 21 lines leave 13 to 20.
    std::uint64_t firstShown;
  } cases[] = {
      {"not full yet", 3, 0},
      {"exactly full", 8, 0},
      {"wrapped more than twice", 21, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new file, because the ring otherwise keeps its position across
    // opens.
    fs::remove(path_);
    auto log = open(8);
    ASSERT_TRUE(log);
    write(*log, 0, c.lines);
    // One header slot plus eight record slots: 9 × 512 = 4608 bytes, whatever the number of lines
    // written.
    EXPECT_EQ(fs::file_size(path_), 9u * 512u) << "the ring never grows past its slots";
    auto records = read();
    EXPECT_EQ(sequences(records), range(c.firstShown, static_cast<std::uint64_t>(c.lines)));
    for (const auto& r : records) {
      auto k = static_cast<int>(r.sequence);
      EXPECT_EQ(r.text, "line " + std::to_string(k));
      EXPECT_EQ(r.time, kBase + std::chrono::seconds(k));
      EXPECT_EQ(r.level, static_cast<RingLogLevel>(k % 3));
    }
  }
}

TEST_F(RingLogTest, TheDefaultRingFillsOneMebibyte) {
  auto log = RingLog::Open(path_);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  // At 512 bytes a slot this is 2048 slots, the header among them.
  EXPECT_EQ(fs::file_size(path_), 1024u * 1024u);
}

TEST_F(RingLogTest, KeepsItsPositionAcrossReopen) {
  {
    auto log = open(8);
    ASSERT_TRUE(log);
    write(*log, 0, 5);
  }
  for (int round = 1; round <= 2; ++round) {
    auto log = open(8);
    ASSERT_TRUE(log);
    // Reopening an intact file is not a reset, so ResetReason stays empty.
    EXPECT_EQ(log->ResetReason(), "");
    // Rounds write 5 to 9 and then 10 to 14. Numbering continues from the file, so 15 lines in
    // eight slots leave 7 to 14.
    write(*log, 5 * round, 5 * round + 5);
  }
  auto records = read();
  EXPECT_EQ(sequences(records), range(7, 15));
  EXPECT_EQ(records.front().text, "line 7");
  EXPECT_EQ(records.back().text, "line 14");
}

TEST_F(RingLogTest, CutsALongLineAtACharacterBoundary) {
  // A slot has 512 - 24 = 488 bytes for text. a487 plus a two-byte character would need 489, so
  // the whole character is dropped rather than half of it, and 487 bytes are kept.
  const std::string a487(487, 'a');
  struct Case {
    const char* what;
    std::string line;
    std::string kept;
  } cases[] = {
      {"a line that just fits", std::string(488, 'b'), std::string(488, 'b')},
      {"a two-byte character across the limit", a487 + "\xc3\xa9" + "tail", a487},
      {"a long line", std::string(5000, 'c'), std::string(488, 'c')},
      {"an empty line", "", ""},
  };
  auto log = open(8);
  ASSERT_TRUE(log);
  for (const auto& c : cases) ASSERT_TRUE(log->Append(kBase, RingLogLevel::kInfo, c.line).ok()) << c.what;
  auto records = read();
  // An empty line still makes a record, so there is one record per case.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].text, cases[i].kept) << cases[i].what;
}

TEST_F(RingLogTest, NeverShowsATornRecord) {
  // Four slots after six lines: slot 0 holds 4, slot 1 holds 5, slots 2 and 3 hold 2 and 3.
  auto log = open(4);
  ASSERT_TRUE(log);
  write(*log, 0, 4);
  const std::string beforeFour = fileBytes(path_);
  write(*log, 4, 5);
  const std::string beforeFive = fileBytes(path_);
  write(*log, 5, 6);
  const std::string clean = fileBytes(path_);
  // Byte offset of record slot i, just past the 512-byte header slot.
  auto slot = [](int i) { return static_cast<std::size_t>(1 + i) * 512; };

  // A record holds its sequence at 0, its time at 8, its level at 16 and its length at 18. At 20
  // is a checksum over bytes 0 to 19 plus the text, and the text starts at 24.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<std::uint64_t> shown;
  } cases[] = {
      {"a write over an older record that stopped after the sequence number",
       [&](std::string& b) { b.replace(slot(1) + 8, 504, beforeFive.substr(slot(1) + 8, 504)); },
       {2, 3, 4}},
      {"a write that stopped inside the text",
       [&](std::string& b) { b.replace(slot(1) + 26, 4, beforeFive.substr(slot(1) + 26, 4)); },
       {2, 3, 4}},
      {"a changed text byte", [&](std::string& b) { b[slot(3) + 24] ^= 0x20; }, {2, 4, 5}},
      {"a sequence number that still fits its slot", [&](std::string& b) { b[slot(0)] = 8; }, {2, 3, 5}},
      {"a length past the slot", [&](std::string& b) { b[slot(2) + 19] = 0x10; }, {3, 4, 5}},
      {"a record copied into another slot",
       [&](std::string& b) { b.replace(slot(2), 512, clean.substr(slot(1), 512)); },
       {3, 4, 5}},
      {"a copy that took a slot before the writer came past it",
       [&](std::string& b) { b.replace(slot(0), 512, beforeFour.substr(slot(0), 512)); },
       {2, 3, 5}},
      {"a slot never written", [&](std::string& b) { b.replace(slot(3), 512, std::string(512, '\0')); }, {2, 4, 5}},
  };
  // Most cases break the checksum: old text under a new sequence, one flipped letter, or sequence
  // 8 written into slot 0, where 8 mod 4 would still fit. Others set a length byte that gives over
  // 4096, or copy record 5 into slot 2 although 5 mod 4 names slot 1. One restores a valid record
  // 0 that lies outside the window of the newest four, 2 to 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = clean;
    c.damage(bytes);
    // Decoding still succeeds, because a bad slot is left out rather than failing the whole read.
    auto records = DecodeRingLog(bytes);
    ASSERT_TRUE(records.ok()) << records.error().Text();
    EXPECT_EQ(sequences(*records), c.shown);
    for (const auto& r : *records) EXPECT_EQ(r.text, "line " + std::to_string(r.sequence));
  }
}

TEST_F(RingLogTest, ReadsWhileAWriterWrites) {
  // Lines of changing length, so that a record read over a half-written one would differ.
  auto text = [](std::uint64_t k) { return "line " + std::to_string(k) + " " + std::string(k % 400, 'x'); };
  // 64 slots against 3000 lines, so the writer wraps the ring many times while the reader runs.
  auto log = open(64);
  ASSERT_TRUE(log);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t k = 0; k < 3000; ++k) {
      if (!log->Append(kBase, RingLogLevel::kInfo, text(k)).ok()) break;
    }
    done = true;
  });
  std::string fault;
  // reads == 0 forces at least one read even if the writer has already finished, and the loop
  // stops at the first fault.
  for (int reads = 0; fault.empty() && (!done || reads == 0); ++reads) {
    auto records = ReadRingLog(path_);
    if (!records.ok()) {
      fault = records.error().Text();
      break;
    }
    for (std::size_t i = 0; i < records->size() && fault.empty(); ++i) {
      const auto& r = (*records)[i];
      // A record whose text does not match its own sequence would be a half-written slot shown as
      // whole.
      if (r.text != text(r.sequence)) fault = "record " + std::to_string(r.sequence) + " shows " + r.text;
      if (i > 0 && (*records)[i - 1].sequence >= r.sequence) fault = "out of order at " + std::to_string(r.sequence);
    }
  }
  writer.join();
  EXPECT_EQ(fault, "");
  // Once the writer ends, the last 64 of its 3000 lines remain: 2936 to 2999.
  EXPECT_EQ(sequences(read()), range(3000 - 64, 3000));
}

// Both writers' lines, each writer's in the order it wrote them, and no sequence number lost
// or taken twice.
void expectAllLinesOnce(const std::vector<RingLogRecord>& records, const std::vector<std::string>& tags, int each) {
  // Sequences must run without a gap from 0 to tags × each - 1, since neither caller writes enough
  // lines to wrap.
  EXPECT_EQ(sequences(records), range(0, tags.size() * static_cast<std::size_t>(each)));
  for (const auto& tag : tags) {
    int next = 0;
    for (const auto& r : records) {
      // rfind at position 0 is a prefix test that picks this tag's records.
      if (r.text.rfind(tag + " ", 0) == 0) {
        EXPECT_EQ(r.text, tag + " " + std::to_string(next));
        ++next;
      }
    }
    EXPECT_EQ(next, each) << tag;
  }
}

TEST_F(RingLogTest, TwoHandlesNeverOverwriteEachOther) {
  constexpr int kEach = 400;
  // Two separate handles on one file, with 1000 slots for 800 lines, so no record wraps away.
  auto first = open(1000);
  auto second = open(1000);
  ASSERT_TRUE(first && second);
  auto run = [](RingLog* log, std::string tag) {
    for (int k = 0; k < kEach; ++k) {
      if (!log->Append(kBase, RingLogLevel::kInfo, tag + " " + std::to_string(k)).ok()) return;
    }
  };
  std::thread a(run, first.get(), "first");
  std::thread b(run, second.get(), "second");
  a.join();
  b.join();
  expectAllLinesOnce(read(), {"first", "second"}, kEach);
}

constexpr int kChildLines = 300;

// Started by TwoProcessesNeverOverwriteEachOther with these variables set, the test program
// writes its tagged lines into the ring and ends.
[[maybe_unused]] const bool kRingLogChild = [] {
  const char* file = std::getenv("QN_RING_LOG_FILE");
  const char* tag = std::getenv("QN_RING_LOG_TAG");
  // This initializer runs before main in every run of the test binary. Without both variables it
  // returns false and the tests run as usual.
  if (file == nullptr || tag == nullptr) return false;
  auto log = RingLog::Open(file, 1000);
  if (!log.ok()) {
    std::fprintf(stderr, "%s\n", log.error().Text().c_str());
    std::exit(1);
  }
  for (int k = 0; k < kChildLines; ++k) {
    auto written = (*log)->Append(kBase, RingLogLevel::kInfo, std::string(tag) + " " + std::to_string(k));
    if (!written.ok()) {
      std::fprintf(stderr, "%s\n", written.error().Text().c_str());
      std::exit(1);
    }
  }
  // The process ends here, so a child never reaches any test.
  std::exit(0);
}();

TEST_F(RingLogTest, TwoProcessesNeverOverwriteEachOther) {
  // The file does not exist yet: the two also race to make it.
  std::vector<std::string> tags = {"first", "second"};
  // Each entry starts as an error, so a child that never ran fails the check below.
  std::vector<Result<ProcessOutput>> outputs(tags.size(), Error("not run"));
  std::vector<std::thread> children;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // Each child is started from its own thread, so both run at once and race to create and fill
    // the file.
    children.emplace_back([&, i] {
      outputs[i] = RunAndCollect(
          {.program = selfProgram(),
           .hideWindow = true,
           .pipeStdout = true,
           .pipeStderr = true,
           .extraEnv = {{"QN_RING_LOG_FILE", path_.string()}, {"QN_RING_LOG_TAG", tags[i]}}},
          std::nullopt);
    });
  }
  for (auto& child : children) child.join();
  for (const auto& out : outputs) {
    ASSERT_TRUE(out.ok()) << out.error().Text();
    // The child's output is shown on a non-zero exit, because the child prints its error there.
    ASSERT_EQ(out->exitCode, 0) << out->stdoutText << out->stderrText;
  }
  // 600 lines in 1000 slots, so every line of both children must be present.
  expectAllLinesOnce(read(), tags, kChildLines);
}

// Bitwise reflected CRC-32, starting from all ones and inverted at the end, computed apart from
// the code under test.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xedb88320 ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Little-endian, lowest byte first, writing width bytes from offset at.
void putLE(std::string& bytes, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A header whose checksum holds, made the way the layout describes it.
std::string header(std::uint32_t version, std::uint32_t count) {
  // The magic is at 0, the version at 8, the slot size 512 at 12 and the count at 16, with a
  // CRC-32 over those first 20 bytes at 20.
  std::string h(512, '\0');
  h.replace(0, 8, "QNRINGLG");
  putLE(h, 8, version, 4);
  putLE(h, 12, 512, 4);
  putLE(h, 16, count, 4);
  putLE(h, 20, crc32(std::string_view(h).substr(0, 20)), 4);
  return h;
}

// The write position, with its checksum, as it lies at byte 24 of the header.
std::string position(std::uint64_t next) {
  // The eight-byte next sequence, followed by a CRC-32 over those eight bytes.
  std::string p(12, '\0');
  putLE(p, 0, next, 8);
  putLE(p, 8, crc32(std::string_view(p).substr(0, 8)), 4);
  return p;
}

TEST_F(RingLogTest, GoesOnAfterARecordWhosePositionWasNeverWritten) {
  {
    auto log = open(8);
    ASSERT_TRUE(log);
    write(*log, 0, 3);
  }
  // A crash after the record of line 2 and before the position after it.
  {
    auto f = SharedFile::OpenOrCreate(path_);
    // Position 2 leaves record 2 in the file while the position says it was never written.
    ASSERT_TRUE(f.ok() && f->WriteAt(24, position(2)).ok());
  }
  auto log = open(8);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->ResetReason(), "");
  write(*log, 3, 4);
  EXPECT_EQ(sequences(read()), range(0, 4));
}

TEST_F(RingLogTest, ReadsAFileMadeToTheLayout) {
  // Two records made by hand: the layout is what other readers of the bundle rely on.
  std::string bytes = header(1, 2) + std::string(2 * 512, '\0');
  // A next sequence of 8 with two slots makes 6 and 7 the window.
  bytes.replace(24, 12, position(8));
  struct Made {
    std::uint64_t sequence;
    std::int64_t ns;
    std::uint8_t level;
    std::string text;
  } made[] = {{7, 1700000000123456789, 2, "newest"}, {6, -5, 1, "older"}};
  for (const auto& m : made) {
    std::string r(512, '\0');
    putLE(r, 0, m.sequence, 8);
    putLE(r, 8, static_cast<std::uint64_t>(m.ns), 8);
    putLE(r, 16, m.level, 1);
    putLE(r, 18, m.text.size(), 2);
    r.replace(24, m.text.size(), m.text);
    // The checksum covers the 20 fixed bytes and the text, not the zero padding after it.
    putLE(r, 20, crc32(r.substr(0, 20) + m.text), 4);
    // Slot 1 + sequence mod 2: sequence 7 goes to slot 2 and 6 to slot 1.
    bytes.replace((1 + m.sequence % 2) * 512, 512, r);
  }
  auto records = DecodeRingLog(bytes);
  ASSERT_TRUE(records.ok()) << records.error().Text();
  ASSERT_EQ(records->size(), 2u);
  // Records come out oldest first. Level 1 reads as a warning and 2 as an error, and a negative
  // nanosecond time is kept.
  EXPECT_EQ((*records)[0].text, "older");
  EXPECT_EQ((*records)[0].level, RingLogLevel::kWarning);
  EXPECT_EQ((*records)[0].time, WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(-5))));
  EXPECT_EQ((*records)[1].text, "newest");
  EXPECT_EQ((*records)[1].level, RingLogLevel::kError);
  EXPECT_EQ((*records)[1].time.time_since_epoch(), std::chrono::nanoseconds(1700000000123456789));
}

TEST_F(RingLogTest, StartsABadFileAfreshWithALine) {
  // Builds a real two-line file for a given count, keeps its bytes and deletes it, so each case
  // starts from nothing.
  auto ringOf = [&](std::uint32_t count) {
    {
      auto log = open(count);
      if (log) write(*log, 0, 2);
    }
    std::string bytes = fileBytes(path_);
    fs::remove(path_);
    return bytes;
  };
  const std::string ringOf4 = ringOf(4), ringOf8 = ringOf(8);
  std::string oldText;
  for (int i = 0; i < 200; ++i) oldText += "2024/05/17 09:03:07 adapter line " + std::to_string(i) + "\n";
  auto flipped = [](std::string b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // Byte 17 lies in the count field under the header checksum, and byte 26 in the write position.
  // 4608 - 100 = 4508. A count mismatch or a bad position still leaves the file readable as it
  // stands.
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t sparseSize;  // instead of bytes: a file of zeros this large
    const char* reason;
    bool readable;  // the reader still shows its records
  } cases[] = {
      {"the text log of an older build", oldText, 0, "not a ring log", false},
      {"shorter than its header", "QNRINGLG", 0, "shorter than its header", false},
      {"a damaged header", flipped(ringOf8, 17), 0, "its header does not hold", false},
      {"an unknown version", header(2, 8) + std::string(8 * 512, '\0'), 0, "version 2 is not known", false},
      {"made for another count", ringOf4, 0, "it was made for 4 records, not 8", true},
      {"cut short", ringOf8.substr(0, ringOf8.size() - 100), 0, "it has 4508 bytes, not 4608", false},
      {"a damaged write position", flipped(ringOf8, 26), 0, "its write position does not hold", true},
      {"far larger than any ring", "", 40u << 20, "not a ring log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sparse 40 MiB file avoids writing that many bytes.
    if (c.sparseSize > 0) {
      auto f = SharedFile::OpenOrCreate(path_);
      ASSERT_TRUE(f.ok() && f->Resize(c.sparseSize).ok());
    } else {
      putFile(path_, c.bytes);
    }
    EXPECT_EQ(ReadRingLog(path_).ok(), c.readable);

    // Opening with count 8 replaces every bad file with a new 4608-byte ring. Its first record,
    // sequence 0, is a warning that names the reason.
    auto log = open(8);
    ASSERT_TRUE(log);
    EXPECT_NE(log->ResetReason().find(c.reason), std::string::npos) << log->ResetReason();
    EXPECT_EQ(fs::file_size(path_), 9u * 512u);
    ASSERT_TRUE(log->Append(kBase, RingLogLevel::kInfo, "after").ok());
    auto records = read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "ring log log.bin started afresh: " + log->ResetReason());
    EXPECT_EQ(records[0].level, RingLogLevel::kWarning);
    EXPECT_EQ(records[1].text, "after");
    EXPECT_EQ(records[1].sequence, 1u);
    // The log is closed before removal, so the next case opens a fresh file.
    log.reset();
    fs::remove(path_);
  }
}

TEST_F(RingLogTest, AHeaderDamagedWhileOpenIsStartedAfreshByTheNextLine) {
  auto log = open(8);
  ASSERT_TRUE(log);
  write(*log, 0, 3);
  EXPECT_EQ(log->ResetReason(), "") << "a new file is no fault";
  {
    auto other = SharedFile::OpenOrCreate(path_);
    ASSERT_TRUE(other.ok());
    // A second handle overwrites the magic while the first stays open.
    ASSERT_TRUE(other->WriteAt(0, "garbage!").ok());
  }
  // The next append finds the damaged header and restarts the ring, writing the reset line before
  // this one.
  ASSERT_TRUE(log->Append(kBase, RingLogLevel::kInfo, "after").ok());
  auto records = read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "ring log log.bin started afresh: not a ring log");
  EXPECT_EQ(records[1].text, "after");
}

TEST(RingLogOpenTest, RefusesACountOutsideTheLayout) {
  // Both zero and one past kRingLogMaxRecords are refused, and the refusal comes before any file
  // is made.
  for (std::uint32_t count : {0u, kRingLogMaxRecords + 1}) {
    auto log = RingLog::Open(fs::temp_directory_path() / "qn-ringlog-never-made.bin", count);
    EXPECT_FALSE(log.ok()) << count;
  }
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "qn-ringlog-never-made.bin"));
}

}  // namespace
}  // namespace qn::platform
