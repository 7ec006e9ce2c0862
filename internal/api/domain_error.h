// An error that carries a response status code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/util/errors/error.h"

namespace qn::api {

class DomainError {
 public:
  DomainError(std::int64_t status, std::string message) : status_(status), message_(std::move(message)) {}

  // No caller relies on it; the message is what it reports.
  const std::string& ApiError() const { return message_; }
  const std::string& Error() const { return message_; }
  std::int64_t StatusCode() const { return status_; }

  // The text is taken as it stands: a percent sign or a brace in it is not a format.
  DomainError WithMessage(std::string message) const { return DomainError(status_, std::move(message)); }
  template <class... Args>
    requires(sizeof...(Args) > 0)
  DomainError WithMessage(fmt::format_string<Args...> format, Args&&... args) const {
    return DomainError(status_, fmt::format(format, std::forward<Args>(args)...));
  }

  // As the error value every operation returns: same text, the status kept as HTTP status.
  qn::Error ToError() const {
    qn::Error e(message_, ErrorKind::kInvalidArgument);
    e.WithHttpStatus(static_cast<int>(status_));
    return e;
  }

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  std::int64_t status_;
  std::string message_;
};

// The predefined values, each with the reason phrase of its status code.
const DomainError& ErrInternalServerError();  // 500
const DomainError& ErrBadRequest();           // 400
const DomainError& ErrNotFound();             // 404
const DomainError& ErrMethodNotAllowed();     // 405
const DomainError& ErrServiceUnavailable();   // 503

}  // namespace qn::api
