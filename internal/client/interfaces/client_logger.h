// The logger every component writes through. The format front-ends are templates that
// check their format at compile time; implementations override the message back-ends.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/debug/format.h"

namespace qn::interfaces {

// What DebugResponseBody needs of a control-plane answer.
struct ResponseView {
  std::string target;       // path and query of the request
  int status = 0;           // status code
  std::string contentType;  // the answer's Content-Type
  std::string body;
  // Set when reading the body failed; the text is logged instead of the body.
  std::string readError;
};

class ClientLogger {
 public:
  virtual ~ClientLogger() = default;

  template <class... Args>
  void Debug(debug::Format<Args...> f, Args&&... args) {
    if (DebugEnabled()) DebugMessage(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  // value: any record with a JSON form; secrets are masked before it reaches a line.
  template <class T>
  void DebugObject(const T& value, std::source_location loc = std::source_location::current());
  void DebugResponseBody(const ResponseView& response,
                         std::source_location loc = std::source_location::current()) {
    DebugResponseMessage(loc, response);
  }
  template <class... Args>
  void Error(debug::Format<Args...> f, Args&&... args) {
    ErrorMessage(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Info(debug::Format<Args...> f, Args&&... args) {
    if (InfoEnabled()) InfoMessage(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <class T>
  void InfoObject(const T& value, std::source_location loc = std::source_location::current());

  // Back-ends: the message is final text, never a format.
  virtual bool DebugEnabled() const = 0;
  virtual bool InfoEnabled() const = 0;
  virtual void DebugMessage(std::source_location loc, std::string_view message) = 0;
  virtual void DebugObjectMessage(std::source_location loc, std::string_view indentedJson) = 0;
  virtual void DebugResponseMessage(std::source_location loc, const ResponseView& response) = 0;
  virtual void ErrorMessage(std::source_location loc, std::string_view message) = 0;
  virtual void InfoMessage(std::source_location loc, std::string_view message) = 0;
  virtual void InfoObjectMessage(std::source_location loc, std::string_view indentedJson) = 0;
};

}  // namespace qn::interfaces

// DebugObject and InfoObject encode with the JSON rules of internal/util/json; the template
// definitions live with the encoder so that this header stays light.
#include "internal/client/interfaces/client_logger_impl.h"
