// Error values and Result<T>: every operation that can fail returns one of these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qn {

// What kind of failure an error is, so callers can branch without parsing text.
enum class ErrorKind : std::uint8_t {
  kGeneric,
  kCancelled,         // the scope was cancelled
  kDeadlineExceeded,  // the scope's deadline or an operation time-out passed
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kDecode,       // malformed input (JSON, frame, file)
  kIo,           // file or device I/O
  kNetwork,      // connect, read, write on a socket
  kTls,          // TLS handshake or record failure on our side
  kRemoteAlert,  // a TLS alert sent by the peer ("remote error: tls: ...")
  kHttp,         // an HTTP exchange failed or was refused (protocol, status)
  kClosed,       // the other side or a queue was closed
  kPermission,
  kUnsupported,
};

std::string_view ErrorKindName(ErrorKind kind);

// An error is its message plus a kind; an optional HTTP status and system error number
// travel with it, and Wrap keeps the cause so tests can look through the chain.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  static Error Cancelled() { return Error("context canceled", ErrorKind::kCancelled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  // A system call failure: message "<what>: <strerror text>", with the error number kept.
  static Error FromErrno(std::string_view what, int errnum, ErrorKind kind = ErrorKind::kIo);

  const std::string& message() const { return message_; }
  const std::string& Text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int httpStatus() const { return httpStatus_; }
  int sysError() const { return sysError_; }
  const Error* cause() const { return cause_.get(); }

  Error& WithHttpStatus(int status) {
    httpStatus_ = status;
    return *this;
  }
  Error& WithSysError(int errnum) {
    sysError_ = errnum;
    return *this;
  }

  // "context: message"; kind, status and number are kept, the original becomes the cause.
  Error Wrap(std::string_view context) const;

  // True when this error or one it wraps equals target (same kind and message).
  bool Is(const Error& target) const;
  // True when this error or one it wraps has that kind.
  bool HasKind(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int httpStatus_ = 0;
  int sysError_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an error. Result<void> (alias Status) carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace qn
