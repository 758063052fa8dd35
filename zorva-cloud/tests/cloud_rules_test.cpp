// The pure rules of the cloud client: settings and URL derivation, the
// error texts of refused requests, the strict reply readers, the busy
// back-off, the multipart plan checks and lane choice, the journal's file
// form, the names of temporary download files, and the bodies of share
// links and the checks of a logo.
#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/cloud/shares.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace zorva::cloud {
namespace {

using namespace std::chrono_literals;
using zorva::test::EnvVar;

TEST(CloudSettings, FlagsModesAndBaseUrls) {
  struct Flag {
    const char* value;
    bool on;
  };
  // The value is trimmed and compared without regard to case against a short list of words.
  // Anything else is off, even "2" and "enabled", and so is an unset variable.
  for (const Flag& f : {Flag{"1", true}, Flag{" Yes ", true}, Flag{"TRUE", true}, Flag{"on", true}, Flag{"2", false},
                        Flag{"enabled", false}, Flag{"", false}, Flag{"0", false}}) {
    EnvVar v("ZL_CLOUD_FLAG", f.value);
    EXPECT_EQ(env_flag_on("ZL_CLOUD_FLAG"), f.on) << f.value;
  }
  EXPECT_FALSE(env_flag_on("ZL_CLOUD_FLAG_UNSET"));

  struct Mode {
    const char* text;
    std::optional<CloudHttpMode> mode;
  };
  // An empty text and "default" both mean HTTP/1.1. An unknown word gives no mode instead of a
  // default, so the caller chooses; "quic" is among them, as it has a flag of its own.
  for (const Mode& m : {Mode{"", CloudHttpMode::Http1}, Mode{" HTTP1 ", CloudHttpMode::Http1},
                        Mode{"http/1.1", CloudHttpMode::Http1}, Mode{"default", CloudHttpMode::Http1},
                        Mode{" h2 ", CloudHttpMode::H2Adaptive}, Mode{"HTTP2-Adaptive", CloudHttpMode::H2Adaptive},
                        Mode{"h2_adaptive", CloudHttpMode::H2Adaptive}, Mode{"Auto", CloudHttpMode::Auto},
                        Mode{"quic", std::nullopt}, Mode{"fast", std::nullopt}})
    EXPECT_EQ(parse_cloud_mode(m.text), m.mode) << m.text;

  struct Base {
    const char* signal;
    // Empty means that no cloud URL was given, which differs from a given but blank one, although
    // both end in the derived URL.
    std::optional<const char*> cloud;
    const char* base;
  };
  for (const Base& b : {Base{"wss://server/ws/", {}, "https://server/storage"},
                        Base{"ws://server:8080/ws", {}, "http://server:8080/storage"},
                        Base{"https://server", {}, "https://server/storage"},
                        Base{"wss://server/ws/x", {}, "https://server/ws/x/storage"},
                        Base{"WSS://server/ws", {}, "WSS://server/storage"},
                        Base{"wss://h/wss", {}, "https://h/wss/storage"},
                        Base{"wss://h//ws", {}, "https://h//storage"},
                        Base{"wss://h/ws", " https://server/storage// ", "https://server/storage"},
                        Base{"wss://h/ws", "https://server", "https://server"},
                        Base{"wss://h/ws", "/", "https://h/storage"},
                        Base{"wss://h/ws", "  ", "https://h/storage"}}) {
    std::optional<std::string_view> cloud;
    if (b.cloud) cloud = *b.cloud;
    EXPECT_EQ(cloud_base_url(b.signal, cloud), b.base) << b.signal;
  }

  EXPECT_EQ(encode_path("~/x-y_z.1"), "~/x-y_z.1");
  EXPECT_EQ(encode_path("a&b=c"), "a%26b%3Dc");
  // Slashes stay as separators and other characters are escaped byte by byte in UTF-8, so "ä"
  // turns into two escapes.
  EXPECT_EQ(encode_path("a b/ä.txt"), "a%20b/%C3%A4.txt");
  EXPECT_EQ(header_value_before_semicolon("image/png; charset=utf-8"), "image/png");
  EXPECT_EQ(header_value_before_semicolon("  image/webp "), "image/webp");
  EXPECT_EQ(header_value_before_semicolon(std::nullopt), std::nullopt);
}

TEST(CloudSettings, EnvironmentThenSavedSettings) {
  zorva::test::TempDir root;
  // An empty directory as config root keeps the settings of whoever runs the test out of the
  // result.
  EnvVar cfg("ZORVA_CONFIG_ROOT", root.path().string());
  EnvVar url("ZORVA_CLOUD_URL", nullptr);
  {
    EnvVar http("ZORVA_CLOUD_HTTP", " HTTP2-Adaptive ");
    EnvVar quic("ZORVA_CLOUD_QUIC", "Yes");
    EnvVar budget("ZORVA_INFLIGHT_BUDGET_MB", "256");
    CloudClient c = cloud_client_from_env("ws://127.0.0.1:9/ws");
    EXPECT_EQ(c.base_url, "http://127.0.0.1:9/storage");
    EXPECT_EQ(c.http_mode, CloudHttpMode::H2Adaptive);
    EXPECT_TRUE(c.quic_enabled);
    // Switching QUIC on by the environment doesn't force it.
    EXPECT_FALSE(c.quic_forced);
    // The variable is in MiB and the field in bytes: 256 * 1048576 = 268435456.
    EXPECT_EQ(c.inflight_budget, 268435456u);
    EXPECT_EQ(c.lanes, 4u);
  }
  {
    // Values that can't be read don't fail the client; they fall back to HTTP/1.1 and a budget of
    // 64 MiB.
    EnvVar http("ZORVA_CLOUD_HTTP", "fast");
    EnvVar budget("ZORVA_INFLIGHT_BUDGET_MB", "abc");
    CloudClient c = cloud_client_from_env("ws://127.0.0.1:9/ws");
    EXPECT_EQ(c.http_mode, CloudHttpMode::Http1);
    EXPECT_EQ(c.inflight_budget, 64u << 20);
  }
  // Written only now, so the two blocks above ran without saved settings. From here the file and
  // the environment disagree on both values, and the file wins.
  zorva::test::write_file(root / "gui_settings.json", R"({"cloud_http_mode": "http1", "cloud_quic": false})");
  EnvVar http("ZORVA_CLOUD_HTTP", "auto");
  EnvVar quic("ZORVA_CLOUD_QUIC", "1");
  CloudClient c = cloud_client_from_env("ws://127.0.0.1:9/ws");
  EXPECT_EQ(c.http_mode, CloudHttpMode::Http1);
  EXPECT_FALSE(c.quic_enabled);
}

TEST(CloudErrors, RefusedRequestTexts) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  // A 429 is a monthly limit only if the body has a `kind`; otherwise it reads like any other
  // status. A negative `moved` is dropped while the place of the stop stays. Of a plain-text body
  // the first line is used, trimmed and without control characters; HTML, an empty body or invalid
  // UTF-8 gives "request failed". Some literals are split because a hex escape would otherwise
  // swallow the digit after it, as in "\x9b" followed by "2J".
  for (const Case& c : {
           Case{507, R"({"error":"storage quota exceeded","used":5,"limit":10})", "storage quota exceeded (5 B of 10 B used)"},
           Case{429, R"({"error":"x","kind":"ingress","used":1073741824,"limit":1073741824})",
                "monthly ingress limit exceeded (1.0 GB of 1.0 GB)"},
           Case{429, R"({"error":"rate limited"})", "429: rate limited"},
           Case{401, R"({"error":"missing bearer token"})", "not signed in: missing bearer token"},
           Case{409, R"({"error":"destination exists","moved":3,"failed":"a/b"})",
                "409: destination exists (3 moved; stopped at a/b)"},
           Case{409, R"({"error":"destination exists","moved":-1,"failed":"a/b"})",
                "409: destination exists (stopped at a/b)"},
           Case{500, "<html>oops</html>", "500: request failed"},
           Case{404, R"({"error":"no such file"})", "404: no such file"},
           Case{302, "", "302: request failed"},
           // A plain-text body says why in the server's (or a proxy's) own words.
           Case{503, "zorvaCloud is down for maintenance until 10:00 UTC\r\nsee status page\n",
                "503: zorvaCloud is down for maintenance until 10:00 UTC"},
           Case{502, "  Bad Gateway\x1b[2J ", "502: Bad Gateway[2J"},
           // C1 controls too (CSI, NEL, OSC as UTF-8): a terminal would act on them.
           Case{502, "Bad \xc2\x9b" "2J Gateway\xc2\x85\xc2\x9d" "0;x\xc2\x9c \xc2\xa0ok",
                "502: Bad 2J Gateway0;x \xc2\xa0ok"},
           Case{503, "caf\xe9", "503: request failed"},
       })
    EXPECT_EQ(cloud_limit_text(check_cloud_response(c.status, c.body)), c.text) << c.body;
  EXPECT_EQ(check_cloud_response(401, "{}").kind, CloudClientError::Kind::NotSignedIn);
  // A folder or file that is not there is told by the reply's status, whatever its name.
  EXPECT_EQ(check_cloud_response(404, R"({"error":"no such file"})").status, 404);
  // The number at the start of the error text must not be taken for the status.
  EXPECT_EQ(check_cloud_response(409, R"({"error":"404 destination exists"})").status, 409);

  struct Bytes {
    std::uint64_t n;
    const char* text;
  };
  // Units step by 1024 and show one decimal, apart from plain bytes: 1536 / 1024 gives "1.5 KB",
  // and 1023 is still shown in bytes.
  for (const Bytes& b : {Bytes{5, "5 B"}, Bytes{1023, "1023 B"}, Bytes{1536, "1.5 KB"}, Bytes{1048576, "1.0 MB"},
                         Bytes{1073741824, "1.0 GB"}, Bytes{1099511627776ull * 2, "2.0 TB"}})
    EXPECT_EQ(human_bytes(b.n), b.text);
}

// The class of a failure goes as the error's code, from the reply's status
// or the failure's kind, never from the words (the path may be any name).
TEST(CloudErrors, TheClassOfAFailureIsItsKindOrItsStatus) {
  using core::ErrorCode;
  struct Case {
    CloudClientError error;
    ErrorCode cls;
  };
  CloudClientError unreachable = CloudClientError::other("network: quic-notes: Failed to connect");
  // The class comes from this field. The text holds "quic" and "Failed to connect" on purpose, to
  // show that words don't decide.
  unreachable.net = core::NetFailure::CannotConnect;
  // Many bodies name a different class from the one expected: the 401 says "timeout" and the 504
  // says "version_mismatch". A change that searched the text would fail here. The two 429 rows
  // differ by `kind`, which separates a plan limit from a rate limit.
  const Case cases[] = {
      {check_cloud_response(401, R"({"error":"timeout"})"), ErrorCode::AuthRequired},
      {check_cloud_response(507, R"({"error":"x","used":5,"limit":10})"), ErrorCode::PlanLimit},
      {check_cloud_response(429, R"({"error":"x","kind":"egress","used":1,"limit":1})"), ErrorCode::PlanLimit},
      {check_cloud_response(429, R"({"error":"quic rate"})"), ErrorCode::RateLimited},
      {check_cloud_response(404, R"({"error":"no such file: relay-timeout.bin"})"), ErrorCode::Unknown},
      {check_cloud_response(504, "<html>version_mismatch</html>"), ErrorCode::Timeout},
      // "Try again later", whatever the words.
      {check_cloud_response(502, "<html>no such file</html>"), ErrorCode::ConnectionLost},
      {check_cloud_response(503, R"({"error":"version_mismatch"})"), ErrorCode::ConnectionLost},
      {CloudClientError::other("open MISSING/peer gone.bin: No such file", ErrorCode::Io), ErrorCode::Io},
      {CloudClientError::other("bad response: signal eof"), ErrorCode::Unknown},
      {unreachable, ErrorCode::ConnectionLost},
  };
  for (const Case& c : cases) {
    const Error e = cloud_error(c.error);
    // The text shown to the user stays the one from `cloud_limit_text`; the class travels beside
    // it in the code.
    EXPECT_EQ(e.text, cloud_limit_text(c.error));
    EXPECT_EQ(core::kind_of_code(e.code), c.cls) << e.text;
  }
}

TEST(CloudRecords, StrictReaders) {
  // Keys are matched exactly, so "Size" is an unknown key and its string value does no harm. A
  // missing size reads as 0, and `modified` may be absent or null.
  auto entries = read_listing(R"({"path":"x","entries":[{"name":"a","isDir":true},)"
                              R"({"name":"b","size":7,"isDir":false,"modified":12,"Size":"skipped"},)"
                              R"({"name":"c","isDir":false,"modified":null}]})");
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (Entry{"a", 0, true, std::nullopt}));
  EXPECT_EQ((*entries)[1], (Entry{"b", 7, false, 12}));
  EXPECT_EQ((*entries)[2].modified, std::nullopt);
  // `path` isn't needed, whereas `entries` is, as the first row below shows.
  EXPECT_TRUE(read_listing(R"({"entries":[]})"));

  // Each of these fails the whole reply; the text names what went wrong.
  struct Bad {
    const char* body;
    const char* needle;
  };
  // A size may be absent but not null, negative or fractional. A repeated key and text after the
  // closing brace are refused too, rather than one value winning or the rest being ignored.
  for (const Bad& b : {Bad{R"({"path":"x"})", "missing field `entries`"},
                       Bad{R"({"entries":[{"name":"a"}]})", "missing field `isDir`"},
                       Bad{R"({"entries":[{"size":1}]})", "missing field `name`"},
                       Bad{R"({"entries":[{"name":"a","isDir":false,"size":null}]})", "invalid type"},
                       Bad{R"({"entries":[{"name":"a","isDir":false,"size":-1}]})", "invalid"},
                       Bad{R"({"entries":[{"name":"a","isDir":false,"size":1.5}]})", "invalid type"},
                       Bad{R"({"entries":[{"name":"a","name":"a","isDir":false}]})", "duplicate field `name`"},
                       Bad{R"({"entries":[]} x)", "trailing"}}) {
    auto r = read_listing(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().text.find(b.needle), std::string::npos) << r.error().text;
  }

  auto st = read_cloud_status(
      R"({"enabled":true,"plan":"basic","limits":{"storageBytes":10,"ingressBytes":0,"egressBytes":3},)"
      R"("usage":{"bytes":1,"objects":2},"traffic":{"month":"2026-12","ingress":4,"egress":5},"x":[1,{"y":null}]})");
  ASSERT_TRUE(st) << st.error().text;
  // The braces follow the field order: plan, the three limits, usage, then traffic. `enabled` and
  // the nested unknown `x` leave no trace.
  EXPECT_EQ(*st, (CloudStatus{"basic", {10, 0, 3}, {1, 2}, {"2026-12", 4, 5}}));
  // A reply without `traffic` is refused, not read as zero traffic.
  auto no_traffic = read_cloud_status(R"({"plan":"free","limits":{"storageBytes":1,"ingressBytes":0,"egressBytes":0},)"
                                      R"("usage":{"bytes":0,"objects":0}})");
  ASSERT_FALSE(no_traffic);
  EXPECT_NE(no_traffic.error().text.find("missing field `traffic`"), std::string::npos);
  EXPECT_EQ(cloud_limits_to_json({1, 2, 3}), R"({"storageBytes":1,"ingressBytes":2,"egressBytes":3})");

  // Each branding field may be missing, but a name that is present can't be null.
  auto b = read_branding(std::string_view("{}"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Branding{});
  EXPECT_FALSE(read_branding(std::string_view(R"({"name":null})")));

  auto plan = read_upload_plan(R"({"uploadId":"u","partSize":1048576,"partCount":3,"have":[0,2,2]})");
  ASSERT_TRUE(plan);
  // The list of parts is kept as sent, with its duplicate, so a user of `have` can't take its
  // length as the number of different parts.
  EXPECT_EQ(plan->have, (std::vector<std::uint32_t>{0, 2, 2}));
  // 4294967296 is 2^32, one more than a 32-bit part number can hold; it is refused instead of
  // wrapping to 0.
  EXPECT_FALSE(read_upload_plan(R"({"uploadId":"u","partSize":1,"partCount":1,"have":[4294967296]})"));

  // Both counts default to 0 when missing, but a negative one is still an error.
  EXPECT_EQ(*read_copy_move_result(json::Value::object()), (CopyMoveResult{0, 0}));
  EXPECT_EQ(*read_copy_move_result(json::Value::parse(R"({"count":2,"bytes":10,"note":"x"})")), (CopyMoveResult{2, 10}));
  EXPECT_FALSE(read_copy_move_result(json::Value::parse(R"({"count":-1})")));
  EXPECT_EQ(copy_move_body("a", "b", false, false), R"({"dir":false,"from":"a","overwrite":false,"to":"b"})");
}

TEST(CloudBusy, BackoffHintsAndWindows) {
  struct Wait {
    std::uint32_t attempt;
    std::optional<std::chrono::milliseconds> hint;
    std::uint64_t jitter;
    std::chrono::milliseconds wait;
  };
  // Without a hint the wait is 250 ms times the attempt, with attempt 0 counted as 1 and a cap of
  // 5 s. The jitter is a percentage added afterwards: attempt 3 with 10 gives 750 + 75 = 825 ms,
  // and attempt 25 with 49 gives 5000 + 2450 = 7450 ms, above the cap. A hint replaces the
  // computed base but is capped too, so 30 s becomes 5 s.
  for (const Wait& w : {Wait{0, {}, 0, 250ms}, Wait{1, {}, 0, 250ms}, Wait{3, {}, 10, 825ms},
                        Wait{2, 1500ms, 0, 1500ms}, Wait{1, 30s, 0, 5s}, Wait{25, {}, 49, 7450ms},
                        Wait{1, {}, 49, 372ms}})
    EXPECT_EQ(busy_backoff(w.attempt, w.hint, w.jitter), w.wait) << w.attempt;

  const Headers nine{{"retry-after", "9"}};
  // The body's milliseconds come before the header's seconds. A negative or fractional value in
  // the body is passed over and the header's 9 s counts.
  EXPECT_EQ(parse_retry_after(nine, R"({"retryAfterMs":1500})"), 1500ms);
  EXPECT_EQ(parse_retry_after(nine, R"({"retryAfterMs":-5})"), 9s);
  EXPECT_EQ(parse_retry_after(nine, R"({"retryAfterMs":1.5})"), 9s);
  EXPECT_EQ(parse_retry_after({{"retry-after", " 30 "}}, ""), 30s);
  EXPECT_EQ(parse_retry_after({{"retry-after", "+30"}}, "not json"), 30s);
  // The date form of the header gives no hint, so the computed back-off applies.
  EXPECT_EQ(parse_retry_after({{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""), std::nullopt);
  // It takes both the status 503 and the header; a plain 503 is not a busy reply.
  EXPECT_TRUE(is_busy_reply(503, {{"x-zorva-busy", "1"}}));
  EXPECT_FALSE(is_busy_reply(503, {}));
  EXPECT_FALSE(is_busy_reply(200, {{"x-zorva-busy", "1"}}));

  // Unreadable values mean the default of 120 s. A plain 0 is valid and leaves no time for
  // retries, so it must not be mistaken for "not set".
  for (const char* v : {"", "abc", "-1"}) {
    EnvVar e("ZORVA_CLOUD_BUSY_RETRY_SECS", v);
    EXPECT_EQ(busy_retry_budget(), 120u) << v;
  }
  {
    EnvVar e("ZORVA_CLOUD_BUSY_RETRY_SECS", "0");
    EXPECT_EQ(busy_retry_budget(), 0u);
  }
  struct Budget {
    const char* v;
    std::optional<std::uint64_t> bytes;
  };
  // 17592186044416 is 2^44, and 2^44 MiB are 2^64 bytes, one too many for the type, so the result
  // stops at the maximum instead of wrapping to 0. "0" gives a real 0, unlike "abc", which gives
  // no value and leaves the caller its default.
  for (const Budget& b : {Budget{"16", 16ull << 20}, Budget{" 32 ", 32ull << 20},
                          Budget{"17592186044416", std::numeric_limits<std::uint64_t>::max()},
                          Budget{"abc", std::nullopt}, Budget{"0", 0}}) {
    EnvVar e("ZORVA_INFLIGHT_BUDGET_MB", b.v);
    EXPECT_EQ(inflight_budget_mb(), b.bytes) << b.v;
  }
}

TEST(CloudMultipart, PlanChecksBodiesAndLanes) {
  constexpr std::uint64_t MiB = 1048576;
  // 100 / 16 is 6.25, and the last part may be short, so 7 parts are expected.
  EXPECT_TRUE(validate_upload_plan(100 * MiB, 16 * MiB, 7));
  auto tiling = validate_upload_plan(100 * MiB, 16 * MiB, 6);
  ASSERT_FALSE(tiling);
  EXPECT_EQ(tiling.error().text, "bad upload plan: 6 parts of 16777216 B do not tile 104857600 B (expected 7)");
  // 1600 parts of 65536 bytes tile the file exactly, so this refusal comes from the part size
  // alone, which has to lie between 1 MiB and 64 MiB.
  auto small = validate_upload_plan(100 * MiB, 65536, 1600);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text, "bad upload plan: part size 65536 outside 1048576..=67108864");
  EXPECT_FALSE(validate_upload_plan(0, MiB, 0));

  // The budget is shared among the lanes: 32 MiB over 4 gives 8 MiB. A share of half a MiB is
  // raised to 1 MiB, the smallest part size a plan may have. With 16 MiB a lane, or with a budget
  // of 0, no limit is asked for and the request leaves the key out.
  EXPECT_EQ(max_part_size(4, 64 * MiB), std::nullopt);
  EXPECT_EQ(max_part_size(4, 32 * MiB), 8 * MiB);
  EXPECT_EQ(max_part_size(4, 2 * MiB), MiB);
  EXPECT_EQ(max_part_size(0, 0), std::nullopt);
  EXPECT_EQ(upload_init_body("a/b", 5, std::nullopt), R"({"path":"a/b","size":5})");
  EXPECT_EQ(upload_init_body("a", 5, MiB), R"({"path":"a","size":5,"maxPartSize":1048576})");

  CloudClient c;  // lanes 4, budget 64 MiB
  // The parts in flight must fit the budget: 64 / 16 allows 4 lanes, and one part of 64 MiB fills
  // it.
  EXPECT_EQ(upload_ways(c, 16 * MiB, std::nullopt), 4u);
  EXPECT_EQ(upload_ways(c, 64 * MiB, std::nullopt), 1u);
  SpeedtestRecord single;
  single.single_up_bps = 95;
  single.parallel_up_bps = 100;
  single.parallel = 8;
  // The budget would allow 8 parts of 8 MiB, but one lane reached 95 of the 100 that the parallel
  // run did, so more lanes aren't worth it.
  EXPECT_EQ(upload_ways(c, 8 * MiB, single), 1u);
  SpeedtestRecord wide = single;
  wide.single_up_bps = 10;
  wide.parallel = 32;
  // A budget of 0 means no bound; 64 MiB would have held this at 8 lanes. The 32 recorded lanes
  // are still cut to 16.
  c.inflight_budget = 0;
  EXPECT_EQ(upload_ways(c, 8 * MiB, wide), 16u);
  // Pinned lanes override the measurement, so the count is back to the client's 4.
  c.lanes_pinned = true;
  EXPECT_EQ(upload_ways(c, 8 * MiB, wide), 4u);
}

TEST(CloudJournal, FileFormAndUpdates) {
  for (const char* text : {"{}", R"({"uploads":{}})"}) {
    auto st = parse_cloud_journal(text);
    ASSERT_TRUE(st) << text;
    EXPECT_EQ(*st, ResumeStore{});
  }
  // An empty file is not an empty journal: the parser reports a failure instead of giving a store
  // without entries.
  EXPECT_FALSE(parse_cloud_journal(""));
  // One entry without its part count spoils the whole file.
  EXPECT_FALSE(parse_cloud_journal(R"({"uploads":{"a":{"upload_id":"u","size":1,"mtime":0,"part_size":1},)"
                                   R"("b":{"upload_id":"v","size":1,"mtime":0,"part_size":1,"part_count":1}}})"));
  EXPECT_FALSE(parse_cloud_journal(R"({"uploads":{},"uploads":{}})"));
  EXPECT_FALSE(parse_cloud_journal(R"({"uploads":{"a":{"upload_id":"u","size":-1,"mtime":0,"part_size":1,"part_count":1}}})"));

  // `protocol`, `quic_up_bps` and `at` may be missing from a record, and the unknown `extra` is
  // ignored.
  auto rec = parse_cloud_journal(R"({"speedtests":{"http://h/storage":{"mb":8,"parallel":4,"single_up_bps":1.5,)"
                                 R"("parallel_up_bps":2,"single_down_bps":3,"parallel_down_bps":4,"extra":1}}})");
  ASSERT_TRUE(rec);
  // A reference into `rec`, which must stay alive and unchanged because `r` is used again further
  // down.
  const SpeedtestRecord& r = rec->speedtests.at("http://h/storage");
  EXPECT_EQ(r.protocol, std::nullopt);
  EXPECT_EQ(r.quic_up_bps, std::nullopt);
  EXPECT_EQ(r.at, 0);
  EXPECT_EQ(r.single_up_bps, 1.5);

  EXPECT_EQ(cloud_journal_text(ResumeStore{}), "{\n  \"uploads\": {},\n  \"speedtests\": {}\n}");
  ResumeStore st;
  st.uploads["docs/a.bin"] = ResumeEntry{"u1", 20, 7, 1048576, 20};
  st.speedtests["http://h/storage"] = r;
  const std::string text = cloud_journal_text(st);
  EXPECT_NE(text.find("\"quic_up_bps\": null"), std::string::npos) << text;
  // Fields are written in a set order; sorted by name, `part_count` would come first.
  EXPECT_LT(text.find("\"upload_id\""), text.find("\"part_count\""));
  // Writing and reading back must give an equal store, including the null for `quic_up_bps`.
  EXPECT_EQ(parse_cloud_journal(text), st);

  // The journal of the active account's directory, through the updates.
  zorva::test::TempDir root;
  EnvVar cfg("ZORVA_CONFIG_ROOT", root.path().string());
  journal_put_upload("a", ResumeEntry{"u1", 1, 0, 1048576, 1});
  // A second put under the same path replaces the entry, so one upload remains, with the newer id.
  journal_put_upload("a", ResumeEntry{"u2", 1, 0, 1048576, 1});
  EXPECT_EQ(load_cloud_journal().uploads.size(), 1u);
  EXPECT_EQ(load_cloud_journal().uploads.at("a").upload_id, "u2");
  const auto before = std::filesystem::last_write_time(*cloud_journal_path());
  // Removing a path that isn't in the journal must leave the file untouched, which the unchanged
  // write time shows.
  journal_remove_upload("missing");
  EXPECT_EQ(std::filesystem::last_write_time(*cloud_journal_path()), before);
  store_speedtest("http://h/storage", r);
  // `r` came in with a time of 0, so the store call itself sets the time.
  EXPECT_GT(saved_speedtest("http://h/storage")->at, 0);
  {
    // "Off", trimmed and in any case, hides the record from tuning without deleting it: after this
    // block the same lookup finds it again.
    EnvVar tune("ZORVA_CLOUD_SPEEDTEST_TUNE", " Off ");
    EXPECT_EQ(tuned_speedtest("http://h/storage"), std::nullopt);
  }
  EXPECT_TRUE(tuned_speedtest("http://h/storage"));
  forget_speedtest("http://h/storage");
  EXPECT_EQ(saved_speedtest("http://h/storage"), std::nullopt);
  journal_remove_upload("a");
  EXPECT_EQ(load_cloud_journal(), ResumeStore{});
}

TEST(CloudDownloads, TemporaryNamesAndDeclaredTotals) {
  // The suffix is added to the full name, which keeps ".zip" in place. A path without a usable
  // last name, "/" or one ending in "..", gets "archive.zip" inside that directory.
  EXPECT_EQ(partial_path("/x/photos.zip"), std::filesystem::path("/x/photos.zip.partial"));
  EXPECT_EQ(partial_path("y.zip"), std::filesystem::path("y.zip.partial"));
  EXPECT_EQ(partial_path("/"), std::filesystem::path("/archive.zip.partial"));
  EXPECT_EQ(partial_path("/x/.."), std::filesystem::path("/x/../archive.zip.partial"));

  struct Total {
    const char* value;
    std::optional<std::uint64_t> total;
  };
  // Surrounding spaces and a leading plus are accepted; a sign alone, an exponent or a negative
  // number is not. The last value is 2^64, one above the largest the type holds, and is refused
  // rather than wrapped.
  for (const Total& t : {Total{" 1024 ", 1024}, Total{"+1024", 1024}, Total{"0", 0}, Total{"-1", std::nullopt},
                         Total{"1e3", std::nullopt}, Total{"+", std::nullopt}, Total{"", std::nullopt},
                         Total{"18446744073709551616", std::nullopt}}) {
    auto r = read_total_header({{"x-zorva-total", t.value}});
    if (t.total) {
      ASSERT_TRUE(r) << t.value;
      EXPECT_EQ(*r, *t.total);
    } else {
      ASSERT_FALSE(r) << t.value;
      // An unreadable total gives the same text as a header that isn't there.
      EXPECT_EQ(r.error().text, "download zip: the server sent no X-Zorva-Total");
    }
  }
  EXPECT_FALSE(read_total_header({}));
}

TEST(CloudShares, LinkBodiesAndLogoChecks) {
  NewShare bare;
  bare.path = "docs/a b.txt";
  // A new share writes each unset option as null, whereas the patch below leaves unset ones out.
  EXPECT_EQ(new_share_body(bare),
            R"({"path":"docs/a b.txt","dir":false,"password":null,"expiresSecs":null,"maxDownloads":null,)"
            R"("name":null,"message":null})");
  EXPECT_EQ(new_share_body(NewShare{"d", true, "pw", 60, 3, "n", "m"}),
            R"({"path":"d","dir":true,"password":"pw","expiresSecs":60,"maxDownloads":3,"name":"n","message":"m"})");
  EXPECT_EQ(share_patch_body(SharePatch{}), "{}");
  // Zero and the empty string are values in a patch and are sent; only a field that was never set
  // is left out.
  EXPECT_EQ(share_patch_body(SharePatch{0, 0, "", "", ""}),
            R"({"expiresSecs":0,"maxDownloads":0,"password":"","name":"","message":""})");
  SharePatch limit;
  limit.max_downloads = 5;
  EXPECT_EQ(share_patch_body(limit), R"({"maxDownloads":5})");

  // The type is trimmed but compared with case, so " image/webp " passes and "Image/PNG" doesn't.
  // In the refusal the type is quoted with its quotes and control characters escaped. The size
  // limit itself is allowed; one byte more is refused, though rounding to one decimal shows the
  // same 512.0 KB on both sides.
  struct Case {
    std::string mime;
    std::uint64_t size;
    std::optional<std::string> refusal;
  } cases[] = {
      {"image/png", 1, std::nullopt},
      {" image/webp ", kLogoMaxBytes, std::nullopt},
      {"image/jpeg", 0, std::nullopt},  // an empty image is the server's to refuse
      {"image/gif", 10, R"(unsupported image type "image/gif" (use PNG, JPEG or WebP))"},
      {"Image/PNG", 10, R"(unsupported image type "Image/PNG" (use PNG, JPEG or WebP))"},
      {"a\"b\x01", 10, R"(unsupported image type "a\"b\u0001" (use PNG, JPEG or WebP))"},
      {"image/png", kLogoMaxBytes + 1, "logo too large (512.0 KB; max 512.0 KB)"},
      {"image/png", 600000, "logo too large (585.9 KB; max 512.0 KB)"},
  };
  for (const auto& c : cases) {
    auto r = logo_refusal(c.mime, c.size);
    // Turned into an optional text so that "no refusal" and a refusal's words are compared in one
    // step.
    EXPECT_EQ(r ? std::optional<std::string>(r->text) : std::nullopt, c.refusal) << c.mime << " " << c.size;
    if (r) {
      EXPECT_EQ(r->kind, CloudClientError::Kind::Other);
    }
  }
}

}  // namespace
}  // namespace zorva::cloud
