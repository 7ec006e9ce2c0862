/*
 * Encodes and checks the ring log's header and record slots, decodes a whole file's bytes into
 * records, and implements the writer. Append takes fileMu_ and then the file's cross-process lock;
 * Open takes only the file lock. Both read the position through nextLocked. writeLocked puts each
 * record before the position after it, so a crash leaves the position at most behind; Open catches
 * it up through nextAfterNewestLocked. A header or size that fails its checks makes a writer
 * rebuild the file through resetLocked, while readers report a decode error. Readers take no lock
 * and rely on each record's checksum and slot.
 */
#include "internal/platform/ring_log.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "internal/platform/file_io.h"

namespace qn::platform {
namespace {

constexpr std::string_view kMagic = "QNRINGLG";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPositionAt = 24;    // next sequence number and its checksum
constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kRecordHead = 24;    // sequence, time, level, length, checksum
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 63;

// Reflected CRC-32 with polynomial 0xEDB88320, its table built on first use. It inverts on entry
// and exit, so passing an earlier result as crc continues the checksum over a further piece;
// recordBytes uses this to cover bytes 0-19 and the text without joining them.
std::uint32_t crcUpdate(std::uint32_t crc, std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Builds the value from its highest byte down, which reads little-endian: bytes 01 02 at width 2
// give 0x0201.
std::uint64_t getLE(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Stores the lowest byte first and drops bits beyond width: 0x1234 at width 1 stores 0x34.
void putLE(std::string& bytes, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header slot plus count record slots: 2047 records give 2048 * 512 = 1,048,576 bytes.
std::uint64_t fileSize(std::uint32_t count) { return (std::uint64_t{count} + 1) * kRingLogSlotSize; }

Error decodeError(std::string what) { return Error("ring log: " + std::move(what), ErrorKind::kDecode); }

// What is wrong with a header, if anything, and the record count it names.
struct HeaderCheck {
  std::uint32_t count = 0;
  std::string problem;  // empty when the header holds
  ErrorKind kind = ErrorKind::kDecode;
};

// Checks run in order: length, magic, header checksum, then version, so a damaged header is
// reported as damaged, not as an unknown version. Only an unknown version is kUnsupported. The
// position at 24-35 is not checked here: nextLocked checks it for writers, and readers do not use
// it.
HeaderCheck checkHeader(std::string_view header) {
  if (header.size() < kHeaderSize) return {.problem = "shorter than its header"};
  if (header.substr(0, kMagic.size()) != kMagic) return {.problem = "not a ring log"};
  if (crcUpdate(0, header.substr(0, 20)) != getLE(header, 20, 4)) return {.problem = "its header does not hold"};
  if (auto version = getLE(header, 8, 4); version != kVersion) {
    return {.problem = fmt::format("version {} is not known", version), .kind = ErrorKind::kUnsupported};
  }
  if (getLE(header, 12, 4) != kRingLogSlotSize) return {.problem = "its slot size is not 512"};
  auto count = static_cast<std::uint32_t>(getLE(header, 16, 4));
  if (count == 0 || count > kRingLogMaxRecords) return {.problem = fmt::format("{} records cannot be", count)};
  return {.count = count};
}

// The position has its own checksum, apart from the header's, so it can be rewritten alone after
// every record.
std::string positionBytes(std::uint64_t next) {
  std::string bytes(12, '\0');
  putLE(bytes, 0, next, 8);
  putLE(bytes, 8, crcUpdate(0, std::string_view(bytes).substr(0, 8)), 4);
  return bytes;
}

std::string headerBytes(std::uint32_t count, std::uint64_t next) {
  std::string slot(kRingLogSlotSize, '\0');
  slot.replace(0, kMagic.size(), kMagic);
  putLE(slot, 8, kVersion, 4);
  putLE(slot, 12, kRingLogSlotSize, 4);
  putLE(slot, 16, count, 4);
  putLE(slot, 20, crcUpdate(0, std::string_view(slot).substr(0, 20)), 4);
  slot.replace(kPositionAt, 12, positionBytes(next));
  return slot;
}

// The line's first kRingLogMaxText bytes at most, never ending inside a character.
std::string_view cut(std::string_view text) {
  if (text.size() <= kRingLogMaxText) return text;
  std::size_t n = kRingLogMaxText;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Byte 17 and the bytes after the text stay zero from the slot's fill. Times before the epoch are
// stored as two's complement and come back through the int64 cast in DecodeRingLog.
std::string recordBytes(std::uint64_t sequence, WallTime time, RingLogLevel level, std::string_view text) {
  text = cut(text);
  std::string slot(kRingLogSlotSize, '\0');
  putLE(slot, 0, sequence, 8);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  putLE(slot, 8, static_cast<std::uint64_t>(ns), 8);
  putLE(slot, 16, static_cast<std::uint8_t>(level), 1);
  putLE(slot, 18, text.size(), 2);
  slot.replace(kRecordHead, text.size(), text);
  // The checksum covers bytes 0-19 and only length bytes of text, not the padding.
  std::uint32_t crc = crcUpdate(crcUpdate(0, std::string_view(slot).substr(0, 20)), text);
  putLE(slot, 20, crc, 4);
  return slot;
}

}  // namespace

Result<std::vector<RingLogRecord>> DecodeRingLog(std::string_view bytes) {
  auto header = checkHeader(bytes);
  if (!header.problem.empty()) return Error("ring log: " + header.problem, header.kind);
  const std::uint32_t count = header.count;
  // Only the exact size is accepted, so a copy cut short is rejected whole rather than decoded in
  // part.
  if (bytes.size() != fileSize(count)) {
    return decodeError(fmt::format("{} bytes, not the {} of {} records", bytes.size(), fileSize(count), count));
  }
  std::vector<RingLogRecord> records;
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    std::string_view r = bytes.substr((std::size_t{slot} + 1) * kRingLogSlotSize, kRingLogSlotSize);
    std::uint64_t sequence = getLE(r, 0, 8);
    std::size_t length = getLE(r, 18, 2);
    std::uint64_t level = getLE(r, 16, 1);
    // A slot never written, one caught half written or a record left in the wrong slot.
    if (length > kRingLogMaxText || level > 2 || sequence >= kSequenceLimit || sequence % count != slot) continue;
    std::string_view text = r.substr(kRecordHead, length);
    if (crcUpdate(crcUpdate(0, r.substr(0, 20)), text) != getLE(r, 20, 4)) continue;
    auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(getLE(r, 8, 8)));
    records.push_back({.sequence = sequence,
                       .time = WallTime(std::chrono::duration_cast<WallTime::duration>(ns)),
                       .level = static_cast<RingLogLevel>(level),
                       .text = std::string(text)});
  }
  // Slot order wraps: once the ring has gone round, slot 0 can hold a newer record than slot 3.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  // A copy that took a slot before a writer came past it holds a record of an earlier lap.
  if (!records.empty() && records.back().sequence >= count) {
    std::uint64_t oldest = records.back().sequence - count + 1;
    records.erase(records.begin(), std::find_if(records.begin(), records.end(),
                                                [&](const auto& r) { return r.sequence >= oldest; }));
  }
  return records;
}

Result<std::vector<RingLogRecord>> ReadRingLog(const std::filesystem::path& path) {
  auto file = File::OpenRegular(path);
  if (!file) return file.error();
  auto info = file->Stat();
  if (!info) return info.error();
  // Checked before reading, so a large file of something else is never taken in whole.
  if (info->size > fileSize(kRingLogMaxRecords)) {
    return decodeError(fmt::format("{} bytes, more than a ring log holds", info->size));
  }
  // Reads until a read returns 0 and keeps only what arrived; a file that shrank meanwhile then
  // fails the size check in DecodeRingLog.
  std::string bytes(static_cast<std::size_t>(info->size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = file->ReadAt(done, std::span<char>(bytes.data() + done, bytes.size() - done));
    if (!n) return n.error();
    if (*n == 0) break;
    done += *n;
  }
  bytes.resize(done);
  return DecodeRingLog(bytes);
}

// count is checked before the file is touched. Open takes no fileMu_, since no other task can
// reach the new object yet. Unlock comes before next is tested, so the lock is released on an
// error too; a reset's reason lands in resetReason_.
Result<std::unique_ptr<RingLog>> RingLog::Open(const std::filesystem::path& path, std::uint32_t count) {
  if (count == 0 || count > kRingLogMaxRecords) {
    return Error(fmt::format("ring log {}: {} records cannot be", path.string(), count), ErrorKind::kInvalidArgument);
  }
  auto file = SharedFile::OpenOrCreate(path);
  if (!file) return file.error();
  std::unique_ptr<RingLog> log(new RingLog(std::move(*file), path, count));
  if (auto st = log->file_.Lock(); !st) return st.error();
  auto next = log->nextLocked(true, &log->resetReason_);
  log->file_.Unlock();
  if (!next) return next.error();
  return log;
}

// The locks are taken as fileMu_ then the file's lock, and released in reverse. A reset here has
// no caller to report to, but its warning record stays in the file.
Status RingLog::Append(WallTime time, RingLogLevel level, std::string_view text) {
  std::lock_guard lock(fileMu_);
  if (auto st = file_.Lock(); !st) return st;
  std::string reason;
  auto next = nextLocked(false, &reason);
  Status written = next ? writeLocked(*next, time, level, text) : Status(next.error());
  file_.Unlock();
  return written;
}

// A fresh file at Open resets with no reason; a truncated or damaged file resets with one. On
// Append the position is trusted as it is; only Open scans the records for a lagging position. A
// short header read is resized, so checkHeader sees its real length.
Result<std::uint64_t> RingLog::nextLocked(bool atOpen, std::string* reason) {
  auto size = file_.Size();
  if (!size) return size.error();
  std::string header(kHeaderSize, '\0');
  auto got = file_.ReadAt(0, header);
  if (!got) return got.error();
  header.resize(*got);
  if (*size == 0 && atOpen) {
    // A new file: nothing to say about it.
  } else if (auto check = checkHeader(header); !check.problem.empty()) {
    *reason = check.problem;
  } else if (check.count != count_) {
    *reason = fmt::format("it was made for {} records, not {}", check.count, count_);
  } else if (*size != fileSize(count_)) {
    *reason = fmt::format("it has {} bytes, not {}", *size, fileSize(count_));
  } else if (crcUpdate(0, std::string_view(header).substr(kPositionAt, 8)) != getLE(header, kPositionAt + 8, 4) ||
             getLE(header, kPositionAt, 8) >= kSequenceLimit) {
    *reason = "its write position does not hold";
  } else if (!atOpen) {
    return getLE(header, kPositionAt, 8);
  } else {
    return nextAfterNewestLocked(getLE(header, kPositionAt, 8));
  }
  if (auto st = resetLocked(*reason); !st) return st.error();
  // After a reset with a reason, record 0 holds the warning, so the next record is 1; a new file
  // has no record and starts at 0.
  return std::uint64_t{reason->empty() ? 0u : 1u};
}

Result<std::uint64_t> RingLog::nextAfterNewestLocked(std::uint64_t next) {
  std::string bytes(static_cast<std::size_t>(fileSize(count_)), '\0');
  auto got = file_.ReadAt(0, bytes);
  if (!got) return got.error();
  bytes.resize(*got);
  auto records = DecodeRingLog(bytes);
  if (!records) return records.error();
  // A crash between a record and the position written after it leaves the position behind.
  if (records->empty() || records->back().sequence < next) return next;
  next = records->back().sequence + 1;
  if (auto st = file_.WriteAt(kPositionAt, positionBytes(next)); !st) return st.error();
  return next;
}

Status RingLog::resetLocked(const std::string& reason) {
  // Emptied first, so that no record of the old content survives in a slot.
  if (auto st = file_.Resize(0); !st) return st;
  if (auto st = file_.Resize(fileSize(count_)); !st) return st;
  // The header starts at position 0, so the warning record takes sequence 0, and writeLocked moves
  // the position to 1.
  if (auto st = file_.WriteAt(0, headerBytes(count_, 0)); !st) return st;
  if (reason.empty()) return Ok();
  return writeLocked(0, std::chrono::system_clock::now(), RingLogLevel::kWarning,
                     fmt::format("ring log {} started afresh: {}", path_.filename().string(), reason));
}

Status RingLog::writeLocked(std::uint64_t sequence, WallTime time, RingLogLevel level, std::string_view text) {
  // Slot 0 is the header. With count 2047, sequence 2047 returns to slot 1 and overwrites sequence
  // 0. The record is written before the position, so a crash between the two writes leaves the
  // position behind the newest record, never ahead of it.
  std::uint64_t slot = 1 + sequence % count_;
  if (auto st = file_.WriteAt(slot * kRingLogSlotSize, recordBytes(sequence, time, level, text)); !st) return st;
  return file_.WriteAt(kPositionAt, positionBytes(sequence + 1));
}

}  // namespace qn::platform
