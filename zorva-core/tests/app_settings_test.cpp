/*
 * Pins down the JSON form of the settings record: the exact text written, what the reader accepts,
 * the wording and position of its errors, and the upgrade of older records. Most tests push text
 * through parse_settings and compare the record, or its compact form, with an expected value. The
 * expected strings are exact, so a change of key order, number format or message shows up here.
 * Members are optional, and an absent one is left out of the output.
 */
#include <zorva/core/app_settings.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorva::core {
namespace {

// Gives "<ok>" for text that parses, so a case that should fail but does not shows up as a plain
// mismatch.
std::string parse_error(std::string_view text) {
  auto r = parse_settings(text);
  return r ? std::string("<ok>") : r.error().text;
}

// Reports a parse failure without stopping the test, then goes on with an empty record.
AppSettings parsed(std::string_view text) {
  auto r = parse_settings(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text);
  return r ? *r : AppSettings{};
}

// Compares both output forms with full literals, then reads each one back.
TEST(AppSettings, PrettyFormKeepsKeyOrderNestingAndFloatText) {
  AppSettings s;
  // Set in an order unlike the written one: the writer follows the key table.
  s.hw_bench = json::parse(R"({"when_ms": 1700000000000, "mib": 256,
                              "disk": {"write": 1.5e-7, "read": 1e16}})")
                   .value();
  // An empty list is present, so it is written as "[]" on one line; an absent list would not be
  // written at all.
  s.s3_ifaces = std::vector<std::string>{};
  s.s3_parallelism = 8;
  s.theme = "a\"b\\c/\xc3\xa9\t\x01";
  // A whole number in a floating-point member is written with its fraction, as 100.0.
  s.bandwidth_mbps = 100;
  s.selected_ifaces = std::vector<std::string>{"192.168.1.10", "10.0.0.2"};
  s.relay = false;
  s.signal = "ws://127.0.0.1:8080/ws";
  s.language = "en";
  s.settings_rev = 1;
  const std::string pretty =
      "{\n"
      "  \"settings_rev\": 1,\n"
      "  \"language\": \"en\",\n"
      "  \"signal\": \"ws://127.0.0.1:8080/ws\",\n"
      "  \"relay\": false,\n"
      "  \"selected_ifaces\": [\n"
      "    \"192.168.1.10\",\n"
      "    \"10.0.0.2\"\n"
      "  ],\n"
      "  \"bandwidth_mbps\": 100.0,\n"
      "  \"theme\": \"a\\\"b\\\\c/\xc3\xa9\\t\\u0001\",\n"
      "  \"s3_parallelism\": 8,\n"
      "  \"s3_ifaces\": [],\n"
      "  \"hw_bench\": {\n"
      "    \"disk\": {\n"
      "      \"read\": 1e16,\n"
      "      \"write\": 1.5e-7\n"
      "    },\n"
      "    \"mib\": 256,\n"
      "    \"when_ms\": 1700000000000\n"
      "  }\n"
      "}";
  // Inside hw_bench the keys come out sorted ("disk", "mib", "when_ms"), not in the order in which
  // they were parsed.
  EXPECT_EQ(settings_to_pretty(s), pretty);
  EXPECT_EQ(settings_to_json(s),
            "{\"settings_rev\":1,\"language\":\"en\",\"signal\":\"ws://127.0.0.1:8080/ws\","
            "\"relay\":false,\"selected_ifaces\":[\"192.168.1.10\",\"10.0.0.2\"],"
            "\"bandwidth_mbps\":100.0,\"theme\":\"a\\\"b\\\\c/\xc3\xa9\\t\\u0001\","
            "\"s3_parallelism\":8,\"s3_ifaces\":[],\"hw_bench\":{\"disk\":{\"read\":1e16,"
            "\"write\":1.5e-7},\"mib\":256,\"when_ms\":1700000000000}}");
  // Both forms read back to the same record.
  EXPECT_EQ(parsed(pretty), s);
  EXPECT_EQ(parsed(settings_to_json(s)), s);

  // With no member set there is nothing to indent, so both forms are the same.
  EXPECT_EQ(settings_to_pretty(AppSettings{}), "{}");
  EXPECT_EQ(settings_to_json(AppSettings{}), "{}");
}

// Builds the input from kSettingsKeys itself, so a new key takes part at once. One that is not a
// boolean needs a branch below, since the last branch gives true or false.
TEST(AppSettings, EveryMemberRoundTrips) {
  AppSettings s;
  std::string text = "{";
  // One present value per member, of its form, in written order.
  for (std::size_t k = 0; k < kSettingsKeys.size(); ++k) {
    std::string_view key = kSettingsKeys[k];
    std::string value;
    // Values depend on the index, so that a value stored in the wrong member is noticed. Integers
    // are k + 1 and strings "v" plus k: "language" at index 1 gets "v1", while "s3_parallelism" at
    // index 34 gets 35.
    if (key == "settings_rev" || key == "s3_parallelism" || key == "speedtest_streams" ||
        key == "speedtest_secs")
      value = std::to_string(k + 1);
    else if (key == "bandwidth_mbps")
      value = "2.5";
    else if (key == "selected_ifaces" || key == "s3_ifaces")
      value = "[\"10.0.0." + std::to_string(k) + "\"]";
    else if (key == "hw_bench")
      value = "{\"mib\":1}";
    else if (key == "language" || key == "signal" || key == "transport" || key == "cipher" ||
             key == "web_seed_s3" || key.starts_with("compress") || key == "theme" ||
             key.ends_with("_units") || key == "security_profile" || key.ends_with("_dir") ||
             key == "cloud_http_mode" || key == "speedtest_server" || key == "speedtest_transport")
      value = "\"v" + std::to_string(k) + "\"";
    else
      value = k % 2 ? "true" : "false";
    // The text has no spaces and follows the table order, so it must equal the compact output
    // character for character.
    if (k) text += ",";
    text += "\"" + std::string(key) + "\":" + value;
  }
  text += "}";
  s = parsed(text);
  EXPECT_EQ(settings_to_json(s), text);
  // Adding or removing a key changes this count and shifts the indexes behind it, and with them
  // the expected values below.
  EXPECT_EQ(kSettingsKeys.size(), 43u);
  // Each key lands in its own member.
  EXPECT_EQ(s.settings_rev, 1u);
  EXPECT_EQ(s.language, "v1");
  EXPECT_EQ(s.signal, "v2");
  EXPECT_EQ(s.cipher, "v4");
  // Booleans carry only the parity of their index: true for odd, false for even.
  EXPECT_EQ(s.relay, true);
  EXPECT_EQ(s.no_fallback, false);
  EXPECT_EQ(s.selected_ifaces, std::vector<std::string>{"10.0.0.11"});
  EXPECT_EQ(s.bandwidth_mbps, 2.5);
  EXPECT_EQ(s.theme, "v16");
  EXPECT_EQ(s.share_usage, false);
  EXPECT_EQ(s.share_diagnostics, true);
  EXPECT_EQ(s.enforce_verification, false);
  EXPECT_EQ(s.out_dir, "v29");
  EXPECT_EQ(s.cloud_http_mode, "v32");
  EXPECT_EQ(s.s3_parallelism, 35u);
  EXPECT_EQ(s.s3_ifaces, std::vector<std::string>{"10.0.0.36"});
  EXPECT_EQ(s.speedtest_server, "v37");
  EXPECT_EQ(s.speedtest_streams, 40u);
  EXPECT_EQ(s.speedtest_secs, 41u);
  EXPECT_EQ(s.speedtest_multiconnect, true);
  EXPECT_EQ(json::to_compact(s.hw_bench.value()), R"({"mib":1})");
  EXPECT_EQ(parsed(settings_to_pretty(s)), s);
}

// The cases lie on both sides of the switch to exponent form: 1e15 is written out in full and 1e16
// is not; 0.00001 is written out and 1.5e-7 is not.
TEST(AppSettings, FloatsComeOutInShortestTextAndNonFiniteAsNull) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{100, "100.0"}, {1e16, "1e16"}, {1.5e-7, "1.5e-7"}, {0.1, "0.1"},
               {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}};
  for (const auto& c : cases) {
    AppSettings s;
    s.bandwidth_mbps = c.v;
    EXPECT_EQ(settings_to_json(s), std::string("{\"bandwidth_mbps\":") + c.text + "}");
    // Exact comparison is intended: the short text must still read back to the same double.
    EXPECT_EQ(parsed(settings_to_json(s)).bandwidth_mbps, c.v);
  }
  AppSettings s;
  // JSON has no text for infinity, so null is written. Null reads back as absent, which means that
  // such a value does not survive a round trip.
  s.bandwidth_mbps = std::numeric_limits<double>::infinity();
  EXPECT_EQ(settings_to_pretty(s), "{\n  \"bandwidth_mbps\": null\n}");
  EXPECT_FALSE(parsed(settings_to_pretty(s)).bandwidth_mbps.has_value());
}

TEST(AppSettings, ValueRules) {
  // Null leaves a member absent; absent differs from every present value.
  AppSettings a = parsed(R"({"relay": null, "language": "", "selected_ifaces": [], "hw_bench": null})");
  EXPECT_FALSE(a.relay.has_value());
  // An empty string and an empty list are present values, unlike null.
  EXPECT_EQ(a.language, "");
  EXPECT_EQ(a.selected_ifaces, std::vector<std::string>{});
  EXPECT_FALSE(a.hw_bench.has_value());
  EXPECT_FALSE(a.theme.has_value());

  // Exact keys only; unknown keys (of any well-formed value) are skipped.
  AppSettings b = parsed(R"({"Theme": "x", "other": {"deep": [1, -2.5, {"x": null}]}, "theme": "dark"})");
  EXPECT_EQ(b.theme, "dark");
  AppSettings only_theme;
  only_theme.theme = "dark";
  // Equality covers the whole record, so this also shows that "Theme" and "other" left no trace.
  EXPECT_EQ(b, only_theme);

  AppSettings c = parsed(R"({"settings_rev": 4294967295, "s3_parallelism": 18446744073709551615,
                            "bandwidth_mbps": 100, "language": "\u00e9\n",
                            "hw_bench": {"b": 1, "a": [true]}})");
  // The largest values of the 32-bit and 64-bit members are accepted; the error cases further down
  // go one past the 32-bit limit.
  EXPECT_EQ(c.settings_rev, 4294967295u);
  EXPECT_EQ(c.s3_parallelism, UINT64_MAX);
  ASSERT_TRUE(c.bandwidth_mbps.has_value());
  // An integer literal is accepted for the floating-point member.
  EXPECT_EQ(*c.bandwidth_mbps, 100.0);
  EXPECT_EQ(c.language, "\xc3\xa9\n");
  EXPECT_EQ(json::to_compact(*c.hw_bench), R"({"a":[true],"b":1})");

  // The array form: elements are the members in written order.
  AppSettings d = parsed(R"([7, "de", null, "quic"])");
  AppSettings want;
  want.settings_rev = 7;
  want.language = "de";
  want.transport = "quic";
  // The null in third place stands for "signal", so "quic" lands in the fourth member,
  // "transport". A short array leaves the remaining members absent.
  EXPECT_EQ(d, want);
  EXPECT_EQ(parsed("[]"), AppSettings{});
  EXPECT_EQ(parsed(" \t\r\n{}\n"), AppSettings{});
}

TEST(AppSettings, ReaderErrorsNameTheProblemLineAndColumn) {
  // The nesting limit from both sides: 127 arrays inside the object pass, and 128 do not. The text
  // before the first bracket is 12 characters long, so the 128th bracket stands at column 140,
  // where the error is reported.
  std::string deep = "{\"hw_bench\":" + std::string(128, '[') + std::string(128, ']') + "}";
  std::string deep_ok = "{\"hw_bench\":" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string too_many = "[null";
  // Makes 44 nulls for 43 members. The 43rd null ends at column 215 and a comma follows, so the
  // first surplus element starts at column 217.
  for (int k = 1; k < 44; ++k) too_many += ",null";
  too_many += "]";
  // Columns count from 1 and mark where the reader stopped, often the last character of the
  // offending value: in {"relay": 1} the 1 is at column 11. Numbers are quoted as parsed, not as
  // typed, so 1e1 is reported as 10.0. Empty input gives column 0, and a line break starts a new
  // line at column 0.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme` at line 1 column 25"},
      {R"({"relay": null, "relay": true})", "duplicate field `relay` at line 1 column 23"},
      {R"({"relay": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {R"({"relay": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"language": 5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"s3_parallelism": 8.0})", "invalid type: floating point `8.0`, expected usize at line 1 column 22"},
      {R"({"s3_parallelism": -1})", "invalid value: integer `-1`, expected usize at line 1 column 21"},
      {R"({"s3_parallelism": "8"})", "invalid type: string \"8\", expected usize at line 1 column 22"},
      {R"({"speedtest_streams": true})", "invalid type: boolean `true`, expected usize at line 1 column 26"},
      {R"({"speedtest_secs": 1e1})", "invalid type: floating point `10.0`, expected u64 at line 1 column 22"},
      {R"({"settings_rev": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"settings_rev": -3})", "invalid value: integer `-3`, expected u32 at line 1 column 19"},
      {R"({"bandwidth_mbps": "x"})", "invalid type: string \"x\", expected f64 at line 1 column 22"},
      {R"({"selected_ifaces": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 23"},
      {R"({"selected_ifaces": ["10.0.0.1", null]})", "invalid type: null, expected a string at line 1 column 37"},
      {"{\n  \"theme\": \"dark\",\n  \"relay\": 1\n}", "invalid type: integer `1`, expected a boolean at line 3 column 12"},
      {R"({"relay": true,})", "trailing comma at line 1 column 16"},
      {R"({"relay": true)", "EOF while parsing an object at line 1 column 14"},
      {R"({"relay" true})", "expected `:` at line 1 column 10"},
      {R"({"relay": true} x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"("{}")", "invalid type: string \"{}\", expected struct AppSettings at line 1 column 4"},
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct AppSettings at line 1 column 2"},
      {too_many, "trailing characters at line 1 column 217"},
      {deep, "recursion limit exceeded at line 1 column 140"},
      {"{\"language\": \"\xff\"}", "invalid unicode code point at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  EXPECT_EQ(parse_error(deep_ok), "<ok>");
}

// Reads from an already parsed value instead of text. Repeated keys are gone by then, so the
// duplicate that parse_settings rejects passes here with its last value.
TEST(AppSettings, FromParsedValue) {
  // The parsed object kept the last of a repeated key.
  auto v = json::parse(R"({"theme": "dark", "theme": "light", "s3_parallelism": 8})").value();
  auto s = settings_from_value(v);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->theme, "light");
  EXPECT_EQ(s->s3_parallelism, 8u);

  // The messages match those of the text reader but carry no line and column, since a parsed value
  // has no position. An array is refused here, although the text reader takes one.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"s3_parallelism": 8.0})", "invalid type: floating point `8.0`, expected usize"},
      {R"({"s3_parallelism": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"relay": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"selected_ifaces": [null]})", "invalid type: null, expected a string"},
      {R"([1, "en"])", "invalid type: sequence, expected struct AppSettings"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    auto r = settings_from_value(json::parse(c.text).value());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

// Two rules are at work. A cloud_http_mode of exactly "auto" is dropped only when the revision is
// absent or 0. The retired signal URL is replaced at any revision, even 5. Both compare exactly,
// so "AUTO", a host in capitals or a trailing slash is left alone.
TEST(AppSettings, UpgradeToTheCurrentRevision) {
  struct Case {
    std::string before, after;
    std::uint32_t rev;
  } cases[] = {
      {"{}", R"({"settings_rev":1})", 1},
      {R"({"cloud_http_mode":"auto"})", R"({"settings_rev":1})", 1},
      {R"({"settings_rev":0,"cloud_http_mode":"AUTO"})", R"({"settings_rev":1,"cloud_http_mode":"AUTO"})", 1},
      {R"({"settings_rev":2,"cloud_http_mode":"auto"})", R"({"settings_rev":2,"cloud_http_mode":"auto"})", 2},
      {R"({"settings_rev":1,"cloud_http_mode":"auto"})", R"({"settings_rev":1,"cloud_http_mode":"auto"})", 1},
      {R"({"signal":"wss://signal.zorva.example"})", R"({"settings_rev":1,"signal":"ws://127.0.0.1:8080/ws"})", 1},
      {R"({"settings_rev":5,"signal":"wss://signal.zorva.example"})",
       R"({"settings_rev":5,"signal":"ws://127.0.0.1:8080/ws"})", 5},
      {R"({"signal":"wss://SIGNAL.zorva.example"})", R"({"settings_rev":1,"signal":"wss://SIGNAL.zorva.example"})", 1},
      {R"({"signal":"wss://signal.zorva.example/"})", R"({"settings_rev":1,"signal":"wss://signal.zorva.example/"})", 1},
  };
  for (const auto& c : cases) {
    AppSettings s = parsed(c.before);
    // The returned revision is at least 1 and is never lowered: 2 stays 2 and 5 stays 5.
    EXPECT_EQ(upgrade_settings(s), c.rev) << c.before;
    EXPECT_EQ(settings_to_json(s), c.after) << c.before;
    // Upgrading a second time must change nothing, so it does no harm to run it on every load.
    AppSettings again = s;
    EXPECT_EQ(upgrade_settings(again), c.rev);
    EXPECT_EQ(again, s) << c.before;
  }
  // Guards the constant against a slip: the URL in the cases above has 6 characters of scheme and
  // 20 of host.
  EXPECT_EQ(std::string_view(kRetiredSignalUrl).size(), 26u);
}

}  // namespace
}  // namespace zorva::core
