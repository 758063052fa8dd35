/*
 * Checks the diagnostics command's text and JSON output from hand-filled ledger states, and its
 * clearing of a ledger folder on real files in a temporary one. The formatting tests need no
 * ledger on disk, and the expected strings are compared whole, so any change of wording or key
 * order shows up here.
 */
#include <zorva/cli/diagnostics_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsCommandTest, DatesInUtc) {
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  // This is the last second of the first day, so the date must not round up.
  EXPECT_EQ(utc_date_text(86399), "1970-01-01");
  // The year 2000 divides by 400 and so has a leap day.
  EXPECT_EQ(utc_date_text(951782400), "2000-02-29");
  EXPECT_EQ(utc_date_text(1'700'000'000), "2023-11-14");
  // The value lies beyond a signed 32-bit integer, whose largest is 2147483647.
  EXPECT_EQ(utc_date_text(4'102'444'800), "2100-01-01");
}

TEST(DiagnosticsCommandTest, StatusText) {
  agent::LedgerStatus st;
  st.rows = 12;
  st.files = 2;
  st.bytes = 3456;
  st.stored = true;
  EXPECT_EQ(diagnostics_status_text(true, st), "Recording: on\nStored: 12 record(s) in 2 file(s), 3456 bytes\n");
  // Until these times are set there is no Range line. They lie 100 seconds apart, so both ends
  // show the same day.
  st.oldest = 1'700'000'000;
  st.newest = 1'700'000'100;
  EXPECT_EQ(diagnostics_status_text(false, st),
            "Recording: off (zorva config set diagnostics_enabled true)\n"
            "Stored: 12 record(s) in 2 file(s), 3456 bytes\n"
            "Range: 2023-11-14 .. 2023-11-14\n");
  agent::LedgerStatus none;
  // Records in memory are not part of the stored count, which stays 0.
  none.buffered = 3;
  EXPECT_EQ(diagnostics_status_text(true, none),
            "Recording: on\n"
            "Stored: 0 record(s) in 0 file(s), 0 bytes\n"
            "Not stored on disk: no signed-in account with an unlocked profile,\n"
            "so records are kept in memory for this run only and are dropped when\n"
            "this command exits. Sign in with `zorva login`.\n");
  // Unset times become null, and the files are reported as "segments".
  EXPECT_EQ(event_line(diagnostics_status_event(true, none)),
            R"({"buffered":3,"bytes":0,"enabled":true,"event":"diagnostics","newest":null,"oldest":null,)"
            R"("persisted":false,"rows":0,"segments":0})");
  EXPECT_EQ(event_line(diagnostics_status_event(false, st)),
            R"({"buffered":0,"bytes":3456,"enabled":false,"event":"diagnostics","newest":1700000100,)"
            R"("oldest":1700000000,"persisted":true,"rows":12,"segments":2})");
}

TEST(DiagnosticsCommandTest, ClearWarningCountsRecordsInMemory) {
  agent::LedgerStatus st;
  st.rows = 5;
  st.buffered = 2;
  st.bytes = 99;
  // The total adds stored and buffered records, 5 + 2 = 7.
  EXPECT_EQ(diagnostics_clear_warning(st),
            "This permanently deletes 7 local diagnostic record(s) (99 bytes)\n"
            "on this machine. Nothing was ever sent anywhere, so nothing else\n"
            "is affected.\n\nRe-run with --confirm to proceed.\n");
}

TEST(DiagnosticsCommandTest, ClearRemovesLedgerSaltAndTemporaryFilesOnly) {
  test::TempDir tmp;
  for (const char* name : {"ledger-10.zvq", "ledger-10-1.zvq", "salt.zvq", "ledger-11.zvq.x1.zvtmp", "notes.txt"})
    test::write_file(tmp / name, "x");
  auto out = clear_ledger_folder(tmp.path());
  // Four of the five files go, but the count is 2, matching the two ledger files.
  EXPECT_EQ(out.removed, 2u);
  EXPECT_FALSE(out.failure);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  // A folder that cannot be listed counts as empty.
  EXPECT_EQ(clear_ledger_folder(tmp / "missing").removed, 0u);
}

}  // namespace
}  // namespace zorva::cli
