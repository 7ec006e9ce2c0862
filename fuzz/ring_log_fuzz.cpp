// The adapter library's ring log "log.bin" as a crash, a disk fault, an older build or a copy
// taken mid-write may have left it. A reader shows records in order and within the ring, or
// reports an error; a writer always gets a ring it can write, whose newest record is its own.

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_check.h"
#include "fuzz/run_folder.h"
#include "internal/platform/ring_log.h"

namespace {

using namespace qn;
namespace fs = std::filesystem;

const fs::path& folder() { return fuzz::RunFolder("qn-ringlog-fuzz"); }

std::uint32_t countOf(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[16 + static_cast<std::size_t>(i)]);
  return v;
}

// What every decoded ring must be: oldest first, each sequence once, no more than the ring
// holds and none older than the newest minus its size.
void checkRecords(const std::vector<platform::RingLogRecord>& records, std::uint32_t count) {
  QN_FUZZ_CHECK(records.size() <= count, "more records than slots");
  for (std::size_t i = 0; i < records.size(); ++i) {
    QN_FUZZ_CHECK(records[i].text.size() <= platform::kRingLogMaxText, "a text longer than a record holds");
    QN_FUZZ_CHECK(records[i].level <= platform::RingLogLevel::kError, "a level that does not exist");
    if (i > 0) QN_FUZZ_CHECK(records[i - 1].sequence < records[i].sequence, "records out of order");
  }
  if (!records.empty()) {
    QN_FUZZ_CHECK(records.back().sequence - records.front().sequence < count, "a record of an earlier lap shown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::AsText(data, size));
  auto decoded = platform::DecodeRingLog(bytes);
  if (decoded.ok()) checkRecords(*decoded, countOf(bytes));

  // The seeds are rings of 4 records, so that a writer keeps what they hold.
  const fs::path file = folder() / "log.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto ring = platform::RingLog::Open(file, 4);
  QN_FUZZ_CHECK(ring.ok(), "a writer could not open the ring");
  const bool kept = (*ring)->ResetReason().empty() && size > 0;
  QN_FUZZ_CHECK(!kept || decoded.ok(), "a writer kept a file that a reader refuses");
  QN_FUZZ_CHECK((*ring)->Append(WallTime(), platform::RingLogLevel::kError, "fuzz line").ok(), "a write failed");
  auto after = platform::ReadRingLog(file);
  QN_FUZZ_CHECK(after.ok(), "a written ring does not read");
  checkRecords(*after, 4);
  QN_FUZZ_CHECK(!after->empty() && after->back().text == "fuzz line", "the newest record is not the one written");
  if (!kept) {
    // Started afresh: the reason, when there was a file to give one, then the line.
    QN_FUZZ_CHECK(after->size() == (size > 0 ? 2u : 1u), "a ring started afresh holds old records");
  }
  return 0;
}
