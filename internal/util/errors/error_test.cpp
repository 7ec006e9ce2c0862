/*
 * Checks that errors compare by kind and text, and that wrapping builds the message while keeping
 * cause, kind and numbers. It also checks that FromErrno names the call and that Result holds
 * either a value or an error.
 */
#include "internal/util/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qn {
namespace {

const Error kErrSample{"No files zipped, successfully"};

TEST(ErrorTest, ConstantErrorsCompareByText) {
  EXPECT_EQ(Error("No files zipped, successfully"), kErrSample);
  EXPECT_FALSE(Error("No files zipped", ErrorKind::kGeneric) == kErrSample);
  // Same text but another kind is another error.
  EXPECT_FALSE(Error("No files zipped, successfully", ErrorKind::kIo) == kErrSample);
}

TEST(ErrorTest, WrapKeepsCauseKindAndStatus) {
  Error inner("remote error: tls: bad certificate", ErrorKind::kRemoteAlert);
  inner.WithHttpStatus(0).WithSysError(5);
  // Two wraps make a chain of three, and Is finds inner two levels down.
  Error outer = inner.Wrap("dial broker").Wrap("classify");
  EXPECT_EQ(outer.message(), "classify: dial broker: remote error: tls: bad certificate");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.HasKind(ErrorKind::kRemoteAlert));
  EXPECT_EQ(outer.sysError(), 5);
  ASSERT_NE(outer.cause(), nullptr);
  // The direct cause is the first wrap, not the innermost error.
  EXPECT_EQ(outer.cause()->message(), "dial broker: remote error: tls: bad certificate");
}

TEST(ErrorTest, FromErrnoNamesTheCall) {
  Error e = Error::FromErrno("open /x", ENOENT, ErrorKind::kNotFound);
  // The expected text is the standard library's generic-category message for ENOENT.
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  EXPECT_EQ(e.sysError(), ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // The fallback is returned because bad holds an error, not a value.
  EXPECT_EQ(bad.value_or(3), 3);

  Status fine = Ok();
  Status failed = Error("broken");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "broken");
}

}  // namespace
}  // namespace qn
