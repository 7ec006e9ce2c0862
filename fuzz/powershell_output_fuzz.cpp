// The PowerShell runner's reading of a command's output: pieces of a stream of any size until
// the command's end line, whatever the pieces' boundaries. Also the two ways values and
// commands reach PowerShell: single-quoted values and the encoded command of a one-shot run.
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/types/base64.h"

namespace {

using namespace qn;

constexpr std::string_view kEndLine = "qnCommandFinished00112233aabbccdd\r\n";

void readOutput(const fuzz::CutStream& input) {
  std::string_view stream = input.stream;
  clientos::CommandOutput out{std::string(kEndLine)};
  input.Pieces([&](std::string_view piece) { return !out.Append(piece); });
  auto end = stream.find(kEndLine);
  QN_FUZZ_CHECK(out.Done() == (end != std::string_view::npos), "the end line was missed or seen where it is not");
  if (out.Done())
    QN_FUZZ_CHECK(out.Text() == stream.substr(0, end), "the output before the end line is not kept whole");
}

// Decodes one UTF-8 code point; false on malformed input (the runner refuses such text).
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return true;
}

bool isQuote(char32_t cp) { return cp == 0x27 || (cp >= 0x2018 && cp <= 0x201B); }

// PowerShell's reading of a single-quoted literal: every quote inside must be doubled, and
// the value is what remains with one of each pair. nullopt when the literal ends early.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') return std::nullopt;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::string value;
  std::size_t i = 0;
  while (i < inner.size()) {
    std::size_t start = i;
    char32_t cp = 0;
    if (!nextCodePoint(inner, i, cp)) return std::nullopt;
    value.append(inner.substr(start, i - start));
    if (isQuote(cp)) {
      char32_t next = 0;
      if (i >= inner.size() || !nextCodePoint(inner, i, next) || !isQuote(next)) return std::nullopt;
    }
  }
  return value;
}

// The UTF-16LE bytes back to UTF-8, as PowerShell reads an encoded command.
std::string fromUtf16(const Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t cp = b[i] | (b[i + 1] << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < b.size()) {
      char32_t low = b[i + 2] | (b[i + 3] << 8);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::CutStream input(data, size, 200);
  const std::string& text = input.stream;
  readOutput(input);

  if (auto quoted = clientos::QuotePowerShell(text); quoted.ok()) {
    QN_FUZZ_CHECK(quoted->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                  "a quoted value can end the command line");
    auto value = unquote(*quoted);
    QN_FUZZ_CHECK(value.has_value() && *value == text, "a quoted value reads as another value");
  }
  if (auto encoded = clientos::EncodeCommand(text); encoded.ok()) {
    auto bytes = Base64Decode(*encoded);
    QN_FUZZ_CHECK(bytes.has_value() && bytes->size() % 2 == 0, "an encoded command is no UTF-16 in base64");
    QN_FUZZ_CHECK(fromUtf16(*bytes) == text, "an encoded command reads as another command");
  }
  return 0;
}
