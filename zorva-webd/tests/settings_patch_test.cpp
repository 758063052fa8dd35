/*
 * Checks apply_settings_patch from two sides: patches that must merge into a settings record, and
 * patches that must be refused with an exact message. Each case starts from a fresh record(), so
 * no case sees another's change. The patch text goes through json::parse first, so the function
 * gets parsed JSON and not raw text. Accepted results are compared as the whole string from
 * settings_to_json, which makes member order and number format part of what is tested.
 */
#include "main/handlers.hpp"

#include <gtest/gtest.h>

namespace zorva::webd {
namespace {

using nlohmann::json;

// Fields left unset here are absent from the expected JSON, so a patched bandwidth_mbps or
// hw_bench shows as an added member. Two interfaces are set so that patching in one address proves
// the list is replaced, not merged.
core::AppSettings record() {
  core::AppSettings s;
  s.settings_rev = 1;
  s.theme = "dark";
  s.relay = false;
  s.selected_ifaces = std::vector<std::string>{"192.0.2.1", "192.0.2.2"};
  return s;
}

// An unknown key is dropped without an error. 4294967295 is the largest u32 and must survive
// unchanged, 50 comes back as 50.0, and the members of hw_bench come back sorted because
// nlohmann's json keeps object keys in order.
TEST(SettingsPatch, MembersReplaceTheRecordsShallowlyAndNullIsSkipped) {
  struct Case {
    std::string patch;
    std::string want;  // the compact settings JSON of the result
  } cases[] = {
      {"{}", R"({"settings_rev":1,"relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark"})"},
      {R"({"relay":true})", R"({"settings_rev":1,"relay":true,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark"})"},
      {R"({"theme":null})", R"({"settings_rev":1,"relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark"})"},
      {R"({"no_such_key":5,"selected_ifaces":["10.0.0.1"]})",
       R"({"settings_rev":1,"relay":false,"selected_ifaces":["10.0.0.1"],"theme":"dark"})"},
      {R"({"settings_rev":4294967295,"bandwidth_mbps":12.5})",
       R"({"settings_rev":4294967295,"relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"bandwidth_mbps":12.5,"theme":"dark"})"},
      {R"({"bandwidth_mbps":50,"hw_bench":{"b":[1,"x"],"a":true}})",
       R"({"settings_rev":1,"relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"bandwidth_mbps":50.0,"theme":"dark","hw_bench":{"a":true,"b":[1,"x"]}})"},
      {R"({"hw_bench":"text"})",
       R"({"settings_rev":1,"relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark","hw_bench":"text"})"},
      // An address the hub dial takes, and the empty one that stands for the default.
      {R"({"signal":"ws://127.0.0.1:65535/ws"})",
       R"({"settings_rev":1,"signal":"ws://127.0.0.1:65535/ws","relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark"})"},
      {R"({"signal":""})",
       R"({"settings_rev":1,"signal":"","relay":false,"selected_ifaces":["192.0.2.1","192.0.2.2"],"theme":"dark"})"},
  };
  for (const auto& c : cases) {
    auto r = apply_settings_patch(record(), json::parse(c.patch));
    // Must be the fatal form: the next line dereferences r, which holds no settings after a
    // refusal.
    ASSERT_TRUE(r) << c.patch << ": " << r.error().text;
    EXPECT_EQ(core::settings_to_json(*r), c.want) << c.patch;
  }
}

// 4294967296 is one past the u32 range, and 1.5 is refused as a wrong type rather than rounded. In
// the case with two bad members, gen_words is reported although theme is written first, since the
// parsed object iterates by key.
TEST(SettingsPatch, RefusalsNameTheProblem) {
  struct Case {
    std::string patch;
    std::string error;
  } cases[] = {
      {"[1]", "the settings patch must be a JSON object"},
      {"\"relay\"", "the settings patch must be a JSON object"},
      {"null", "the settings patch must be a JSON object"},
      {R"({"gen_words":"yes"})", "settings: invalid type: string \"yes\", expected a boolean"},
      {R"({"settings_rev":-1})", "settings: invalid value: integer `-1`, expected u32"},
      {R"({"settings_rev":4294967296})", "settings: invalid value: integer `4294967296`, expected u32"},
      {R"({"settings_rev":1.5})", "settings: invalid type: floating point `1.5`, expected u32"},
      {R"({"speedtest_secs":-3})", "settings: invalid value: integer `-3`, expected u64"},
      // With several bad members the first in byte order is reported.
      {R"({"theme":1,"gen_words":2})", "settings: invalid type: integer `2`, expected a boolean"},
      // A signalling address no dial could use.
      {R"({"signal":"ws://127.0.0.1:99999/ws"})",
       "settings: signal address refused: signal dial: bad url: port 99999 is not a number from 1 to 65535"},
      {R"({"signal":" http://127.0.0.1:8080/ws"})",
       "settings: signal address refused: signal dial: URL scheme is not ws or wss: http"},
  };
  for (const auto& c : cases) {
    auto r = apply_settings_patch(record(), json::parse(c.patch));
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error().text, c.error) << c.patch;
  }
}

}  // namespace
}  // namespace zorva::webd
