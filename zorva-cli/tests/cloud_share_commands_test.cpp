// The pure parts of `zorva cloud` share, shares, edit-share, portal, brand
// and speedtest: the text limits, the request bodies and their checks, the
// listing blocks, the logo checks by content, and the speed test report.
#include <zorva/cli/cloud_share_commands.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;

// Gives the error text, or a marker when the input was accepted. A check that wrongly passes then
// shows up as a readable text mismatch, and the error of a successful result is never read.
std::string error_of(const auto& r) { return r ? std::string("(accepted)") : r.error().text; }

// Joins n copies of the text. The count is of copies, not bytes: five of "é" are five characters
// but ten bytes in UTF-8, which the limit tests rely on.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An empty error column marks a row that must be accepted; its value is then compared, including
// the case of no value at all.
TEST(CloudShareVerbs, TextLimits) {
  struct Case {
    std::optional<std::string> value;
    std::size_t limit;
    std::optional<std::string> out;
    const char* error;
  };
  // Trimming comes before counting, so " abcde " fits a limit of 5. Characters are counted, not
  // bytes, and a value of white space, U+3000 included, turns into no value rather than an empty
  // one.
  for (const Case& c : {Case{std::nullopt, 5, std::nullopt, ""}, Case{"  \u3000", 5, std::nullopt, ""},
                        Case{" abcde ", 5, "abcde", ""}, Case{repeat("é", 5), 5, repeat("é", 5), ""},
                        Case{"abcdef", 5, std::nullopt, "package name is 6 characters; the limit is 5"}}) {
    auto r = check_text_limit("package name", c.value, c.limit);
    if (*c.error != '\0') {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(CloudShareVerbs, ShareBodies) {
  cloud::Share a;
  a.path = "docs/a.pdf";
  // When a share is created, an empty password and a blank name both mean "not set" and go out as
  // null.
  a.password = "";
  a.name = "   ";
  // Hours are sent as seconds: 48 × 3600 = 172800.
  a.expires_hours = 48;
  auto r = share_request_from_args(a);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::to_compact(r->body),
            R"({"dir":false,"expiresSecs":172800,"maxDownloads":null,"message":null,"name":null,"password":null,)"
            R"("path":"docs/a.pdf"})");
  // A password keeps its outer spaces, since they may be part of it, while the message is trimmed.
  a.password = " pw ";
  // Exactly at the limit: 100 characters, although they take 200 bytes.
  a.name = repeat("é", 100);
  a.message = " hi ";
  a.dir = true;
  a.max_downloads = 3;
  a.expires_hours.reset();
  r = share_request_from_args(a);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body["password"], " pw ");
  EXPECT_EQ(r->body["message"], "hi");
  EXPECT_EQ(r->name, repeat("é", 100));
  EXPECT_EQ(r->body["expiresSecs"], nullptr);
  a.name = repeat("x", 101);
  EXPECT_EQ(error_of(share_request_from_args(a)), "package name is 101 characters; the limit is 100");
  // The overlong name has to go before the message is tested, or its error could be returned
  // instead.
  a.name.reset();
  a.message = repeat("x", 256);
  EXPECT_EQ(error_of(share_request_from_args(a)), "message is 256 characters; the limit is 255");

  struct Edit {
    cloud::EditShare args;
    const char* body;
  };
  // Builds arguments with just a token, then lets the row set what it is about, so the expected
  // body shows that untouched fields are left out.
  auto edit = [](auto set) {
    cloud::EditShare e;
    e.token = "t";
    set(e);
    return e;
  };
  // In an edit an absent field means "leave as it is", while 0 or an empty string is sent to clear
  // the value. This differs from creating, where blanks become null. A clear flag wins over a
  // value given with it.
  for (const Edit& e : {
           Edit{edit([](auto& e) { e.expires_secs = 0; }), R"({"expiresSecs":0})"},
           Edit{edit([](auto& e) { e.name = "  "; }), R"({"name":""})"},
           Edit{edit([](auto& e) { e.clear_name = true; e.name = "x"; }), R"({"name":""})"},
           Edit{edit([](auto& e) { e.password = "pw"; e.clear_password = true; }), R"({"password":""})"},
           Edit{edit([](auto& e) { e.password = ""; }), R"({"password":""})"},
           Edit{edit([](auto& e) {
                  // All five fields at once pin their order in the body, which is compared as text
                  // and is not alphabetical. Name and message are trimmed, the password is not.
                  e.message = " note ";
                  e.name = " N ";
                  e.password = " p ";
                  e.max_downloads = 0;
                  e.expires_secs = 60;
                }),
                R"({"expiresSecs":60,"maxDownloads":0,"password":" p ","name":"N","message":"note"})"},
       }) {
    auto body = share_update_from_args(e.args);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, e.body);
  }
  // A token alone carries no change, so it is refused with the list of options instead of giving
  // an empty body.
  EXPECT_EQ(error_of(share_update_from_args(edit([](auto&) {}))),
            "nothing to change — pass --expires-secs / --max-downloads / --password / --clear-password / --name / "
            "--clear-name / --message / --clear-message");
  EXPECT_EQ(error_of(share_update_from_args(edit([](auto& e) { e.message = repeat("m", 256); }))),
            "message is 256 characters; the limit is 255");
}

TEST(CloudShareVerbs, ShareListing) {
  cloudlib::ShareInfo s;
  s.token = "tok";
  s.url = "http://h/storage/s/tok";
  // No name is set, so the title comes from the last path component, ignoring the trailing slash.
  s.path = "Docs/Reports/";
  s.downloads = 2;
  EXPECT_EQ(share_block(s), "tok  Reports  [2 downloads]\n  Docs/Reports/\n  http://h/storage/s/tok\n");
  // A blank name counts as none and the title still falls back to the path.
  s.name = "  ";
  s.has_password = true;
  // The expiry is printed as the raw number, even a negative one. With a download limit set, the
  // count changes from "2 downloads" to "2/10 downloads".
  s.expires_at = -5;
  s.max_downloads = 10;
  s.revoked = true;
  // The escape character is printed as visible text, so a stored note cannot send control
  // sequences to the terminal.
  s.message = " see \x1b[31m ";
  EXPECT_EQ(share_block(s),
            "tok  Reports  [password, expires @-5, 2/10 downloads, REVOKED]\n  Docs/Reports/\n  http://h/storage/s/tok\n"
            "  note: see \\u{1b}[31m\n");
  s.name = " Q3 ";
  // A blank note drops its whole line instead of leaving an empty label.
  s.message = "   ";
  s.path = "a.txt";
  EXPECT_EQ(share_block(s).substr(0, 10), "tok  Q3  [");
  EXPECT_EQ(share_block(s).find("note"), std::string::npos);
}

TEST(CloudPortalVerbs, CreateAndEditChecks) {
  portal::Create c;
  c.name = "  ";
  EXPECT_EQ(error_of(portal_create_from_args(c)), "portal name is required");
  c.name = repeat("n", 101);
  EXPECT_EQ(error_of(portal_create_from_args(c)), "portal name is 101 characters; the limit is 100");
  c.name = " Inbox ";
  // Spaces and outer slashes are removed, giving Inbox/2026. The message sits exactly at the
  // portal limit of 1000, where a share allows 255.
  c.dest = " /Inbox/2026/ ";
  c.message = repeat("m", 1000);
  c.password = "";
  // On creation, 0 days and an empty password mean "none" and are left out of the body; an edit
  // sends them on.
  c.expires_days = 0;
  auto s = portal_create_from_args(c);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(cloudlib::portal_settings_body(*s), R"({"name":"Inbox","destPath":"Inbox/2026","message":")" +
                                                    repeat("m", 1000) + R"("})");
  c.message = repeat("m", 1001);
  EXPECT_EQ(error_of(portal_create_from_args(c)), "message is 1001 characters; the limit is 1000");
  c.message.reset();
  // A bare slash trims to nothing, so no destPath is sent.
  c.dest = "/";
  c.optional_email = true;
  // Days are sent as seconds: 7 × 86400 = 604800.
  c.expires_days = 7;
  c.password = "pw";
  // Unlike the expiry, a zero package limit is sent as given.
  c.max_package = 0;
  c.notify = " a@b ";
  s = portal_create_from_args(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(cloudlib::portal_settings_body(*s),
            R"({"name":"Inbox","requireEmail":false,"password":"pw","maxPackageBytes":0,"notifyEmails":"a@b",)"
            R"("expiresSecs":604800})");

  const std::string nothing =
      "nothing to change — pass --name / --dest / --message / --clear-message / --require-email / --optional-email / "
      "--password / --clear-password / --max-package / --max-daily / --notify / --expires-days";
  // One text column serves both outcomes, so the ok flag is needed to tell an expected body from
  // an expected error.
  struct Edit {
    portal::Edit args;
    std::string out;  // the body, or the error
    bool ok;
  };
  auto edit = [](auto set) {
    portal::Edit e;
    e.token = "t";
    set(e);
    return e;
  };
  // A destination that trims to nothing counts as no change, while a blank name is an error
  // because a portal must have one. Blank message, notify and expiry values clear the setting.
  // With both e-mail flags set, requiring the address wins.
  for (const Edit& e : {
           Edit{edit([](auto&) {}), nothing, false},
           Edit{edit([](auto& e) { e.dest = " // "; }), nothing, false},
           Edit{edit([](auto& e) { e.name = " "; }), "portal name cannot be empty", false},
           Edit{edit([](auto& e) { e.message = ""; }), R"({"message":""})", true},
           Edit{edit([](auto& e) { e.clear_message = true; e.message = "x"; }), R"({"message":""})", true},
           Edit{edit([](auto& e) { e.expires_days = 0; }), R"({"expiresSecs":0})", true},
           Edit{edit([](auto& e) { e.require_email = e.optional_email = true; }), R"({"requireEmail":true})", true},
           Edit{edit([](auto& e) { e.optional_email = true; }), R"({"requireEmail":false})", true},
           Edit{edit([](auto& e) { e.notify = "  "; }), R"({"notifyEmails":""})", true},
           Edit{edit([](auto& e) { e.clear_password = true; e.password = "x"; }), R"({"password":""})", true},
           Edit{edit([](auto& e) { e.password = " p "; e.max_daily = 5; }), R"({"password":" p ","maxDailyBytes":5})",
                true},
       }) {
    auto r = portal_patch_from_args(e.args);
    EXPECT_EQ(r ? cloudlib::portal_settings_body(*r) : r.error().text, e.out);
    EXPECT_EQ(r.has_value(), e.ok) << e.out;
  }
}

TEST(CloudPortalVerbs, PortalAndPackageBlocks) {
  cloudlib::Portal p;
  p.token = "pt";
  p.url = "http://h/storage/p/pt";
  // U+202E reverses the reading direction of what follows, so it is printed escaped to keep it
  // from reordering the line.
  p.name = "Inbox\u202e";
  p.dest_path = "Requests/Inbox";
  p.max_package_bytes = 10ull << 30;
  p.max_daily_bytes = 20ull << 30;
  p.packages = 3;
  p.bytes = 1536;
  EXPECT_EQ(portal_block(p, 100), "pt  Inbox\\u{202e}  [open, max package 10.0 GB, 20.0 GB/day]\n"
                                  "  → Requests/Inbox  ·  3 package(s), 1.5 KB\n  http://h/storage/p/pt\n");
  struct State {
    bool revoked, enabled;
    std::optional<std::int64_t> expires;
    const char* word;
  };
  // The clock stands at 100: an expiry of 100 has already passed, 101 is still open. Just one
  // state word is shown, in the order revoked, disabled, expired, open, so the last row reads
  // REVOKED although it is also disabled and past its time.
  for (const State& s : {State{false, true, 100, "expired"}, State{false, true, 101, "open"},
                         State{false, false, 50, "disabled"}, State{true, false, 50, "REVOKED"}}) {
    p.revoked = s.revoked;
    p.enabled = s.enabled;
    p.expires_at = s.expires;
    const std::string block = portal_block(p, 100);
    EXPECT_NE(block.find(std::string("[") + s.word + ", "), std::string::npos) << block;
  }
  p.require_email = false;
  p.has_password = true;
  p.notify_emails = " a@b ";
  // The portal still carries the loop's last row, revoked with an expiry of 50. REVOKED and
  // "expires @50" in the expected text come from there.
  const std::string flagged = portal_block(p, 0);
  EXPECT_NE(flagged.find("[REVOKED, password, e-mail optional, expires @50, max package"), std::string::npos) << flagged;
  EXPECT_NE(flagged.find("\n  notify: a@b\n  http://h/storage/p/pt\n"), std::string::npos) << flagged;

  cloudlib::Package k;
  k.id = "k1";
  k.portal_token = "pt";
  k.portal_name = "Inbox";
  k.status = cloudlib::PackageStatus::Other;
  // A blank sender name falls through to the e-mail address, and a blank package name shows as a
  // dash.
  k.sender_name = " ";
  k.sender_email = " s@x ";
  k.package_name = " ";
  k.files = 1;
  k.declared_files = 2;
  k.bytes = 5;
  k.created_at = 77;
  k.tag = "  ";
  k.message = " hello ";
  // A blank error still gets its line, unlike a blank tag, so a package that has an error set is
  // never shown without one.
  k.error = " ";
  EXPECT_EQ(package_block(k), "k1  other  s@x  -  1/2 file(s)  5 B  @77\n  Inbox → (no files yet)\n"
                              "  note: hello\n  error:  \n");
  // With neither a name nor an address the sender reads "anonymous". The path now set replaces the
  // "no files yet" text.
  k.sender_email.reset();
  k.path = "Requests/Inbox/k1";
  k.error.reset();
  k.tag = "t\x07";
  EXPECT_EQ(package_block(k), "k1  other  anonymous  -  1/2 file(s)  5 B  @77\n  Inbox → Requests/Inbox/k1\n"
                              "  tag: t\\u{7}\n  note: hello\n");
  // The event keeps the stored values as they are, for programs to read: the message stays
  // untrimmed, blank names stay blank and missing values are null. Trimming and fallbacks belong
  // to the text block.
  const json::Value ev = package_event(k);
  EXPECT_EQ(json::to_compact(ev),
            R"({"bytes":5,"completedAt":null,"createdAt":77,"declaredBytes":0,"declaredFiles":2,"error":null,)"
            R"("event":"package","files":1,"id":"k1","message":" hello ","packageName":" ","path":"Requests/Inbox/k1",)"
            R"("portalName":"Inbox","portalToken":"pt","senderEmail":null,"senderName":" ","status":"other",)"
            R"("tag":"t\u0007"})");
  std::vector<cloudlib::Package> list{k, k};
  list[1].id = "k2";
  // The result points into the list itself, so it holds just as long as the vector is not changed.
  // Ids are matched with their case.
  EXPECT_EQ(find_package(list, "k2"), &list[1]);
  EXPECT_EQ(find_package(list, "K2"), nullptr);
}

TEST(CloudBrandVerbs, LogoChecksAndBlock) {
  zorva::test::TempDir dir;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // A null mime marks a row that must be rejected; the error column is then the text expected
  // after the path.
  struct Logo {
    const char* name;
    std::string bytes;
    const char* mime;   // accepted
    const char* error;  // else the text after the path
  };
  // The leading bytes decide, so a PNG named a.jpg is accepted as PNG. Two JPEG bytes are too few,
  // three are enough. The WebP literal needs its explicit length because it contains zero bytes.
  // The limit is inclusive: 524288 bytes pass and 524289 fail, though both round to 512.0 KB.
  for (const Logo& l : {Logo{"a.jpg", png, "image/png", ""},
                        Logo{"b.png", "just text", nullptr, ": not a PNG, JPEG or WebP image (checked by content, not by name)"},
                        Logo{"c.png", "", nullptr, ": empty file"},
                        Logo{"d", "\xff\xd8", nullptr, ": not a PNG, JPEG or WebP image (checked by content, not by name)"},
                        Logo{"e", "\xff\xd8\xff", "image/jpeg", ""},
                        Logo{"f", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp", ""},
                        Logo{"g", png + std::string(524288 - png.size(), 'x'), "image/png", ""},
                        Logo{"h", png + std::string(524289 - png.size(), 'x'), nullptr,
                             ": the logo is 512.0 KB; the limit is 512.0 KB — scale it down (at most 1024×1024 px, "
                             "PNG/JPEG/WebP) and try again"}}) {
    zorva::test::write_file(dir.path() / l.name, l.bytes);
    auto r = check_logo_file(dir.path() / l.name);
    if (l.mime != nullptr) {
      ASSERT_TRUE(r) << l.name << ": " << r.error().text;
      EXPECT_EQ(r->mime, l.mime);
      EXPECT_EQ(r->bytes.size(), l.bytes.size());
    } else {
      EXPECT_EQ(error_of(r), (dir.path() / l.name).string() + l.error);
    }
  }
  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(error_of(check_logo_file(dir.path() / "folder")), (dir.path() / "folder").string() + ": not a file");
  // Just the path prefix is pinned here, not the wording of the reason after it.
  EXPECT_NE(error_of(check_logo_file(dir.path() / "missing")).find((dir.path() / "missing").string() + ": "),
            std::string::npos);

  // A default record stands for a plan without branding; missing name and logo are shown as
  // "(none)" and the update line is left out.
  cloudlib::Branding b;
  EXPECT_EQ(branding_block(b),
            "Branding: not included in your plan (Premium / Max) — what is stored stays, but is not shown\n"
            "Name:     (none)\nLogo:     (none)\n");
  b.allowed = true;
  b.name = " Acme\x1b ";
  // A logo whose type and size are not known yet is listed simply as "image"; both are filled in
  // further down.
  b.has_logo = true;
  b.updated_at = 12;
  EXPECT_EQ(branding_block(b), "Branding: included in your plan\nName:     Acme\\u{1b}\nLogo:     image\nUpdated:  @12\n");
  b.logo_mime = "image/png";
  b.logo_bytes = 2048;
  EXPECT_NE(branding_block(b).find("Logo:     image/png, 2.0 KB\n"), std::string::npos);
  // As with packages, the event carries the raw name, spaces and escape character included, where
  // the block trims and escapes it.
  EXPECT_EQ(json::to_compact(branding_event(b)),
            R"({"allowed":true,"event":"brand","hasLogo":true,"logoBytes":2048,"logoMime":"image/png",)"
            R"("name":" Acme\u001b ","updatedAt":12})");
}

TEST(CloudSpeedtestVerb, ReportAndVerdicts) {
  EXPECT_EQ(rate_text(12'373'196), "11.8 MB/s");
  // A negative or not-a-number rate is shown as zero, so a failed measurement cannot print
  // nonsense.
  EXPECT_EQ(rate_text(-1), "0 B/s");
  EXPECT_EQ(rate_text(std::nan("")), "0 B/s");
  // The unrounded ratio decides: 16 / 10 = 1.6 counts as faster, while 15.9 / 10 = 1.59 does not,
  // even though it is also printed as 1.6×.
  EXPECT_EQ(speedtest_verdict("upload", 10, 16),
            "  upload: parallel is 1.6× faster → limited by a SINGLE TCP stream; parallel multipart helps (zorva does "
            "it automatically for uploads ≥16 MiB).\n");
  EXPECT_EQ(speedtest_verdict("download", 10, 15.9),
            "  download: parallel ≈ single (1.6×) → limited by the PIPE itself (your ISP link / the server), not the "
            "stream.\n");
  // A single-stream rate of zero gives a ratio of 0.0 instead of a division by zero.
  EXPECT_NE(speedtest_verdict("upload", 0, 5).find("single (0.0×)"), std::string::npos);

  cloudlib::SpeedtestOutcome o;
  // Protocol and QUIC rate are left unset at first, so the report has neither a transport line nor
  // a QUIC section.
  o.parallel = 4;
  o.single_up_bps = 1024;
  o.parallel_up_bps = 4096;
  o.single_down_bps = 2048;
  o.parallel_down_bps = 2048;
  // The verdicts are built by the function checked above, so this pins the layout and which rates
  // are passed: 1024 against 4096 for upload, 2048 against 2048 for download.
  EXPECT_EQ(speedtest_report(o),
            "Stored as this server's steering record: the next uploads pick their lane (QUIC vs parallel HTTPS) and "
            "fan-out from it (`zorva cloud speedtest --forget` clears it).\n"
            "Upload:\n  1 stream       1.0 KB/s\n  4 parallel     4.0 KB/s  (aggregate)\n"
            "Download:\n  1 stream       2.0 KB/s\n  4 parallel     2.0 KB/s  (aggregate)\n\nVerdict:\n" +
                speedtest_verdict("upload", 1024, 4096) + speedtest_verdict("download", 2048, 2048));
  o.protocol = "HTTPS · HTTP/2";
  o.quic_up_bps = 3072;
  const std::string full = speedtest_report(o);
  EXPECT_TRUE(full.starts_with("Transport: HTTPS · HTTP/2\n")) << full;
  // The QUIC section stands between the download figures and the verdict, and appears once a QUIC
  // rate exists.
  EXPECT_NE(full.find("QUIC upload:\n  1 connection   3.0 KB/s  (UDP, QUIC)\n\nVerdict:"), std::string::npos) << full;
  // A measurement a locked profile could not keep does not claim to steer.
  const std::string kept_nothing = speedtest_report(o, false);
  EXPECT_TRUE(kept_nothing.starts_with("Transport: HTTPS · HTTP/2\nNot stored: the profile is locked, so the next "
                                       "uploads cannot pick their lane from this measurement.\nUpload:\n"))
      << kept_nothing;
  // The two storage lines exclude each other: the second argument selects which one is printed.
  EXPECT_EQ(kept_nothing.find("Stored as"), std::string::npos) << kept_nothing;
}

}  // namespace
}  // namespace zorva::cli
