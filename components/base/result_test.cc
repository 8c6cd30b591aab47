/*
 * Runs Result through short chains of functions, so values and errors cross the two macros on
 * their way up. A failure starts in parse_positive, gains context in doubled and leaves through
 * check, and the tests read the kind and the joined texts at the top. A second chain repeats the
 * trip with a plain struct as error type.
 */
#include "base/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error(ErrorKind::kInvalidInput, "not positive");
  return v;
}

Result<int> doubled(int v) {
  // The context string is built even when v is positive, because arguments are evaluated before
  // the call; context() then drops it.
  VORN_ASSIGN_OR_RETURN(int x, std::move(parse_positive(v)).context("Failed to double v=" + std::to_string(v)));
  return 2 * x;
}

Status check(int v) {
  // The macro returns the bare Error, from which Status is built, so Result<int> needs no
  // conversion to Status; on success the doubled value is discarded.
  VORN_RETURN_IF_ERROR(doubled(v));
  return {};
}

TEST(ResultTest, ChainIsOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().message(), "Failed to double v=-1");
  EXPECT_EQ(r.error().root_cause(), "not positive");
  EXPECT_EQ(r.error().to_string(), "Failed to double v=-1: not positive");

  Status s = check(-1);
  ASSERT_FALSE(s.ok());
  // Calling error() on the temporary moves the Error out, so e stays valid after the statement
  // ends.
  Error e = std::move(s).context("outer").error();
  EXPECT_EQ(e.to_string(), "outer: Failed to double v=-1: not positive");
}

// The macro binds its argument by reference: a context added inline must
// still be a live value when the macro reads it (ASan caught the reverse).
Status check_with_context(int v) {
  VORN_RETURN_IF_ERROR(doubled(v).context("checking"));
  // Reached only when doubled(v) succeeds: v = 1 fails here, v = -1 one line earlier.
  VORN_RETURN_IF_ERROR(Status(Error(ErrorKind::kInvalidInput, "late")).context("last step"));
  return {};
}

TEST(ResultTest, ContextAddedInsideTheMacroIsKept) {
  Status early = check_with_context(-1);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().to_string(), "checking: Failed to double v=-1: not positive");
  Status late = check_with_context(1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "last step: late");
}

TEST(ResultTest, ValuesPassThroughUnchanged) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_TRUE(check(4).ok());
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);  // move-only values
  EXPECT_EQ(**owned, 7);
}

TEST(ResultTest, ErrnoErrorNamesTheNumber) {
  Error e = Error::from_errno(2);
  EXPECT_EQ(e.kind(), ErrorKind::kIo);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

// The engine's results carry its own error type through the same macros.
struct EngineError {
  int code;
};
Result<int, EngineError> engine_op(bool fail) {
  if (fail) return EngineError{7};
  return 1;
}
Result<void, EngineError> engine_caller(bool fail) {
  // On failure EngineError{7} is returned by itself and wrapped anew, so the differing value types
  // int and void don't matter.
  VORN_ASSIGN_OR_RETURN(int v, engine_op(fail));
  (void)v;
  return {};
}

TEST(ResultTest, OtherErrorTypesUseTheSameMacros) {
  auto r = engine_caller(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 7);
  EXPECT_TRUE(engine_caller(false).ok());
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  Result<int> r = Error("boom");
  EXPECT_DEATH((void)r.value(), "value\\(\\) of an error Result");
}

}  // namespace
}  // namespace vorn::base
