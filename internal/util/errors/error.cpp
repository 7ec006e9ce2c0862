/*
 * Names error kinds and builds errors, either from a system error number or by wrapping one in
 * context. A wrapped error keeps a copy of the original as its cause. Is and HasKind walk that
 * cause chain from the outer error inward, stopping at the first match.
 */
#include "internal/util/errors/error.h"

#include <system_error>

namespace qn {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric: return "error";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kAlreadyExists: return "already exists";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kDecode: return "decode";
    case ErrorKind::kIo: return "i/o";
    case ErrorKind::kNetwork: return "network";
    case ErrorKind::kTls: return "tls";
    case ErrorKind::kRemoteAlert: return "remote alert";
    case ErrorKind::kHttp: return "http";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kUnsupported: return "unsupported";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "error";
}

Error Error::FromErrno(std::string_view what, int errnum, ErrorKind kind) {
  // The standard library's text is thread-safe on every system, unlike strerror.
  Error e(std::string(what) + ": " + std::generic_category().message(errnum), kind);
  e.sysError_ = errnum;
  return e;
}

Error Error::Wrap(std::string_view context) const {
  Error e(std::string(context) + ": " + message_, kind_);
  e.httpStatus_ = httpStatus_;
  e.sysError_ = sysError_;
  // The cause is a copy of this error together with its own chain, held by shared pointer so that
  // copies of the wrapper share it.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool Error::Is(const Error& target) const {
  // Checks kind and message at each level; the loop stops after the innermost error, whose cause
  // is null.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (*e == target) return true;
  }
  return false;
}

bool Error::HasKind(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace qn
