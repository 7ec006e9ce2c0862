/*
 * Writes zip archives in one pass. Each entry gets a local header with zero checksum and sizes,
 * then its deflated bytes, then a data descriptor. ZipWriter::Impl keeps a CentralEntry for each
 * entry so that close() can write the central directory and end record after the last entry.
 * Impl::offset counts every byte written, and that count gives each header's position and the
 * directory's position. Inputs reach addEntry through addTail, which opens the file (optionally
 * refusing links below a folder) and picks the byte range; ZipFiles drives this for each input.
 * All adds must come before close(), after which addEntry fails.
 */
#include "internal/util/zipper/zipper.h"

#include <zlib.h>

#include <fmt/chrono.h>

#include <ctime>
#include <limits>
#include <string>

#include "internal/platform/file_io.h"
#include "internal/util/debug/log.h"

namespace qn::zipper {
namespace {

// Zip records are little-endian.
void put16(std::string& out, std::uint32_t v) {
  // Low byte first: put16(out, 0x1234) appends 0x34 and then 0x12. put32 writes the low half
  // before the high half.
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Sizes and offsets go into 32-bit fields, so addEntry refuses anything that reaches this value;
// no Zip64 records are ever written.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kChunk = 1 << 20;
// The Unix regular-file type bits, or'ed into the mode that is stored in the high half of the
// external attributes.
constexpr std::uint32_t kUnixRegularFile = 0100000;

// What the central directory needs for one entry, kept from addEntry until close().
struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t unixTime = 0;
  std::uint64_t offset = 0;
};

// Extended timestamp field: the modification time in Unix seconds.
std::string timestampExtra(std::uint32_t unixTime) {
  // The header tag, a data length of 5, a flags byte of 1 saying only the modification time
  // follows, then the 4-byte time.
  std::string extra;
  put16(extra, 0x5455);
  put16(extra, 5);
  extra += '\x01';
  put32(extra, unixTime);
  return extra;
}

}  // namespace

struct ZipWriter::Impl {
  platform::File file;
  std::filesystem::path path;
  // Bytes written so far. Only write() may advance it, or the recorded header offsets and the
  // directory position come out wrong.
  std::uint64_t offset = 0;
  std::vector<CentralEntry> entries;
  bool closed = false;

  Status write(std::string_view bytes) {
    if (Status st = file.Write(bytes); !st) return st;
    offset += bytes.size();
    return Ok();
  }

  // Adds the bytes [start, start + length) of an open file as one entry.
  Status addEntry(const platform::File& in, const platform::FileInfo& info, std::string name,
                  std::uint64_t start, std::uint64_t length) {
    if (closed) return Error("zip: archive is closed", ErrorKind::kInvalidArgument);
    // Offsets and sizes must fit the 32-bit fields, and the entry count must fit the 16-bit count
    // in the end record.
    if (length >= kMax32 || offset >= kMax32 || entries.size() >= 0xffff) {
      return Error("zip: archive too large for " + name, ErrorKind::kUnsupported);
    }
    CentralEntry e;
    e.name = std::move(name);
    e.offset = offset;
    e.flags = 0x8;  // sizes and checksum follow the data
    for (unsigned char c : e.name) {
      // Any byte of 0x80 or above sets general-purpose bit 11, which tells readers the name is
      // UTF-8.
      if (c >= 0x80) e.flags |= 0x800;  // UTF-8 name
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(info.modTime.time_since_epoch()).count();
    // Times before the epoch become 0, and times past the 32-bit range are clamped to its top.
    e.unixTime = secs < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(secs, kMax32));
    std::tm local = fmt::localtime(static_cast<std::time_t>(secs));
    if (local.tm_year >= 80) {
      // DOS time packs the hour, the minute and the second halved. For 14:37:09 this gives
      // (14<<11)|(37<<5)|4 = 29860, so an odd second rounds down.
      e.dosTime = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
      // The year counts from 1980 in bits 9 and up, the month 1-12 sits in bits 5-8 and the day in
      // bits 0-4. Earlier years can't be stored, hence the fallback below.
      e.dosDate = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    } else {
      e.dosDate = (1 << 5) | 1;  // 1980-01-01
    }
    e.mode = info.mode;

    std::string header;
    put32(header, 0x04034b50);
    put16(header, 20);  // version needed: deflate
    put16(header, e.flags);
    put16(header, 8);  // deflate
    put16(header, e.dosTime);
    put16(header, e.dosDate);
    // The CRC and both sizes stay zero here; flag 0x8 moves the real values into the descriptor
    // after the data.
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    std::string extra = timestampExtra(e.unixTime);
    put16(header, static_cast<std::uint32_t>(e.name.size()));
    put16(header, static_cast<std::uint32_t>(extra.size()));
    header += e.name;
    header += extra;
    if (Status st = write(header); !st) return st;

    z_stream z{};
    // Window bits of -15 give raw deflate without the zlib header and trailer, which is the form
    // zip entries hold.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("zip: deflate init failed", ErrorKind::kIo);
    }
    std::string inBuf(kChunk, '\0');
    std::string outBuf(kChunk, '\0');
    std::uint32_t crc = crc32(0, nullptr, 0);
    std::uint64_t done = 0;
    Status readStatus = Ok();
    Status writeStatus = Ok();
    bool finished = false;
    // Each pass reads at most one chunk, updates the CRC and feeds the deflater. The pass that
    // reads nothing, or reaches length, finishes the stream. An empty range still runs one pass
    // and writes a tiny finished stream.
    while (!finished && writeStatus) {
      std::size_t got = 0;
      // After a read error no further reads happen, so got stays 0 and this pass finishes the
      // entry.
      if (done < length && readStatus) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
        auto n = in.ReadAt(start + done, std::span<char>(inBuf.data(), want));
        if (!n) readStatus = n.error();
        else got = *n;
      }
      // A read error or a file that shrank ends the entry with what was read, so the archive
      // stays well-formed.
      bool last = got == 0 || done + got >= length;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(inBuf.data()), static_cast<uInt>(got));
      done += got;
      z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
      z.avail_in = static_cast<uInt>(got);
      int flush = last ? Z_FINISH : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
        z.avail_out = static_cast<uInt>(outBuf.size());
        rc = deflate(&z, flush);
        std::size_t produced = outBuf.size() - z.avail_out;
        if (produced > 0) writeStatus = write(std::string_view(outBuf.data(), produced));
      } while (writeStatus && (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
      finished = last;
    }
    e.compressed = z.total_out;
    // This is done rather than length, so a short read records the bytes actually stored.
    e.size = done;
    e.crc = crc;
    // The deflater is ended before any early return, so a write failure still frees it.
    deflateEnd(&z);
    if (!writeStatus) return writeStatus;

    std::string descriptor;
    put32(descriptor, 0x08074b50);
    put32(descriptor, e.crc);
    put32(descriptor, static_cast<std::uint32_t>(e.compressed));
    put32(descriptor, static_cast<std::uint32_t>(e.size));
    if (Status st = write(descriptor); !st) return st;
    entries.push_back(std::move(e));
    // After a read error the entry is still complete and counted, but the error goes to the
    // caller.
    return readStatus;
  }

  Status close() {
    // Second and later calls do nothing, so an explicit Close followed by the destructor writes
    // the directory only once.
    if (closed) return Ok();
    closed = true;
    std::string dir;
    for (const auto& e : entries) {
      std::string extra = timestampExtra(e.unixTime);
      put32(dir, 0x02014b50);
      put16(dir, (3 << 8) | 20);  // made by Unix, so the mode is read from the attributes
      put16(dir, 20);
      put16(dir, e.flags);
      put16(dir, 8);
      put16(dir, e.dosTime);
      put16(dir, e.dosDate);
      put32(dir, e.crc);
      put32(dir, static_cast<std::uint32_t>(e.compressed));
      put32(dir, static_cast<std::uint32_t>(e.size));
      put16(dir, static_cast<std::uint32_t>(e.name.size()));
      put16(dir, static_cast<std::uint32_t>(extra.size()));
      put16(dir, 0);  // comment
      put16(dir, 0);  // disk
      put16(dir, 0);  // internal attributes
      // The mode sits in the high 16 bits together with the regular-file type: mode 0640 becomes
      // 0100640 << 16.
      put32(dir, (kUnixRegularFile | e.mode) << 16);
      put32(dir, static_cast<std::uint32_t>(e.offset));
      dir += e.name;
      dir += extra;
    }
    std::uint64_t dirOffset = offset;
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The count on this disk and the total are the same, because the archive is a single file.
    put16(end, static_cast<std::uint32_t>(entries.size()));
    put16(end, static_cast<std::uint32_t>(entries.size()));
    put32(end, static_cast<std::uint32_t>(dir.size()));
    put32(end, static_cast<std::uint32_t>(dirOffset));
    put16(end, 0);
    Status st = write(dir + end);
    Status closedSt = file.Close();
    // A write error wins over a close error; the file is closed in either case.
    return st ? closedSt : st;
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// A writer dropped without Close still gets its directory written, but the resulting status is
// discarded.
ZipWriter::~ZipWriter() {
  if (impl_) (void)impl_->close();
}

Result<ZipWriter> ZipWriter::Create(const std::filesystem::path& path) {
  // Truncates the file, so an existing archive at the path is replaced.
  auto f = platform::File::CreateOrTruncate(path, 0666);
  if (!f) return f.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(*f);
  impl->path = path;
  return ZipWriter(std::move(impl));
}

Status ZipWriter::Close() { return impl_->close(); }
std::size_t ZipWriter::Entries() const { return impl_->entries.size(); }

namespace {

// With no folder given, the file is opened directly as a regular file. Otherwise the path is made
// relative to the folder: /u/a/x.log below /u gives a/x.log. A path elsewhere gives one starting
// with .., or an empty one, and is rejected before anything is opened.
Result<platform::File> openInput(const ZipInput& input) {
  if (input.linkFreeBelow.empty()) return platform::File::OpenRegular(input.path);
  std::error_code ec;
  auto relative = input.path.lexically_relative(input.linkFreeBelow);
  if (relative.empty() || *relative.begin() == "..") {
    return Error("open " + input.path.string() + ": outside " + input.linkFreeBelow.string(),
                 ErrorKind::kInvalidArgument);
  }
  // The relative path is resolved beneath the folder rather than from the root.
  return platform::File::OpenRegularBeneath(input.linkFreeBelow, relative);
}

Status addTail(ZipWriter::Impl& archive, const ZipInput& input, std::uint64_t limitBytes) {
  auto in = openInput(input);
  if (!in) return in.error();
  auto info = in->Stat();
  if (!info) return info.error();
  std::uint64_t start = 0;
  std::uint64_t length = info->size;
  // At or above the limit, only the last limitBytes are added. A 150 MiB file with a 100 MiB limit
  // gives start 50 MiB and length 100 MiB. A file of exactly the limit gets start 0, so it enters
  // whole.
  if (limitBytes > 0 && info->size >= limitBytes) {
    start = info->size - limitBytes;
    length = limitBytes;
  }
  // Only the base name is kept, so two inputs with the same name give two entries with one name.
  return archive.addEntry(*in, *info, input.path.filename().string(), start, length);
}

}  // namespace

Status TailFileToZip(ZipWriter& archive, const ZipInput& input, std::uint64_t limitMiB) {
  // A limitMiB of 0 becomes limitBytes 0, which adds the whole file.
  return addTail(*archive.impl_, input, limitMiB * kMiB);
}

Status AddFileToZip(ZipWriter& archive, const ZipInput& input) {
  return addTail(*archive.impl_, input, 0);
}

Status ZipFiles(const std::filesystem::path& folder, std::string_view archiveName,
                const std::vector<std::filesystem::path>& paths) {
  std::vector<ZipInput> inputs;
  for (const auto& p : paths) inputs.push_back({p, {}});
  return ZipFiles(folder, archiveName, inputs);
}

Status ZipFiles(const std::filesystem::path& folder, std::string_view archiveName,
                const std::vector<ZipInput>& inputs) {
  auto archive = ZipWriter::Create(folder / archiveName);
  if (!archive) return archive.error();
  for (const auto& input : inputs) {
    // A failed input is logged and skipped; the remaining inputs are still tried.
    if (Status st = TailFileToZip(*archive, input, kTailLimitMiB); !st) debug::Log(st.error());
  }
  std::size_t added = archive->Entries();
  if (Status st = archive->Close(); !st) return st;
  // Close runs first, so an archive with no entries is still complete on disk when this error is
  // returned.
  if (added == 0) return kErrNoFilesZipped;
  return Ok();
}

}  // namespace qn::zipper
