// The pure rules of portals, QUIC uploads and lane measurement: the portal
// and package readers and their defaults, the package objects for browser
// pages, the portal settings body, the QUIC plane's info reader, stream
// header and reply meanings, and the sizes and record of a measurement.
#include <zorva/cloud/portals.hpp>
#include <zorva/cloud/quic_upload.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace zorva::cloud {
namespace {

constexpr std::uint64_t MiB = 1048576;

// The expected record sets just the four required fields, so the equality check also covers each
// field the reader fills by default. The unknown key `extra` is ignored, whatever its value.
TEST(PortalRecords, DefaultsRequiredFieldsAndNulls) {
  auto p = read_portal(R"({"token":"t","url":"u","name":"n","destPath":"d","extra":[1]})");
  ASSERT_TRUE(p) << p.error().text;
  Portal want;
  want.token = "t";
  want.url = "u";
  want.name = "n";
  want.dest_path = "d";
  EXPECT_EQ(*p, want);
  // The equality above can't pin these two: `want` takes its defaults from the same struct, so a
  // changed default could pass there unseen.
  EXPECT_TRUE(p->require_email);
  EXPECT_TRUE(p->enabled);

  struct Bad {
    const char* body;
    const char* text;  // part of the reader's error
  };
  // An empty `text` matches at position 0 of any string, so the three rows with "" check only that
  // the body is refused. A null is refused for `message` and `notifyEmails`, while `expiresAt`
  // below accepts one.
  for (const Bad& b : {Bad{R"({"token":"t","url":"u","name":"n"})", "destPath"},
                       Bad{R"({"token":"t","url":"u"})", "`name`"},
                       Bad{R"({"token":"t","url":"u","name":"n","destPath":"d","message":null})", ""},
                       Bad{R"({"token":"t","url":"u","name":"n","destPath":"d","notifyEmails":null})", ""},
                       Bad{R"({"token":"t","url":"u","name":"n","destPath":"d","packages":-1})", ""},
                       Bad{R"({"token":"t","token":"t","url":"u","name":"n","destPath":"d"})", "duplicate"}}) {
    auto r = read_portal(b.body);
    // This has to stop the test on a success, because the next line reads `r.error()`.
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().text.find(b.text), std::string::npos) << b.body << ": " << r.error().text;
  }
  auto no_expiry = read_portal(R"({"token":"t","url":"u","name":"n","destPath":"d","expiresAt":null})");
  ASSERT_TRUE(no_expiry);
  EXPECT_EQ(no_expiry->expires_at, std::nullopt);

  auto k = read_package(R"({"id":"i","portalToken":"t","status":"complete"})");
  ASSERT_TRUE(k) << k.error().text;
  Package pk;
  pk.id = "i";
  pk.portal_token = "t";
  pk.status = PackageStatus::Complete;
  EXPECT_EQ(*k, pk);
  auto no_status = read_package(R"({"id":"i","portalToken":"t"})");
  ASSERT_FALSE(no_status);
  EXPECT_NE(no_status.error().text.find("status"), std::string::npos) << no_status.error().text;
  // A status word the reader doesn't know becomes `Other` instead of failing the package, whereas
  // a missing status fails it. Null is fine for `senderName` but not for `portalName`.
  auto odd = read_package(R"({"id":"i","portalToken":"t","status":"paused","senderName":null})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, PackageStatus::Other);
  EXPECT_EQ(odd->sender_name, std::nullopt);
  EXPECT_FALSE(read_package(R"({"id":"i","portalToken":"t","status":"complete","portalName":null})"));

  // `now` is required even when there are no packages.
  EXPECT_FALSE(read_packages_since(R"({"packages":[]})"));
  auto since = read_packages_since(R"({"packages":[],"now":17})");
  ASSERT_TRUE(since);
  EXPECT_EQ(since->now, 17);
  // One bad entry fails the whole list: the second package lacks its portal token and status, and
  // the good first one is not returned alone.
  EXPECT_FALSE(read_package_list(R"({"packages":[{"id":"i","portalToken":"t","status":"complete"},{"id":"j"}]})"));
  auto list = read_portal_list(R"({"portals":[{"token":"a","url":"u","name":"n","destPath":"d"},)"
                               R"({"token":"b","url":"u","name":"n","destPath":"d"}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].token, "b");
}

TEST(PortalRecords, PackageObjectsShowTheSender) {
  struct Case {
    std::optional<std::string> name, email;
    json::Value sender;
  };
  for (const Case& c : {Case{"", std::nullopt, nullptr}, Case{"  ", "\u00a0 a@b.test ", "a@b.test"},
                        Case{" Ann ", "\t ", "Ann"}, Case{"\u2003", " ", nullptr}}) {
    Package p;
    p.id = "i";
    p.portal_token = "t";
    p.sender_name = c.name;
    p.sender_email = c.email;
    p.status = PackageStatus::Other;
    const json::Value o = packages_to_json({p})[0];
    EXPECT_EQ(o["sender"], c.sender) << o.dump();
    // The raw name is kept beside the derived one: " Ann " stays as it is here while `sender` is
    // "Ann".
    EXPECT_EQ(o["senderName"], c.name ? json::Value(*c.name) : json::Value(nullptr));
    EXPECT_EQ(o["status"], "other");
    // Fields without a value are written as null rather than left out, so the number of keys is
    // the same in each row.
    EXPECT_EQ(o.size(), 19u);
  }
  Package full;
  full.id = "i";
  full.portal_token = "t";
  full.status = PackageStatus::Uploading;
  full.completed_at = 9;
  full.files = 2;
  // The exact text pins the alphabetical key order, and which unset fields give 0, an empty string
  // or null.
  EXPECT_EQ(json::to_compact(packages_to_json({full})[0]),
            R"({"bytes":0,"completedAt":9,"createdAt":0,"declaredBytes":0,"declaredFiles":0,"error":null,"files":2,)"
            R"("folder":null,"id":"i","message":null,"packageName":null,"path":null,"portalName":"","portalToken":"t",)"
            R"("sender":null,"senderEmail":null,"senderName":null,"status":"uploading","tag":null})");
}

// A setting is written when it has been set, whatever its value. So false, 0 and "" must all
// appear in the body; a test for truth or emptiness in the writer would lose them.
TEST(PortalRecords, SettingsBodyHoldsOnlyWhatIsSet) {
  PortalSettings none;
  EXPECT_EQ(portal_settings_body(none), "{}");
  PortalSettings off;
  off.enabled = false;
  EXPECT_EQ(portal_settings_body(off), R"({"enabled":false})");
  PortalSettings no_password;
  no_password.password = "";
  EXPECT_EQ(portal_settings_body(no_password), R"({"password":""})");
  PortalSettings all;
  all.enabled = true;
  all.expires_secs = 0;
  all.notify_emails = "a@b, c@d";
  all.max_daily_bytes = 2;
  all.max_package_bytes = 1;
  all.password = "pw \"x\"";
  all.require_email = false;
  all.message = "hi";
  all.dest_path = "In/box";
  all.name = "N";
  // Key order here is the writer's own, not alphabetical as in the package objects, and the quotes
  // inside the password come out escaped.
  EXPECT_EQ(portal_settings_body(all),
            R"({"name":"N","destPath":"In/box","message":"hi","requireEmail":false,"password":"pw \"x\"",)"
            R"("maxPackageBytes":1,"maxDailyBytes":2,"notifyEmails":"a@b, c@d","expiresSecs":0,"enabled":true})");
}

TEST(QuicUploadRules, InfoHeaderAndAddresses) {
  auto on = read_quic_info(R"({"addr":"127.0.0.1:4433","alpn":"zorva-cloud/1","certSha256":"AB","enabled":true})");
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_EQ(*on, (QuicInfo{true, "127.0.0.1:4433", "AB"}));
  // `enabled` is the one key the reader insists on; the address and fingerprint default to empty
  // strings.
  auto off = read_quic_info(R"({"enabled":false})");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (QuicInfo{false, "", ""}));
  // In order: `enabled` missing, a null address, a string in place of a boolean, a repeated key,
  // and text that isn't JSON.
  for (const char* bad : {R"({"addr":"a:1"})", R"({"enabled":true,"addr":null})", R"({"enabled":"yes"})",
                          R"({"enabled":true,"enabled":true})", "not json"})
    EXPECT_FALSE(read_quic_info(bad)) << bad;

  // The header is a four-byte length, high byte first, followed by that many bytes of JSON. The
  // JSON here is 46 bytes long, so the prefix is 0, 0, 0, 46.
  const std::string h = quic_stream_header("docs/a b.bin", 5, "tok");
  const std::string json = R"({"path":"docs/a b.bin","size":5,"token":"tok"})";
  ASSERT_EQ(h.size(), 4 + json.size());
  // The explicit count of 3 is needed, since a string built from the bare literal would end at its
  // first zero byte. One cast byte is enough for the length while the JSON stays under 256 bytes.
  EXPECT_EQ(h.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(json.size()));
  EXPECT_EQ(h.substr(4), json);

  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(split_host_port("127.0.0.1:4433"), (HP{{"127.0.0.1", 4433}}));
  // The brackets round an IPv6 address are removed, leaving the bare address.
  EXPECT_EQ(split_host_port("[::1]:443"), (HP{{"::1", 443}}));
  EXPECT_EQ(split_host_port("cloud.example:1"), (HP{{"cloud.example", 1}}));
  // Refused are an empty host or port, a port above 65535 or with trailing letters, a second colon
  // outside brackets, and brackets that are unclosed, without a port or not at the start.
  for (const char* bad : {"", "host", "host:", ":80", "h:70000", "h:8x", "h:1:2", "[::1]", "[::1:443", "127.0.0[x]1:30"})
    EXPECT_EQ(split_host_port(bad), HP{}) << bad;
}

TEST(QuicUploadRules, ReplyMeanings) {
  using K = CloudClientError::Kind;
  struct Case {
    const char* reply;
    bool stored;
    K kind;
    const char* text;
  };
  // Only a boolean true in `ok` counts as stored; the string "true" does not. Status 401 keeps the
  // server's words, while 429 and 507 give fixed texts ("traffic" and an empty one) with their own
  // kinds. Without a usable error string the text is "upload failed".
  for (const Case& c : {Case{R"({"ok":true,"size":5})", true, K::Other, ""},
                        Case{R"({"ok":"true"})", false, K::Other, "upload failed"},
                        Case{"", false, K::Other, "upload failed"},
                        Case{"<html>", false, K::Other, "upload failed"},
                        Case{R"({"error":"expired","ok":false,"status":401})", false, K::NotSignedIn, "expired"},
                        Case{R"({"error":"x","ok":false,"status":429})", false, K::MonthlyLimit, "traffic"},
                        Case{R"({"ok":false,"status":507})", false, K::Quota, ""},
                        Case{R"({"error":"size must be > 0","ok":false,"status":400})", false, K::Other,
                             "size must be > 0"},
                        Case{R"({"error":"e","ok":false,"status":65937})", false, K::NotSignedIn, "e"},  // 401 + 65536
                        Case{R"({"error":"e","ok":false,"status":-401})", false, K::Other, "e"},
                        Case{R"({"error":7,"ok":false,"status":"401"})", false, K::Other, "upload failed"}}) {
    auto r = quic_reply_outcome(c.reply);
    if (c.stored) {
      ASSERT_TRUE(r) << c.reply;
      EXPECT_TRUE(*r);
      continue;
    }
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().kind, c.kind) << c.reply;
    EXPECT_EQ(r.error().text, c.text) << c.reply;
    // The figures stay 0 even for the quota and monthly limit kinds, as these replies carry no
    // usage numbers.
    EXPECT_EQ(r.error().used, 0u);
    EXPECT_EQ(r.error().limit, 0u);
  }
}

// The argument is the certificate's SHA-256 fingerprint as 64 hex digits. It goes in as upper case
// and is held as lower case, so a later comparison needs one form only.
TEST(QuicUploadRules, ClientConfigurationOfThePlane) {
  auto cfg = cloud_quic_client_config(std::string(64, 'A'));
  ASSERT_TRUE(cfg) << cfg.error().text;
  const transport::QuicTransportSettings& t = (*cfg)->transport;
  EXPECT_EQ(t.congestion, transport::CongestionControl::Bbr);
  EXPECT_EQ(t.initial_window, 240'000u);
  EXPECT_EQ(t.stream_receive_window, 16'777'216u);
  EXPECT_EQ(t.receive_window, 67'108'864u);
  EXPECT_EQ(t.send_window, 67'108'864u);
  // The keep-alive interval has to stay below the idle timeout, or a quiet connection would be
  // closed before its first ping.
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(10));
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ((*cfg)->tls->alpn(), "zorva-cloud/1");
  EXPECT_EQ((*cfg)->tls->verifier().peer_fp, std::string(64, 'a'));
  // The client shows no certificate of its own; the token travels in the stream header.
  EXPECT_FALSE((*cfg)->tls->has_client_certificate());
}

TEST(LaneMeasurement, SizesAndRecord) {
  struct Case {
    std::uint64_t probe;
    double secs;
    std::uint64_t target;
  };
  // The first row fits five seconds at the probe's rate: 2 MiB in 2 s is 1 MiB/s, which gives 5
  // MiB. The others hit a bound: 2 MiB in 6 s would give about 1.7 MiB and stays at 2, and 32 MiB
  // in 1 s would give 160 MiB and stays at 32.
  for (const Case& c : {Case{2 * MiB, 2.0, 5 * MiB}, Case{2 * MiB, 6.0, 2 * MiB}, Case{32 * MiB, 1.0, 32 * MiB},
                        Case{8 * MiB, 1e-9, 32 * MiB}, Case{2 * MiB, 1e12, 2 * MiB}})
    EXPECT_EQ(speedtest_target_bytes(c.probe, c.secs), c.target) << c.probe << " in " << c.secs;
  // An even share of 2 MiB over 16 lanes would be 128 KiB, so the result is raised to 1 MiB. Zero
  // lanes count as one, which avoids a division by zero.
  EXPECT_EQ(speedtest_lane_bytes(2 * MiB, 16), MiB);
  EXPECT_EQ(speedtest_lane_bytes(32 * MiB, 4), 8 * MiB);
  EXPECT_EQ(speedtest_lane_bytes(5 * MiB, 0), 5 * MiB);

  LaneMeasurement m;
  m.single_bytes = 20 * MiB;
  m.single_up_secs = 2;
  m.lane_bytes = 5 * MiB;
  m.parallel_up_secs = 1;
  m.single_down_secs = 4;
  m.parallel_down_secs = 0;  // counts as 1e-6 s
  m.protocol = "HTTPS · HTTP/2";
  m.quic_up_bps = 7.0;
  // Parallel rates count the bytes of all lanes: 4 lanes of 5 MiB in 1 s give 20 MiB/s. Single
  // rates use `single_bytes`: 20 MiB in 2 s give 10 MiB/s.
  const SpeedtestRecord r = lane_record(m, 4);
  EXPECT_EQ(r.mb, 20u);
  EXPECT_EQ(r.parallel, 4u);
  EXPECT_DOUBLE_EQ(r.single_up_bps, 10.0 * MiB);
  EXPECT_DOUBLE_EQ(r.parallel_up_bps, 20.0 * MiB);
  EXPECT_DOUBLE_EQ(r.single_down_bps, 5.0 * MiB);
  EXPECT_DOUBLE_EQ(r.parallel_down_bps, 20.0 * MiB / 1e-6);
  EXPECT_EQ(r.protocol, m.protocol);
  EXPECT_EQ(r.quic_up_bps, 7.0);
  // Out-of-range values are bounded: an empty measurement still records 1 MB, and 40 lanes are
  // recorded as 16.
  EXPECT_EQ(lane_record(LaneMeasurement{}, 0).mb, 1u);
  EXPECT_EQ(lane_record(LaneMeasurement{}, 40).parallel, 16u);
  EXPECT_DOUBLE_EQ(leg_seconds(std::chrono::nanoseconds(1'500'000'000)), 1.5);
  // A leg too short for the clock still lasts 1e-6 s, so a rate computed from it stays finite.
  EXPECT_DOUBLE_EQ(leg_seconds(std::chrono::nanoseconds(0)), 1e-6);
}

}  // namespace
}  // namespace zorva::cloud
