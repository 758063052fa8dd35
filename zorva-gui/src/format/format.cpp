/*
 * Writes sizes, rates, shares, durations, dates and numbered file names as display text. Most
 * numbers take one path: the value is scaled and a unit picked, `fixed` rounds it to text with a
 * point, and `in_unit` puts in the language's decimal mark and the unit text. The process-wide
 * unit choices are read by format_size, format_speed and speed_shows_zero, while the `_in` forms
 * take the choice as an argument.
 */
#include "format/format.hpp"

#include "i18n/i18n.hpp"

#include <zorva/core/utf8.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace zorva::gui {
namespace {

// Fixed-point text of a double; glibc rounds exact ties to the even digit.
std::string fixed(double v, int decimals) {
  // Written by hand because printf spells these values in lower case and may put a sign before
  // "nan".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// `text` (a fixed-point number with a point) with the language's decimal mark.
std::string local_mark(std::string text) {
  // A whole number has no point and passes unchanged; with the mark "," the text "1.5" becomes
  // "1,5".
  if (const auto at = text.find('.'); at != std::string::npos) {
    const std::string mark = t_or("units.decimal_mark", ".");
    if (mark != ".") text.replace(at, 1, mark);
  }
  return text;
}

// A number in a unit text of the catalogue ("units.kb" "{n} KB").
struct Unit {
  std::string_view key, english;
};
std::string in_unit(const Unit& u, const std::string& number) {
  return t_fmt(u.key, u.english, {{"n", local_mark(number)}});
}

constexpr Unit kBytes{"units.bytes", "{n} B"};
constexpr Unit kDecimalUnits[] = {
    {"units.kb", "{n} KB"}, {"units.mb", "{n} MB"}, {"units.gb", "{n} GB"}, {"units.tb", "{n} TB"}};
constexpr Unit kBinaryUnits[] = {
    {"units.kib", "{n} KiB"}, {"units.mib", "{n} MiB"}, {"units.gib", "{n} GiB"}, {"units.tib", "{n} TiB"}};
constexpr Unit kKbs{"units.kb_s", "{n} KB/s"}, kMbs{"units.mb_s", "{n} MB/s"}, kGbs{"units.gb_s", "{n} GB/s"};
constexpr Unit kMbps{"common.rate_mbps", "{n} Mbps"}, kGbps{"common.rate_gbps", "{n} Gbps"};

// A rate as its number (with a point) and its unit.
struct Rate {
  std::string number;
  const Unit* unit;
};
// Takes bytes per second: 1,500,000 gives "1.5" with MB/s for choice 1, else 1,500,000 × 8 / 1e6 =
// "12" with Mbps. The unit pointer refers to a constant of this file, so it stays valid after the
// return.
Rate rate_of(double x, std::uint8_t choice) {
  if (choice == 1) {
    if (x >= 1e9) return {fixed(x / 1e9, 2), &kGbs};
    if (x >= 1e6) return {fixed(x / 1e6, 1), &kMbs};
    return {fixed(x / 1000.0, 0), &kKbs};
  }
  // Bits per second, in Gbps from 1000 Mbps on.
  const double m = x * 8.0 / 1e6;
  if (m >= 1000.0) return {fixed(m / 1000.0, 2), &kGbps};
  return {fixed(m, 0), &kMbps};
}

}  // namespace

// A local static is ready at its first use, whatever the order in which source files are
// initialized. Relaxed access is enough because no other data depends on the value.
std::atomic<std::uint8_t>& storage_units_choice() {
  static std::atomic<std::uint8_t> v{0};
  return v;
}
std::atomic<std::uint8_t>& speed_units_choice() {
  static std::atomic<std::uint8_t> v{0};
  return v;
}

std::string format_size_in(std::int64_t n, std::uint8_t choice) {
  const double x = n > 0 ? static_cast<double>(n) : 0.0;
  // Smaller sizes fall through to the decimal steps below, so with this choice 5,000,000 bytes
  // read "5.0 MB" and 10,000,000 read "0.01 GB".
  if (choice == 1 && n > 9'999'999) return in_unit(kDecimalUnits[2], fixed(x / 1e9, 2));
  if (choice == 2) {
    // Multiplying by the exact reciprocal matches dividing by 1024.
    if (n >= 1024) {
      double v = x * (1.0 / 1024.0);
      int index = 0;
      // At most three steps keep `index` inside the table of four units.
      for (int i = 0; i < 3 && v >= 1024.0; ++i) {
        v *= 1.0 / 1024.0;
        ++index;
      }
      return in_unit(kBinaryUnits[index], fixed(v, 1));
    }
  } else if (n >= 1000) {
    double v = x / 1000.0;
    int index = 0;
    // 1,500,000 bytes start as 1500.0, take one step to 1.5 and read "1.5 MB". Past the last unit
    // the number just grows: 5e15 bytes read "5000.0 TB".
    for (int i = 0; i < 3 && v >= 1000.0; ++i) {
      v /= 1000.0;
      ++index;
    }
    return in_unit(kDecimalUnits[index], fixed(v, 1));
  }
  // Prints `n` and not the clamped `x`, which is how a negative count keeps its sign.
  return in_unit(kBytes, std::to_string(n));
}

std::string format_size(std::int64_t n) {
  return format_size_in(n, storage_units_choice().load(std::memory_order_relaxed));
}

std::string format_speed_in(double x, std::uint8_t choice) {
  const Rate r = rate_of(x, choice);
  return in_unit(*r.unit, r.number);
}

std::string format_speed(double x) {
  return format_speed_in(x, speed_units_choice().load(std::memory_order_relaxed));
}

std::string format_known_speed(std::optional<double> x) { return x ? format_speed(*x) : "\u2014"; }

std::string format_status_rate(std::optional<double> x) { return format_known_speed(x); }

// Looks at the rounded number, so the answer follows what is displayed: 50,000 bytes per second
// are 0.4 Mbps and round to "0", but with choice 1 they are "50".
bool speed_shows_zero(double x) {
  return rate_of(x, speed_units_choice().load(std::memory_order_relaxed)).number == "0";
}

std::string format_decimal(double value, int decimals) { return local_mark(fixed(value, decimals)); }

std::string format_seconds(std::int64_t seconds) {
  return t_fmt("units.seconds", "{n} s", {{"n", std::to_string(seconds)}});
}

std::string format_milliseconds(double ms, int decimals) {
  return in_unit({"units.ms", "{n} ms"}, fixed(ms, decimals));
}

std::string format_time_left(std::int64_t s) {
  if (s < 0) s = 0;
  // The division drops the rest, so 7199 seconds read "1 h".
  if (s >= 86400) return in_unit({"units.days", "{n} d"}, std::to_string(s / 86400));
  if (s >= 3600) return in_unit({"units.hours", "{n} h"}, std::to_string(s / 3600));
  if (s >= 60) return in_unit({"units.minutes", "{n} min"}, std::to_string(s / 60));
  return format_seconds(s);
}

std::string format_percent(std::uint64_t part, std::uint64_t whole) {
  const double p = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  // A tiny share stays distinct from none: 1 of 2000 is 0.05 and reads "<0.1%", while a part of 0
  // goes on to "0%".
  if (part != 0 && p < 0.1) return local_mark("<0.1%");
  if (p >= 10.0) return fixed(p, 0) + "%";
  std::string text = fixed(p, 1) + "%";
  // Must run before `local_mark`, since it searches for a point. "5.0%" becomes "5%", and 9.96,
  // rounded to "10.0%", reads "10%" like the values from 10 up.
  for (std::size_t at; (at = text.find(".0%")) != std::string::npos;) text.replace(at, 3, "%");
  return local_mark(std::move(text));
}

std::string format_datetime_utc(std::int64_t t) {
  // Floor division, so that times before 1970 fall on the previous day.
  std::int64_t days = t / 86400;
  std::int64_t s = t % 86400;
  // Integer division truncates toward zero: t = -1 gives day 0 and second -1, corrected here to
  // day -1 and second 86,399, which is 23:59 on 1969-12-31.
  if (s < 0) {
    s += 86400;
    --days;
  }
  const std::int64_t hour = s / 3600;
  const std::int64_t minute = (s % 3600) / 60;
  // Civil date from a day count over 400-year eras of 146,097 days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, which leaves the year within the era, 0 to
  // 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = doy < 306 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. For 1970-01-01 the steps give era
  // 4, doe 135,080, yoe 369, doy 306 and mp 10: month 1 of year 1969, raised here to 1970.
  if (month < 3) ++year;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(hour), static_cast<long long>(minute));
  return buf;
}

std::string name_with_suffix(std::string_view name, bool is_folder, std::uint64_t n) {
  const std::string num = " (" + std::to_string(n) + ")";
  if (is_folder) return std::string(name) + num;
  // Final component: none for an empty name or one ending in "..".
  std::optional<std::string_view> component;
  if (!name.empty()) {
    std::string_view rest = name;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!last.empty() && last != ".." && !(name.size() >= 2 && name.substr(name.size() - 2) == ".."))
      component = last;
  }
  if (component && *component != "..") {
    const auto dot = component->rfind('.');
    // A dot at the start or end marks no extension, so "a." becomes "a. (1)". The last dot decides
    // otherwise: "a.tar.gz" becomes "a.tar (1).gz".
    if (dot != std::string_view::npos && dot != 0 && dot + 1 < component->size()) {
      return std::string(component->substr(0, dot)) + num + "." +
             std::string(component->substr(dot + 1));
    }
  }
  return std::string(name) + num;
}

std::string eta_clock(std::int64_t remaining_ms) {
  // Drops the fraction: 65,900 ms count as 65 seconds and read "1:05". The input must not be
  // negative because the result is unsigned; format_eta returns early for such values.
  const auto seconds = static_cast<std::uint64_t>(static_cast<double>(remaining_ms) / 1000.0);
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = (seconds - hours * 3600) / 60;
  const std::uint64_t secs = seconds % 60;
  char buf[64];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(secs));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(secs));
  }
  return buf;
}

std::string format_eta(std::int64_t remaining_ms) {
  if (remaining_ms <= 0) return "";
  return " \u00b7 " + translate("common.eta") + " " + eta_clock(remaining_ms);
}

std::string plan_name(std::string_view plan) {
  std::string p(core::trim_unicode_whitespace(plan));
  // The lowered copy serves just for the comparisons. An unknown plan is returned as passed in,
  // with its spaces and capitals.
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (p == "free") return t_or("plan.name_free", "Free");
  if (p == "basic") return t_or("plan.name_basic", "Basic");
  if (p == "premium") return t_or("plan.name_premium", "Premium");
  if (p == "max") return t_or("plan.name_max", "Max");
  return std::string(plan);
}

// Bypasses format_size, so the text stays in MB whatever the storage unit choice is.
std::string free_plan_limit_text() { return in_unit({"units.mb", "{n} MB"}, "500"); }

std::string format_local_time_ms(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  // Rounds down for instants before 1970: -1 ms belongs to second -1, not to second 0. The day
  // count below is corrected in the same way.
  if (unix_ms % 1000 < 0) --secs;
  std::int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  // The day count from 0001-01-01 must fit 32 bits for the date to be shown.
  const std::int64_t from_year_one = days + 719162;
  if (from_year_one > std::numeric_limits<std::int32_t>::max() ||
      from_year_one < std::numeric_limits<std::int32_t>::min())
    return "";
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  // Fills the caller's own struct, so threads do not share a result buffer, and returns null when
  // the year does not fit it.
  if (!localtime_r(&tt, &local)) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%d.%m %H:%M", &local) == 0) return "";
  return buf;
}

}  // namespace zorva::gui
