// The tunnel-service library's ring log "log.bin": a file of fixed size that keeps the
// newest log lines of the tunnel device. The tunnel service writes it in place; writers in
// several processes take turns through the file's lock, and anyone (the log bundle too) may
// copy or read it at any moment, so a reader skips a record caught half written.
//
// Layout, all numbers little-endian: 1 + count slots of 512 bytes.
// Slot 0, the header:
//    0  8  magic "QNRINGLG"
//    8  4  version, 1
//   12  4  slot size, 512
//   16  4  count: the record slots after the header, 1 to 65535
//   20  4  CRC-32 of bytes 0-19
//   24  8  next: the sequence number that the next record takes, below 2^63
//   32  4  CRC-32 of bytes 24-31
//   36     zero
// Slot 1 + s % count holds the record of sequence number s:
//    0  8  sequence number s, below 2^63
//    8  8  time: signed nanoseconds since the Unix epoch
//   16  1  level: 0 info, 1 warning, 2 error
//   17  1  zero
//   18  2  text length n, at most 488
//   20  4  CRC-32 of bytes 0-19 and of the text
//   24  n  the text, UTF-8; then zero
// A reader shows the records whose checksum holds and that lie in their own slot, the
// newest count of them, by sequence number: the oldest first. A header that does not hold
// is an error for a reader; a writer starts such a file afresh and says so in its first record.
// A record is written before the position after it: a writer that opens the file goes on
// after the newest record when the position lags behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/shared_file.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

inline constexpr std::size_t kRingLogSlotSize = 512;
inline constexpr std::size_t kRingLogMaxText = 488;  // a longer line is cut there
inline constexpr std::uint32_t kRingLogMaxRecords = 65535;
// With its header, the ring fills 1 MiB.
inline constexpr std::uint32_t kRingLogRecords = 2047;

enum class RingLogLevel : std::uint8_t { kInfo = 0, kWarning = 1, kError = 2 };

struct RingLogRecord {
  std::uint64_t sequence = 0;
  WallTime time;
  RingLogLevel level = RingLogLevel::kInfo;
  std::string text;
};

// The records of a ring log's bytes, oldest first; an error (kDecode, kUnsupported) when the
// header does not hold or the size does not match it.
Result<std::vector<RingLogRecord>> DecodeRingLog(std::string_view bytes);
// The same for the file as it is at this moment, while writers go on.
Result<std::vector<RingLogRecord>> ReadRingLog(const std::filesystem::path& path);

class RingLog {
 public:
  // Opens the ring log of count records at path, creating it when missing. A file whose
  // header or size does not hold, or that was made for another count, is started afresh.
  static Result<std::unique_ptr<RingLog>> Open(const std::filesystem::path& path,
                                               std::uint32_t count = kRingLogRecords);

  // Writes one line as the newest record, over the oldest once the ring is full. Safe from
  // several tasks, and beside writers of other handles or processes.
  Status Append(WallTime time, RingLogLevel level, std::string_view text);

  // Why Open started an existing file afresh; empty when it kept the file's records (or
  // made a new file).
  const std::string& ResetReason() const { return resetReason_; }

 private:
  RingLog(SharedFile file, std::filesystem::path path, std::uint32_t count)
      : file_(std::move(file)), path_(std::move(path)), count_(count) {}
  // With the file's lock held: the sequence number that the next record takes, after
  // starting the file afresh when its header does not hold (reason names why).
  Result<std::uint64_t> nextLocked(bool atOpen, std::string* reason);
  // The position, or the sequence number after the newest record when that is later.
  Result<std::uint64_t> nextAfterNewestLocked(std::uint64_t next);
  Status resetLocked(const std::string& reason);
  Status writeLocked(std::uint64_t sequence, WallTime time, RingLogLevel level, std::string_view text);

  std::mutex fileMu_;  // the file's lock is held per handle: tasks of this object take turns here
  SharedFile file_;
  std::filesystem::path path_;
  std::uint32_t count_;
  std::string resetReason_;
};

}  // namespace qn::platform
