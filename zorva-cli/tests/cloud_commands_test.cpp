// The pure parts of `zorva cloud`: the listing lines, destination names,
// the entries a folder download skips, the 409 advice of mv and cp, the
// status lines and the runner's HTTP mode.
#include <zorva/cli/cloud_commands.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

using namespace std::chrono_literals;
using zorva::test::EnvVar;

// Each table row streams its input after the expectation, so a failing run names the row. The
// helpers are plain functions of their arguments, and nothing here touches the disk or the
// network.
TEST(CloudVerbs, ListingLinesAndNames) {
  // The size column is ten characters wide and right-aligned, with two spaces before the name. A
  // folder gets a dash instead of its size and a slash after its name; 1536 bytes is 1536 / 1024 =
  // 1.5 KB.
  EXPECT_EQ(cloud_listing_line({"a", 0, true, std::nullopt}), "         -  a/");
  EXPECT_EQ(cloud_listing_line({"b", 1536, false, 5}), "    1.5 KB  b");

  struct Remote {
    const char* dest;
    const char* remote;
  };
  // The destination is taken as a folder, with or without a trailing slash. Outer slashes and
  // spaces are dropped, so "//" means the same as an empty destination: the root.
  for (const Remote& r : {Remote{"docs/", "docs/report.pdf"}, Remote{"/docs/", "docs/report.pdf"},
                          Remote{"", "report.pdf"}, Remote{"//", "report.pdf"}, Remote{" docs", "docs/report.pdf"}})
    EXPECT_EQ(upload_remote_path(r.dest, "report.pdf"), r.remote) << r.dest;
  // The server keeps a path without white space at its ends.
  EXPECT_EQ(upload_remote_path("cc", "tb.txt \u3000"), "cc/tb.txt");
  // With no folder in front, the name must not gain a leading slash.
  EXPECT_EQ(upload_remote_path("", " tb.txt "), "tb.txt");
  struct Name {
    const char* local;
    const char* name;
  };
  // A folder typed with a trailing slash (as a shell completes it) keeps
  // its name.
  for (const Name& n : {Name{"/x/report.pdf", "report.pdf"}, Name{"dir/", "dir"}, Name{"a/dir//", "dir"},
                        Name{".", "upload.bin"}, Name{"..", "upload.bin"}, Name{"a/../", "upload.bin"},
                        Name{"/", "upload.bin"}, Name{"", "upload.bin"}})
    EXPECT_EQ(upload_file_name(n.local), n.name) << n.local;

  struct Down {
    const char* path;
    const char* name;
  };
  // The last path component is kept, with a backslash counting as a separator too. Characters such
  // as : ? " and | become underscores, so a\b"c| ends as b_c_. A name of just dots and spaces
  // leaves nothing usable and takes the fallback.
  for (const Down& d : {Down{"docs/report.pdf", "report.pdf"}, Down{"a/b/", "b"}, Down{"", "download.bin"},
                        Down{"///", "download.bin"}, Down{"x:y?.txt ", "x_y_.txt"}, Down{" . . ", "download.bin"},
                        Down{"a\\b\"c|", "b_c_"}})
    EXPECT_EQ(download_item_name(d.path), d.name) << d.path;

  // Joined to a local folder, these names would point at the folder itself, its parent or some
  // deeper path, so such entries are passed over. Three dots or a leading dot still make an
  // ordinary name.
  for (const char* skip : {"", ".", "..", "a/b", "a\\b"}) EXPECT_TRUE(skipped_listing_name(skip)) << skip;
  for (const char* keep : {"a", ".hidden", "...", "a b"}) EXPECT_FALSE(skipped_listing_name(keep)) << keep;

  // A transfer of 0.04 s is too short for a rate worth showing, and zero bytes has none. Otherwise
  // it is bytes over seconds: 3072 / 2 = 1536 B/s, or 1.5 KB/s.
  EXPECT_EQ(rate_suffix(1000, 0.04s), "");
  EXPECT_EQ(rate_suffix(0, 2s), "");
  EXPECT_EQ(rate_suffix(3072, 2s), " · 1.5 KB/s");
}

TEST(CloudVerbs, CopyMoveConflictAdvice) {
  using E = cloudlib::CloudClientError;
  // The flag tells a folder from a file, since overwriting merges into a folder but replaces a
  // file.
  EXPECT_EQ(copy_move_error_text(E::other("409: destination exists"), false),
            "409: destination exists — re-run with --overwrite to replace the existing file");
  EXPECT_EQ(copy_move_error_text(E::other("409: destination exists"), true),
            "409: destination exists — re-run with --overwrite to merge into the existing folder (same-named files "
            "are replaced)");
  EXPECT_EQ(copy_move_error_text(E::other("404: no such file"), false), "404: no such file");
  // The code counts just at the start of the text; a 409 further in gets no advice.
  EXPECT_EQ(copy_move_error_text(E::other("network: 409: x"), false), "network: 409: x");
  // Spaces and a plus sign around the number are tolerated, 99 is not taken as a status, and a
  // not-signed-in error yields none even with the same text.
  EXPECT_EQ(cloud_error_detail(E::other(" +409 : x")), 409);
  EXPECT_EQ(cloud_error_detail(E::other("99: x")), std::nullopt);
  EXPECT_EQ(cloud_error_detail(E::not_signed_in("409: x")), std::nullopt);
}

TEST(CloudVerbs, StatusLines) {
  // Zero traffic limits print as "unlimited". The storage figures are 1536 MiB used, shown as 1.5
  // GB, out of 5 GiB.
  const cloudlib::CloudStatus st{"free", {5ull << 30, 0, 0}, {1536ull << 20, 12}, {"2026-12", 10, 2048}};
  // A fixed clock keeps the computed ages below the same on every run.
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(cloud_status_text(st, "HTTPS · HTTP/2 [h2-adaptive]", cloudlib::CloudHttpMode::H2Adaptive, std::nullopt, now),
            "Plan:    free\n"
            "Storage: 1.5 GB / 5.0 GB  (12 object(s))\n"
            "Traffic 2026-12: up 10 B / unlimited · down 2.0 KB / unlimited\n"
            "Transport: HTTPS · HTTP/2 [h2-adaptive] (not QUIC)\n"
            "HTTP mode: h2-adaptive\n"
            "Speedtest: none stored (run `zorva cloud speedtest`)\n");
  cloudlib::SpeedtestRecord r;
  // A locked profile hides the account's mode setting and its speedtest:
  // neither the default nor "none stored" reads as the account's.
  EXPECT_EQ(cloud_status_text(st, std::nullopt, cloudlib::CloudHttpMode::Http1, std::nullopt, now, {true, true}),
            "Plan:    free\n"
            "Storage: 1.5 GB / 5.0 GB  (12 object(s))\n"
            "Traffic 2026-12: up 10 B / unlimited · down 2.0 KB / unlimited\n"
            "HTTP mode: http1 (the default: the account's setting cannot be read while the profile is locked)\n"
            "Speedtest: not known (a stored one cannot be read while the profile is locked)\n");
  EXPECT_EQ(http_mode_line(cloudlib::CloudHttpMode::Auto, false), "HTTP mode: auto\n");
  r.single_up_bps = 1536;
  r.parallel_up_bps = 2048;
  // A stream count of zero is shown as 1×, so both rates in the loop carry the same factor.
  r.parallel = 0;
  struct Age {
    std::int64_t at;
    const char* text;
  };
  // A time of 0 means unknown. Ages are cut down to whole units: 90 minutes is 1 h, 49 hours is 2
  // days. A time ahead of the clock reads "just now" rather than a negative age.
  for (const Age& a : {Age{0, "earlier"}, Age{now - 59 * 60, "just now"}, Age{now - 90 * 60, "1 h ago"},
                       Age{now - 49 * 3600, "2 day(s) ago"}, Age{now + 100, "just now"}}) {
    r.at = a.at;
    EXPECT_EQ(speedtest_summary(r, now),
              std::string("measured ") + a.text + " over HTTPS: 1× 1.5 KB/s, 1× 2.0 KB/s, QUIC not measured");
  }
  r.protocol = "HTTP · HTTP/1.1 [http1]";
  r.quic_up_bps = 1024;
  r.parallel = 8;
  r.at = 0;
  EXPECT_EQ(speedtest_summary(r, now), "measured earlier over HTTP · HTTP/1.1 [http1]: 1× 1.5 KB/s, 8× 2.0 KB/s, QUIC 1.0 KB/s");
}

TEST(CloudVerbs, RunnerModeAndBase) {
  // An empty config folder keeps the settings of whoever runs the test from deciding the mode.
  zorva::test::TempDir root;
  EnvVar cfg("ZORVA_CONFIG_ROOT", root.path().string());
  EnvVar url("ZORVA_CLOUD_URL", nullptr);
  EnvVar http("ZORVA_CLOUD_HTTP", "auto");
  Cloud cmd{cloud::Status{}, "wss://h/ws", false, std::nullopt};
  auto c = cloud_command_client(cmd);
  ASSERT_TRUE(c);
  // The base comes from the WebSocket address: wss turns into https and /ws gives way to /storage.
  EXPECT_EQ(c->base_url, "https://h/storage");
  EXPECT_EQ(c->http_mode, cloudlib::CloudHttpMode::Auto);
  EXPECT_FALSE(c->quic_enabled);
  cmd.quic = true;
  // The command's own value beats the environment's auto; it is trimmed, and h2 is accepted as a
  // short form.
  cmd.http_mode = " h2 ";
  c = cloud_command_client(cmd);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->http_mode, cloudlib::CloudHttpMode::H2Adaptive);
  EXPECT_TRUE(c->quic_enabled);
  // An empty value is not the same as an unset one: it selects http1 and does not fall through to
  // the environment.
  cmd.http_mode = "";
  EXPECT_EQ(cloud_command_client(cmd)->http_mode, cloudlib::CloudHttpMode::Http1);
  // QUIC has its own switch and is no HTTP mode, so the value is refused with an error instead of
  // being replaced by a default.
  cmd.http_mode = "quic";
  auto bad = cloud_command_client(cmd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "--http-mode 'quic': expected auto, h2-adaptive or http1");
  // The saved setting wins over the environment; an unknown one is ignored.
  cmd.http_mode.reset();
  // Settings are read at each call, which is why rewriting the file changes the next client.
  zorva::test::write_file(root / "gui_settings.json", R"({"cloud_http_mode": "http1"})");
  EXPECT_EQ(cloud_command_client(cmd)->http_mode, cloudlib::CloudHttpMode::Http1);
  zorva::test::write_file(root / "gui_settings.json", R"({"cloud_http_mode": "fast"})");
  EXPECT_EQ(cloud_command_client(cmd)->http_mode, cloudlib::CloudHttpMode::Auto);
}

}  // namespace
}  // namespace zorva::cli
