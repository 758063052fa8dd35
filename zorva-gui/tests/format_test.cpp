/*
 * Compares the window's formatters and text helpers with tables of inputs and the exact text each
 * must give. Some formatters take the unit choice as an argument, others read it from
 * speed_units_choice(), and the language set by set_language is shared by the whole program. The
 * tests that switch language therefore put "en" back at their end, since other tests here expect
 * English text without setting it.
 */
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

TEST(FormatTest, SizesInEachUnitChoice) {
  struct Case {
    std::int64_t bytes;
    std::uint8_t choice;  // 0 mb, 1 gb, 2 mib
    const char* want;
  };
  // The unit is picked before rounding, so 999'999 stays in KB and reads "1000.0 KB" instead of
  // moving up to MB. Choice 1 changes to GB only from 10'000'000 bytes, where two decimals first
  // give 0.01; one byte less is still "10.0 MB". Negative sizes stay in bytes.
  const Case cases[] = {
      {0, 0, "0 B"},          {999, 0, "999 B"},          {1000, 0, "1.0 KB"},     {1'500'000, 0, "1.5 MB"},
      {999'999, 0, "1000.0 KB"}, {-5, 0, "-5 B"},          {1023, 2, "1023 B"},     {1024, 2, "1.0 KiB"},
      {1'073'741'824, 2, "1.0 GiB"}, {9'999'999, 1, "10.0 MB"}, {10'000'000, 1, "0.01 GB"},
      {1000, 7, "1.0 KB"},  // unknown choices behave as "mb"
  };
  for (const auto& c : cases) EXPECT_EQ(format_size_in(c.bytes, c.choice), c.want) << c.bytes << " " << int(c.choice);
}

TEST(FormatTest, SpeedsInBytesAndBits) {
  struct Case {
    // Bytes per second whatever the choice; for bits the formatter multiplies by 8, so 125'000
    // becomes 1 Mbps.
    double bps;
    std::uint8_t choice;  // 1 bytes, else bits
    const char* want;
  };
  // 1500 and 2500 both give "2 KB/s": the halves 1.5 and 2.5 round to the even neighbour.
  // 124'999'999 is 999.999992 Mbps, under the step to Gbps, so it rounds to "1000 Mbps".
  const Case cases[] = {
      {1e6, 1, "1.0 MB/s"},    {999'999, 1, "1000 KB/s"},  {1500, 1, "2 KB/s"},     {2500, 1, "2 KB/s"},
      {125'000, 0, "1 Mbps"}, {125'000'000, 0, "1.00 Gbps"}, {124'999'999, 0, "1000 Mbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_speed_in(c.bps, c.choice), c.want) << c.bps;
  // A rate not known yet is a dash, never "0 Mbps" while bytes come.
  speed_units_choice() = 0;
  // No unit choice is passed here: the function reads the shared one, which is why it is set
  // first.
  EXPECT_EQ(format_known_speed(std::nullopt), "\u2014");
  EXPECT_EQ(format_known_speed(0.0), "0 Mbps");
  EXPECT_EQ(format_known_speed(125'000), "1 Mbps");
}

// The status bar's rates: a dash until known, the units and the decimal
// mark of the window's language, as every rate of the window.
TEST(FormatTest, StatusBarRatesInTheWindowsLanguage) {
  const struct {
    const char* lang;
    std::optional<double> bps;
    std::uint8_t choice;  // 1 bytes, else bits
    const char* want;
  } cases[] = {
      {"en", std::nullopt, 0, "\u2014"},
      {"en", 0.0, 0, "0 Mbps"},
      {"en", 5'000'000, 0, "40 Mbps"},
      {"en", 125'000'000, 0, "1.00 Gbps"},
      {"en", 5'000'000, 1, "5.0 MB/s"},
      {"ru", std::nullopt, 0, "\u2014"},
      {"ru", 0.0, 0, "0 \u041C\u0431\u0438\u0442/\u0441"},
      {"ru", 5'000'000, 0, "40 \u041C\u0431\u0438\u0442/\u0441"},
      {"ru", 312'500'000, 0, "2,50 \u0413\u0431\u0438\u0442/\u0441"},
      {"uk", 5'000'000, 0, "40 \u041C\u0431\u0456\u0442/\u0441"},
      {"de", 5'000'000, 0, "40 Mbit/s"},
      {"ru", 5'000'000, 1, "5,0 \u041C\u0411/\u0441"},
      {"ru", 0.0, 1, "0 \u041A\u0411/\u0441"},
      {"ru", std::nullopt, 1, "\u2014"},
  };
  for (const auto& c : cases) {
    // format_status_rate gets nothing but the rate, so both shared settings must be in place
    // before each call.
    set_language(c.lang);
    speed_units_choice() = c.choice;
    // The -1 appears only in the failure message, to tell an unknown rate from a real 0.
    EXPECT_EQ(format_status_rate(c.bps), c.want) << c.lang << " " << c.bps.value_or(-1) << " " << int(c.choice);
  }
  // Reached even after a mismatch, because EXPECT_EQ does not leave the test.
  speed_units_choice() = 0;
  set_language("en");
}

// Every size, rate, time and plan name in the window's language: its units
// and its decimal mark, from the catalogue.
TEST(FormatTest, NumbersAndUnitsInTheWindowsLanguage) {
  // Time left is cut down, not rounded: 3599 s is "59 min" and 86399 s is "23 h", while a negative
  // time reads "0 s". Plan names are matched without regard to case or outer spaces, and an
  // unknown one such as "team" is shown as it came.
  const struct {
    const char* lang;
    // A function rather than a finished string, so that the text is made after the loop has set
    // the row's language.
    std::string (*make)();
    const char* want;
  } cases[] = {
      {"en", [] { return format_size_in(3'000'000, 0); }, "3.0 MB"},
      {"ru", [] { return format_size_in(3'000'000, 0); }, "3,0 \u041C\u0411"},
      {"ru", [] { return format_size_in(1'100'000'000'000, 0); }, "1,1 \u0422\u0411"},
      {"ru", [] { return format_size_in(999, 0); }, "999 \u0411"},
      {"uk", [] { return format_size_in(2 * 1'048'576, 2); }, "2,0 \u041C\u0456\u0411"},
      {"de", [] { return format_size_in(10'000'000, 1); }, "0,01 GB"},
      {"fr", [] { return format_size_in(1'500'000'000, 0); }, "1,5 Go"},
      {"de", [] { return format_speed_in(2'500'000'000, 1); }, "2,50 GB/s"},
      {"de", [] { return format_speed_in(125'000, 0); }, "1 Mbit/s"},
      {"pl", [] { return format_speed_in(125'000'000, 0); }, "1,00 Gb/s"},
      {"ru", [] { return format_speed_in(795'900, 1); }, "796 \u041A\u0411/\u0441"},
      {"ru", [] { return format_percent(25, 1000); }, "2,5%"},
      {"ru", [] { return format_percent(1, 2000); }, "<0,1%"},
      {"de", [] { return format_decimal(1.5, 1); }, "1,5"},
      {"en", [] { return format_seconds(10); }, "10 s"},
      {"ru", [] { return format_seconds(10); }, "10 \u0441"},
      {"ru", [] { return format_milliseconds(12.34, 1); }, "12,3 \u043C\u0441"},
      {"en", [] { return format_time_left(-5); }, "0 s"},
      {"en", [] { return format_time_left(59); }, "59 s"},
      {"en", [] { return format_time_left(60); }, "1 min"},
      {"en", [] { return format_time_left(3599); }, "59 min"},
      {"en", [] { return format_time_left(3600); }, "1 h"},
      {"en", [] { return format_time_left(86399); }, "23 h"},
      {"en", [] { return format_time_left(86400 * 6); }, "6 d"},
      {"ru", [] { return format_time_left(86400 * 6); }, "6 \u0434\u043D."},
      {"de", [] { return format_time_left(86400 * 6); }, "6 Tg."},
      {"uk", [] { return format_time_left(300); }, "5 \u0445\u0432"},
      {"en", [] { return plan_name(" Premium "); }, "Premium"},
      {"ru", [] { return plan_name("premium"); }, "\u041F\u0440\u0435\u043C\u0438\u0443\u043C"},
      {"de", [] { return plan_name("FREE"); }, "Kostenlos"},
      {"de", [] { return plan_name("team"); }, "team"},
      {"ru", [] { return free_plan_limit_text(); }, "500 \u041C\u0411"},
  };
  for (const auto& c : cases) {
    set_language(c.lang);
    EXPECT_EQ(c.make(), c.want) << c.lang << " " << c.want;
  }
  // Whether a rate reads as naught does not hang on the language's mark.
  set_language("de");
  speed_units_choice() = 1;
  // In KB/s, 400 bytes a second rounds to 0 and 600 to 1, so only the first shows as zero.
  EXPECT_TRUE(speed_shows_zero(400));
  EXPECT_FALSE(speed_shows_zero(600));
  speed_units_choice() = 0;
  set_language("en");
}

TEST(FormatTest, PercentDatesAndSuffixes) {
  // 1 of 2000 is 0.05%, too small for one decimal but not nothing, hence "<0.1%"; a true zero is
  // "0%".
  EXPECT_EQ(format_percent(1, 2000), "<0.1%");
  EXPECT_EQ(format_percent(1, 1000), "0.1%");
  EXPECT_EQ(format_percent(0, 5), "0%");
  EXPECT_EQ(format_percent(5, 100), "5%");
  EXPECT_EQ(format_percent(25, 1000), "2.5%");
  EXPECT_EQ(format_percent(1, 10), "10%");
  // 99.9% is rounded to a whole number, so "100%" can appear before the part equals the total.
  EXPECT_EQ(format_percent(999, 1000), "100%");

  EXPECT_EQ(format_datetime_utc(0), "1970-01-01 00:00");
  // Times before 1970 must round down to the previous day; cutting towards zero would leave second
  // -1 on day 0.
  EXPECT_EQ(format_datetime_utc(-1), "1969-12-31 23:59");
  // 2000 is a leap year although it is a century, as it divides by 400.
  EXPECT_EQ(format_datetime_utc(951'782'400), "2000-02-29 00:00");
  EXPECT_EQ(format_datetime_utc(1'709'251'199), "2024-02-29 23:59");
  EXPECT_EQ(format_datetime_utc(253'402'300'800), "10000-01-01 00:00");

  // The number goes before the last extension. A leading dot (".env") or a trailing one ("x.")
  // starts no extension, and with true as the second argument the whole name stays together.
  // Directories in front are dropped.
  EXPECT_EQ(name_with_suffix("a.txt", false, 1), "a (1).txt");
  EXPECT_EQ(name_with_suffix(".env", false, 2), ".env (2)");
  EXPECT_EQ(name_with_suffix("archive.tar.gz", true, 2), "archive.tar.gz (2)");
  EXPECT_EQ(name_with_suffix("x.", false, 4), "x. (4)");
  EXPECT_EQ(name_with_suffix("dir/a.txt", false, 1), "a (1).txt");

  // Times are in milliseconds, and the hours field appears only once a full hour is reached.
  EXPECT_EQ(eta_clock(65'000), "1:05");
  EXPECT_EQ(eta_clock(3'600'000), "1:00:00");
  // Zero gives no text at all, separator included, so nothing is left dangling where the result is
  // appended.
  EXPECT_EQ(format_eta(0), "");
  EXPECT_EQ(format_eta(65'000), " \u00B7 ETA 1:05");
}

TEST(TextTest, WebSocketHosts) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // User info, port, path and query are cut off and the host is lower-cased; IPv6 loses its
  // brackets, and an unclosed bracket runs to the end. The scheme is matched in lower case only.
  // An empty host gives no value rather than an empty string.
  const Case cases[] = {
      {"  wss://user:pw@Signal.Example.TEST:8443/ws", "signal.example.test"},
      {"ws://[2001:db8::1]:8080/ws", "2001:db8::1"},
      {"ws://[2001:db8::1", "2001:db8::1"},
      {"https://example.test/", std::nullopt},
      {"WSS://example.test/", std::nullopt},
      {"wss:///", std::nullopt},
      {"wss://?", std::nullopt},
      {"wss://#", std::nullopt},
      {"wss://:", std::nullopt},
      {"wss://@", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://host?x=1", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url_host(c.url), c.want) << c.url;
}

TEST(TextTest, CountsTruncationInitialsAndCounter) {
  // Counts characters, not bytes: these four letters take seven bytes in UTF-8.
  EXPECT_EQ(count_chars("Łódź"), 4u);
  // The ellipsis counts towards the limit: five letters and "…" make 6.
  EXPECT_EQ(truncate_label_chars("Привет мир", 6), "Приве\u2026");
  EXPECT_EQ(truncate_label_chars("short", 10), "short");
  EXPECT_EQ(to_lower_unicode("ŁÓDŹ Київ"), "łódź київ");
  EXPECT_EQ(avatar_initials(""), "?");
  // Outer spaces are not counted, so 3 of the 7 characters remain, which is over 2. Reaching the
  // limit exactly, as "äö" does below, is not over.
  const CharCount over = char_counter_text("  abc  ", 2);
  EXPECT_EQ(over.label, "3 / 2");
  EXPECT_TRUE(over.over);
  const CharCount umlauts = char_counter_text("äö", 2);
  EXPECT_EQ(umlauts.label, "2 / 2");
  EXPECT_FALSE(umlauts.over);
  EXPECT_EQ(char_counter_text("", 500).label, "0 / 500");
}

}  // namespace
}  // namespace zorva::gui
