// Texts for sizes, rates, shares, durations, times and numbered copies of
// file names, the same on every page. Numbers are written in the window's
// language: its decimal mark ("units.decimal_mark") and its unit texts
// ("units.kb" "{n} KB", "units.mb_s" "{n} MB/s", "common.rate_mbps"
// "{n} Mbps", "units.seconds" "{n} s", …), so that a size, a rate and a time
// read alike on every page, row and bar of the window; the examples below
// are the English texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::gui {

// Process-wide unit choices mirrored from the settings `storage_units`
// (0 "mb", 1 "gb", 2 "mib"; any other value behaves as 0) and `speed_units`
// (1 "mbs", anything else "mbps"). Written by the settings code on the
// user-interface thread, read by the formatters; relaxed atomics.
std::atomic<std::uint8_t>& storage_units_choice();
std::atomic<std::uint8_t>& speed_units_choice();

// Byte count in the storage unit choice: "999 B", "1.5 MB", "1.0 KiB",
// "0.01 GB" (the "gb" choice above 9,999,999 bytes). Negative counts keep
// their sign in the byte form. Callers clamp unsigned counts to INT64_MAX.
std::string format_size(std::int64_t bytes);
std::string format_size_in(std::int64_t bytes, std::uint8_t storage_choice);
// Rate in bytes per second in the speed unit choice: "1.0 MB/s", "2 KB/s",
// "1.00 GB/s" (bytes) or "1 Mbps", "1.00 Gbps" (bits).
std::string format_speed(double bytes_per_second);
std::string format_speed_in(double bytes_per_second, std::uint8_t speed_choice);
// A rate the meter may not know yet: `format_speed` of it, "—" until known.
std::string format_known_speed(std::optional<double> bytes_per_second);
// The status bar's rate: as `format_known_speed`.
std::string format_status_rate(std::optional<double> bytes_per_second);
// Whether `format_speed` writes the rate as zero ("0 Mbps", "0 KB/s"): a few
// bytes moved in a short time, below what its figures resolve.
bool speed_shows_zero(double bytes_per_second);
// part / whole as a percentage: "<0.1%", "2.5%", "5%", "100%" (the
// language's decimal mark).
std::string format_percent(std::uint64_t part, std::uint64_t whole);
// UTC calendar time "YYYY-MM-DD HH:MM" of Unix seconds (proleptic Gregorian).
std::string format_datetime_utc(std::int64_t unix_seconds);
// The n-th alternative name of an existing file or folder: "a (1).txt",
// ".env (2)", "Photos (2)".
std::string name_with_suffix(std::string_view name, bool is_folder, std::uint64_t n);
// Suffix of a transfer's rate line for the remaining time: "" for 0 or less,
// else " · " + the catalogue word of "common.eta" + " " + m:ss or h:mm:ss.
std::string format_eta(std::int64_t remaining_ms);
// The clock text of `format_eta` alone ("1:05", "1:00:00").
std::string eta_clock(std::int64_t remaining_ms);
// A number with `decimals` figures after the language's decimal mark
// ("2.50", "2,50"); glibc rounds exact ties to the even digit.
std::string format_decimal(double value, int decimals);
// A whole count of seconds or milliseconds with its unit: "10 s", "12 ms".
std::string format_seconds(std::int64_t seconds);
std::string format_milliseconds(double ms, int decimals = 0);
// A time left in its largest whole unit: "6 d", "3 h", "5 min", "10 s"
// (negative counts as 0).
std::string format_time_left(std::int64_t seconds);
// A plan's name in the window's language: "free", "basic", "premium" and
// "max" (trimmed, in any letter case) by the catalogue ("plan.name_premium"
// "Premium"), any other name as the server gave it.
std::string plan_name(std::string_view plan);
// The fixed limit of the free plan, "500 MB" in the window's units.
std::string free_plan_limit_text();
// Local date and time "DD.MM HH:MM" of milliseconds since the epoch, in the
// machine's time zone; "" when the instant cannot be represented.
std::string format_local_time_ms(std::int64_t unix_ms);

}  // namespace zorva::gui
