// Shared by the fuzz targets: a broken property ends the run like a crash, so that libFuzzer
// keeps the input that showed it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/json/codec.h"

#define QN_FUZZ_CHECK(cond, what)                                                      \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace qn::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A stream and the sizes of the pieces that reads cut it into (in turn; none: one piece),
// both taken from one input: up to eight sizes from its end, the rest is the stream.
struct CutStream {
  std::vector<std::size_t> cuts;
  std::string stream;

  CutStream(const std::uint8_t* data, std::size_t size, std::size_t maxPiece) {
    FuzzedDataProvider in(data, size);
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8); n > 0; --n) {
      cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, maxPiece));
    }
    stream = in.ConsumeRemainingBytesAsString();
  }
  // Hands each piece in order to take, which returns false to stop.
  template <class Take>
  void Pieces(Take&& take) const {
    std::string_view rest = stream;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      std::size_t n = cuts.empty() ? rest.size() : std::min(rest.size(), cuts[i % cuts.size()]);
      if (!take(rest.substr(0, n))) return;
      rest.remove_prefix(n);
    }
  }
};

// The pieces of a cut stream as the reads of a socket return them: each read takes what is
// left of the current piece, at most the buffer's size.
class PieceReader {
 public:
  explicit PieceReader(const CutStream& cut) {
    cut.Pieces([this](std::string_view piece) {
      pieces_.push_back(piece);
      return true;
    });
  }
  // Bytes placed into out; 0 once the stream is used up.
  std::size_t Read(std::span<std::uint8_t> out) {
    if (next_ >= pieces_.size()) return 0;
    std::string_view piece = pieces_[next_].substr(offset_);
    std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    offset_ += n;
    if (offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    taken_ += n;
    return n;
  }
  // Bytes read so far.
  std::size_t Taken() const { return taken_; }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::size_t taken_ = 0;
};

// The prefix length over the 16-byte form, in which an IPv4 network of n bits has 96 + n:
// one network may be written in either form.
inline int Bits16(const ip::Prefix& p) { return p.addr.Is4() ? p.bits + 96 : p.bits; }

// A record decoded from outside text is written back by the system (to the desktop program,
// the options file, the log): what it writes must decode to the same record again.
template <class T>
void CheckWrittenBack(const T& decoded) {
  auto written = json::Marshal(decoded);
  QN_FUZZ_CHECK(written.ok(), "a decoded record cannot be written back");
  T again{};
  QN_FUZZ_CHECK(json::Unmarshal(*written, again).ok(), "a written record does not decode");
  auto rewritten = json::Marshal(again);
  QN_FUZZ_CHECK(rewritten.ok() && *rewritten == *written, "a written record changes when read back");
}

// Decodes text into a fresh T and, when that works, checks the written form.
template <class T>
void DecodeAndWriteBack(std::string_view text) {
  T decoded{};
  if (json::Unmarshal(text, decoded).ok()) CheckWrittenBack(decoded);
}

}  // namespace qn::fuzz
