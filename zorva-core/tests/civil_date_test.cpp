#include <zorva/core/civil_date.hpp>

#include <gtest/gtest.h>

namespace zorva::core {
namespace {

TEST(CivilDate, DaysAndDatesBothWays) {
  struct Case {
    CivilDate date;
    std::int64_t days;
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0},      {{1969, 12, 31}, -1},   {{2000, 2, 29}, 11016}, {{2000, 3, 1}, 11017},
      {{2026, 12, 20}, 20807}, {{1900, 3, 1}, -25508}, {{-1, 12, 31}, -719529},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
  // A day past the month's end rolls into the next month.
  EXPECT_EQ(days_from_civil(2026, 11, 31), days_from_civil(2026, 12, 1));
}

}  // namespace
}  // namespace zorva::core
