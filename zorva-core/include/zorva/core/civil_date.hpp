// Days since 1970-01-01 and proleptic Gregorian dates, both ways (H.
// Hinnant's "chrono-Compatible Low-Level Date Algorithms"). Pure; any day
// number of a 64-bit count, negative ones included. A day beyond its month's
// length rolls into the next month.
#pragma once

#include <cstdint>

namespace zorva::core {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

}  // namespace zorva::core
