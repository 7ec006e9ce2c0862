/*
 * Converts DNS messages between wire format and a struct form with names in escaped dotted text.
 * Reader walks a byte span with bounds checks, decoding the header, the questions and the records
 * of three sections. Writer appends the reverse and turns text names back into labels through
 * labelsOf. It compresses only names equal to the first question's name. PackDnsMessage writes
 * placeholder flags and counts first, adds records up to a size limit, then patches in the flags
 * (with truncation if records were dropped) and the real counts. ReplyTo, ARecord and LowerName
 * help build replies and compare names.
 */
#include "internal/client/provider/dns_message.h"

#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace qn::provider {

namespace {

// Every decode failure carries the byte offset and the kDecode kind.
Error decodeError(std::string_view what, std::size_t offset) {
  return Error(fmt::format("dns message: {} at byte {}", what, offset), ErrorKind::kDecode);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> wire) : wire_(wire) {}

  std::size_t Offset() const { return at_; }
  // U16 and U32 do no bounds checks, so callers must call Has first. at_ never passes the span's
  // end, so the subtraction cannot wrap.
  bool Has(std::size_t n) const { return wire_.size() - at_ >= n; }
  std::uint16_t U16() {
    std::uint16_t v = static_cast<std::uint16_t>(wire_[at_] << 8 | wire_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = static_cast<std::uint32_t>(U16()) << 16;
    return v | U16();
  }

  // A name at the current offset, following compression pointers only backwards.
  Result<std::string> Name() {
    // wireLength starts at 1 for the terminating zero byte and adds len+1 for each label. Only the
    // first pointer, or the terminating byte when there is no pointer, moves at_. Reads after a
    // jump leave it alone.
    std::string text;
    std::size_t pos = at_;
    std::size_t wireLength = 1;
    bool jumped = false;
    for (int hops = 0;; ++hops) {
      if (pos >= wire_.size()) return decodeError("name runs past the end", pos);
      std::uint8_t len = wire_[pos];
      if (len == 0) {
        if (!jumped) at_ = pos + 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= wire_.size()) return decodeError("cut compression pointer", pos);
        // For example, bytes C0 0C point to offset 12, the first byte after the header.
        std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | wire_[pos + 1]);
        // A target must lie strictly before the pointer itself, so every jump goes backwards and
        // the walk must end.
        if (target >= pos || hops > 127) return decodeError("compression pointer does not point back", pos);
        if (!jumped) at_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return decodeError("reserved label type", pos);
      if (pos + 1 + len > wire_.size()) return decodeError("label runs past the end", pos);
      wireLength += len + 1u;
      if (wireLength > 255) return decodeError("name longer than 255 bytes", pos);
      for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t c = wire_[pos + 1 + i];
        // Dots and backslashes inside a label are escaped so they are not read as separators.
        // Bytes outside 0x21–0x7E, including the space, become three decimal digits, for example
        // \032.
        if (c == '.' || c == '\\') {
          text += '\\';
          text += static_cast<char>(c);
        } else if (c > 0x20 && c < 0x7F) {
          text += static_cast<char>(c);
        } else {
          text += fmt::format("\\{:03d}", c);
        }
      }
      text += '.';
      pos += 1u + len;
    }
    // A name that is only the root gives "." and any other name ends in a dot, such as
    // "example.com.".
    return text.empty() ? std::string(".") : text;
  }

  // After the name come 10 fixed bytes: type, class, TTL and data length. The data is copied raw,
  // and names inside it are not expanded.
  Result<DnsRecord> Record() {
    DnsRecord r;
    auto name = Name();
    if (!name) return name.error();
    r.name = std::move(*name);
    if (!Has(10)) return decodeError("cut record header", at_);
    r.type = U16();
    r.klass = U16();
    r.ttl = U32();
    std::uint16_t len = U16();
    if (!Has(len)) return decodeError("record data runs past the end", at_);
    r.data.assign(wire_.begin() + static_cast<std::ptrdiff_t>(at_),
                  wire_.begin() + static_cast<std::ptrdiff_t>(at_ + len));
    at_ += len;
    return r;
  }

 private:
  std::span<const std::uint8_t> wire_;
  std::size_t at_ = 0;
};

// The labels of a name in text form; fails for a label over 63 bytes or a name over 255.
Result<std::vector<std::string>> labelsOf(std::string_view name) {
  std::vector<std::string> labels;
  // A trailing dot is optional, so "a.b" and "a.b." give the same labels. An empty string gives no
  // labels, the same as ".". A leading dot or a doubled dot fails as an empty label.
  if (name == ".") return labels;
  std::string label;
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // An escaped dot joins its label instead of splitting it. A backslash at the very end is kept
    // as a literal character.
    if (c == '\\' && i + 1 < name.size()) {
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) && std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        // For example, "\032" gives 32, a space. Label lengths are checked on these decoded bytes,
        // not on the escaped text.
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Error("dns name: escape out of range", ErrorKind::kInvalidArgument);
        label += static_cast<char>(v);
        i += 3;
      } else {
        label += name[++i];
      }
      continue;
    }
    if (c == '.') {
      if (label.empty() || label.size() > 63) return Error("dns name: empty or overlong label", ErrorKind::kInvalidArgument);
      wire += label.size() + 1;
      labels.push_back(std::move(label));
      label.clear();
      continue;
    }
    label += c;
  }
  if (!label.empty()) {
    if (label.size() > 63) return Error("dns name: overlong label", ErrorKind::kInvalidArgument);
    wire += label.size() + 1;
    labels.push_back(std::move(label));
  }
  if (wire > 255) return Error("dns name: longer than 255 bytes", ErrorKind::kInvalidArgument);
  return labels;
}

class Writer {
 public:
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  // Names equal to the first question's are written as a pointer to it.
  Status Name(const std::string& name) {
    // The pointer 0xC00C means offset 12, where the first question's name begins right after the
    // 12-byte header. It is used only once SetQuestionName has run, and the comparison is exact
    // and case-sensitive.
    if (questionName_ && *questionName_ == name) {
      U16(0xC00C);
      return Ok();
    }
    auto labels = labelsOf(name);
    if (!labels) return labels.error();
    for (const auto& l : *labels) {
      out_.push_back(static_cast<std::uint8_t>(l.size()));
      out_.insert(out_.end(), l.begin(), l.end());
    }
    out_.push_back(0);
    return Ok();
  }
  Status Record(const DnsRecord& r) {
    // The length check comes before any byte is written. Name also validates all labels before it
    // appends anything.
    if (r.data.size() > 0xFFFF) return Error("dns record: data too long", ErrorKind::kInvalidArgument);
    if (auto s = Name(r.name); !s.ok()) return s;
    U16(r.type);
    U16(r.klass);
    U32(r.ttl);
    U16(static_cast<std::uint16_t>(r.data.size()));
    out_.insert(out_.end(), r.data.begin(), r.data.end());
    return Ok();
  }
  void SetQuestionName(const std::string& name) { questionName_ = name; }
  std::size_t Size() const { return out_.size(); }
  // Used to undo a record that went over the size limit.
  void Cut(std::size_t size) { out_.resize(size); }
  Bytes& Out() { return out_; }

 private:
  Bytes out_;
  std::optional<std::string> questionName_;
};

}  // namespace

// The header counts drive the loops, so a count larger than the data fails with a decode error.
// Bytes after the last counted record are ignored.
Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> wire) {
  Reader r(wire);
  if (!r.Has(12)) return decodeError("header shorter than 12 bytes", 0);
  DnsMessage m;
  m.header.id = r.U16();
  std::uint16_t flags = r.U16();
  m.header.response = flags & 0x8000;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
  m.header.authoritative = flags & 0x0400;
  m.header.truncated = flags & 0x0200;
  m.header.recursionDesired = flags & 0x0100;
  m.header.recursionAvailable = flags & 0x0080;
  m.header.authenticData = flags & 0x0020;
  m.header.checkingDisabled = flags & 0x0010;
  m.header.rcode = static_cast<std::uint8_t>(flags & 0xF);
  std::uint16_t qd = r.U16(), an = r.U16(), ns = r.U16(), ar = r.U16();
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto name = r.Name();
    if (!name) return name.error();
    if (!r.Has(4)) return decodeError("cut question", r.Offset());
    DnsQuestion q{std::move(*name)};
    q.type = r.U16();
    q.klass = r.U16();
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = r.Record();
      if (!rec) return rec.error();
      list->push_back(std::move(*rec));
    }
  }
  return m;
}

// The limit applies only to records, so the header and questions are written even when they exceed
// it. Once a record does not fit, that record and every later one in all sections are dropped. For
// example, with a limit of 512 and 500 bytes written, a 30-byte answer is cut, TC is set, and only
// the records already written are counted.
Result<Bytes> PackDnsMessage(const DnsMessage& m, std::size_t limit) {
  Writer w;
  w.U16(m.header.id);
  w.U16(0);  // flags, once truncation is known
  w.U16(static_cast<std::uint16_t>(m.questions.size()));
  w.U16(0);
  w.U16(0);
  w.U16(0);
  for (std::size_t i = 0; i < m.questions.size(); ++i) {
    if (auto s = w.Name(m.questions[i].name); !s.ok()) return s.error();
    w.U16(m.questions[i].type);
    w.U16(m.questions[i].klass);
    if (i == 0) w.SetQuestionName(m.questions[0].name);
  }
  bool cut = false;
  std::uint16_t counts[3] = {0, 0, 0};
  const std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authority, &m.additional};
  for (int s = 0; s < 3 && !cut; ++s) {
    for (const auto& rec : *sections[s]) {
      std::size_t before = w.Size();
      if (auto st = w.Record(rec); !st.ok()) return st.error();
      if (w.Size() > limit) {
        w.Cut(before);
        cut = true;
        break;
      }
      ++counts[s];
    }
  }
  // A truncation flag already set on the input is kept even when nothing was cut.
  bool truncated = m.header.truncated || cut;
  Bytes& out = w.Out();
  const DnsHeader& h = m.header;
  std::uint16_t flags = static_cast<std::uint16_t>((h.response ? 0x8000 : 0) | ((h.opcode & 0xF) << 11) |
                                                   (h.authoritative ? 0x0400 : 0) | (truncated ? 0x0200 : 0) |
                                                   (h.recursionDesired ? 0x0100 : 0) |
                                                   (h.recursionAvailable ? 0x0080 : 0) | (h.authenticData ? 0x0020 : 0) |
                                                   (h.checkingDisabled ? 0x0010 : 0) | (h.rcode & 0xF));
  // The 12-byte header is always written first, so these fixed offsets exist.
  out[2] = static_cast<std::uint8_t>(flags >> 8);
  out[3] = static_cast<std::uint8_t>(flags);
  for (int s = 0; s < 3; ++s) {
    out[6 + 2 * s] = static_cast<std::uint8_t>(counts[s] >> 8);
    out[7 + 2 * s] = static_cast<std::uint8_t>(counts[s]);
  }
  return std::move(out);
}

// Recursion-desired and checking-disabled are copied only for opcode 0. Only the first question is
// echoed, and the rcode stays 0 with no records.
DnsMessage ReplyTo(const DnsMessage& query) {
  DnsMessage r;
  r.header.id = query.header.id;
  r.header.opcode = query.header.opcode;
  r.header.response = true;
  if (query.header.opcode == 0) {
    r.header.recursionDesired = query.header.recursionDesired;
    r.header.checkingDisabled = query.header.checkingDisabled;
  }
  if (!query.questions.empty()) r.questions.push_back(query.questions[0]);
  return r;
}

DnsRecord ARecord(std::string name, const std::array<std::uint8_t, 4>& address, std::uint32_t ttl) {
  return DnsRecord{std::move(name), kTypeA, kClassIN, ttl, Bytes(address.begin(), address.end())};
}

// Only ASCII A–Z is lowered, so an escape such as \065 is left as it stands even though it denotes
// a capital letter.
std::string LowerName(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qn::provider
