/*
 * Each predefined DomainError is a function-local static, built on first call and then returned by
 * reference. Every caller therefore shares one object per status, whose message is that status's
 * reason phrase.
 */
#include "internal/api/domain_error.h"

namespace qn::api {

const DomainError& ErrInternalServerError() {
  static const DomainError e(500, "Internal Server Error");
  return e;
}
const DomainError& ErrBadRequest() {
  static const DomainError e(400, "Bad Request");
  return e;
}
const DomainError& ErrNotFound() {
  static const DomainError e(404, "Not Found");
  return e;
}
const DomainError& ErrMethodNotAllowed() {
  static const DomainError e(405, "Method Not Allowed");
  return e;
}
const DomainError& ErrServiceUnavailable() {
  static const DomainError e(503, "Service Unavailable");
  return e;
}

}  // namespace qn::api
