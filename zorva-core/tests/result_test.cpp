/*
 * Checks that ZORVA_TRY yields the value or returns the error at once: quarter(6) gets 3 from the
 * first half, and the second refuses it.
 */
#include <zorva/core/result.hpp>

#include <gtest/gtest.h>

namespace zorva {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("odd value");
  return v / 2;
}

Result<int> quarter(int v) {
  int h = ZORVA_TRY(half(v));
  return ZORVA_TRY(half(h));
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "odd value");
  EXPECT_EQ(r.error().with_context("quarter").text, "quarter: odd value");
}

}  // namespace
}  // namespace zorva
