// The system endpoints of a real zorvad: the server speed test against a
// zorva_signal with both speed-test planes on loopback, the hardware
// benchmark saved into the settings, the diagnostics summary and clear, and
// the host firewall record with its add and remove jobs.
#include "daemon_fixture.hpp"

#include <zorva/test/speedtest_planes.hpp>

#include <regex>
#include <thread>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;

using PlaneServer = zorva::test::SpeedTestPlanes;

json get_json(const Daemon& d, const std::string& path) {
  const Reply r = d.get(path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// Polls `path` until `done` holds for its JSON (at most `limit`).
json poll_until(const Daemon& d, const std::string& path, const std::function<bool(const json&)>& done,
                std::chrono::seconds limit = 90s) {
  json last;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    last = get_json(d, path);
    if (done(last)) return last;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << path << " never got there: " << last.dump();
  return last;
}

TEST(SystemNet, ServerSpeedTestRunsOneAtATimeWithStatusHistoryAndCancel) {
  ZORVAD_PRIVATE_NETWORK();
  PlaneServer server;
  ASSERT_TRUE(server.ok()) << server.output();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  const std::string csrf = csrf_of(d);

  // Before any run: idle, nothing measured, the daemon's server as the one known.
  json idle = get_json(d, "/api/st/status");
  EXPECT_EQ(idle["stage"], "idle");
  EXPECT_TRUE(idle["pingMs"].is_null() && idle["downBps"].is_null() && idle["upBps"].is_null()) << idle.dump();
  EXPECT_EQ(idle["serverName"], "");
  EXPECT_EQ(idle["links"], json::array());
  EXPECT_EQ(idle["history"], json::array());
  EXPECT_TRUE(idle["error"].is_null());
  ASSERT_EQ(idle["knownServers"].size(), 1u);
  EXPECT_EQ(idle["knownServers"][0]["url"], server.base());

  // The CSRF refusals of this family read "bad csrf", for start and cancel alike.
  for (const char* path : {"/api/st/start", "/api/st/cancel"}) {
    const Reply r = post(d, path, "{}", "0123");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "bad csrf") << path;
  }
  // The body reader refuses a negative stream count before anything starts.
  EXPECT_EQ(post(d, "/api/st/start", R"({"streams":-1})", csrf).status, 422);

  // The default server (the daemon's signalling server), TCP+TLS plane.
  ASSERT_EQ(post(d, "/api/st/start", R"({"transport":"HTTPS","secs":1,"streams":2})", csrf).status, 200);
  const Reply again = post(d, "/api/st/start", R"({"secs":1})", csrf);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "a speedtest is already running");
  json done = poll_until(d, "/api/st/status", [](const json& s) { return s["stage"] != "connecting" && s["stage"] != "ping" && s["stage"] != "down" && s["stage"] != "up"; });
  ASSERT_EQ(done["stage"], "done") << done.dump();
  EXPECT_GT(done["downBps"].get<double>(), 0);
  EXPECT_GT(done["upBps"].get<double>(), 0);
  ASSERT_EQ(done["history"].size(), 1u);
  EXPECT_EQ(done["history"][0]["transport"], "HTTPS");
  EXPECT_EQ(done["history"][0]["secs"], 1);
  EXPECT_EQ(done["history"][0]["streams"], 2);

  // A named server over QUIC, cancelled while it runs: back to idle without
  // an error, the history unchanged; a cancel with nothing running is 200.
  ASSERT_EQ(post(d, "/api/st/start", json{{"server", server.base()}, {"secs", 20}}.dump(), csrf).status, 200);
  poll_until(d, "/api/st/status", [](const json& s) { return s["stage"] == "down" || s["stage"] == "up"; });
  const Reply cancel = post(d, "/api/st/cancel", "", csrf);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "");
  json cancelled = poll_until(d, "/api/st/status", [](const json& s) { return s["stage"] == "idle"; }, 60s);
  EXPECT_TRUE(cancelled["error"].is_null()) << cancelled.dump();
  EXPECT_EQ(cancelled["history"].size(), 1u);
  EXPECT_EQ(post(d, "/api/st/cancel", "", csrf).status, 200);

  // A server without the service: the run fails with the engine's text.
  ASSERT_EQ(post(d, "/api/st/start", json{{"server", d.url("")}, {"secs", 1}}.dump(), csrf).status, 200);
  json failed = poll_until(d, "/api/st/status", [](const json& s) { return s["stage"] == "failed"; }, 60s);
  EXPECT_TRUE(failed["error"].is_string()) << failed.dump();
  EXPECT_EQ(failed["history"].size(), 1u);
}

TEST(SystemNet, BenchmarkRunsOneJobAndSavesItsReportIntoTheSettings) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  d.env()["ZORVA_WEBD_BENCH_MIB"] = "64";
  const fs::path out = d.home() / "measured";
  fs::create_directories(out);
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);

  json fresh = get_json(d, "/api/bench/status");
  EXPECT_EQ(fresh, json::parse(R"({"running":false,"stage":"","report":null,"error":null})")) << fresh.dump();
  EXPECT_EQ(post(d, "/api/bench/start", "{}", "").body, "bad csrf");
  EXPECT_EQ(post(d, "/api/bench/cancel", "{}", "").status, 403);

  // A settings file of the user's own, so that the report has a place to go;
  // a cancel with nothing running changes nothing.
  ASSERT_EQ(post(d, "/api/settings", "{}", csrf).status, 200);
  EXPECT_EQ(post(d, "/api/bench/cancel", "{}", csrf).status, 200);
  ASSERT_EQ(post(d, "/api/bench/start", "{}", csrf).status, 200);
  const Reply busy = post(d, "/api/bench/start", "{}", csrf);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "a benchmark is already running");
  json done = poll_until(d, "/api/bench/status", [](const json& s) { return s["running"] == false; }, 240s);
  ASSERT_TRUE(done["error"].is_null()) << done.dump();
  EXPECT_EQ(done["stage"], "crypto");
  const json& report = done["report"];
  ASSERT_TRUE(report.is_object()) << done.dump();
  EXPECT_EQ(report["mib"], 64);
  EXPECT_GT(report["disk"]["writeBps"].get<double>(), 0);
  EXPECT_GT(report["hashBps"].get<double>(), 0);
  EXPECT_GT(report["cryptoChachaBps"].get<double>(), 0);
  EXPECT_LE(report["sendCeilingBps"].get<double>(), report["hashBps"].get<double>());

  // Saved under `hw_bench`, snake_case, and shown again by the settings.
  json settings = get_json(d, "/api/settings");
  ASSERT_TRUE(settings["hw_bench"].is_object()) << settings.dump();
  EXPECT_EQ(settings["hw_bench"]["mib"], 64);
  EXPECT_EQ(settings["hw_bench"]["hash_bps"], report["hashBps"]);

  // A cancelled run during the disk stage: no error, the previous report stays.
  ASSERT_EQ(post(d, "/api/bench/start", "{}", csrf).status, 200);
  EXPECT_EQ(post(d, "/api/bench/cancel", "{}", csrf).status, 200);
  json cancelled = poll_until(d, "/api/bench/status", [](const json& s) { return s["running"] == false; }, 240s);
  EXPECT_TRUE(cancelled["error"].is_null()) << cancelled.dump();
  EXPECT_EQ(cancelled["report"]["whenMs"], report["whenMs"]);
}

TEST(SystemNet, DiagnosticsWithoutAnAccountAndTheFirewallRecord) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);

  const Reply summary = d.get("/api/diagnostics");
  EXPECT_EQ(summary.header("cache-control"), "no-store");
  EXPECT_EQ(json::parse(summary.body), json::parse(R"({"enabled":true,"segments":0,"rows":0,"bytes":0,
      "oldest":null,"newest":null,"buffered":0,"persisted":false})"));
  EXPECT_EQ(post(d, "/api/diagnostics/clear", "", "").body, "missing or invalid CSRF token");
  const Reply cleared = post(d, "/api/diagnostics/clear", "", csrf);
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(json::parse(cleared.body), json::parse(R"({"ok":true,"removed":0})"));

  // The start-up check fills the record; add and remove run their job and
  // end in the plain answer that this system's firewall tools keep no
  // per-program rules.
  json fw = poll_until(d, "/api/firewall", [](const json& s) { return s["checked"] == true; }, 30s);
  EXPECT_EQ(fw["rulePresent"], false);
  EXPECT_EQ(fw["busy"], false);
  EXPECT_TRUE(fw["message"].is_null());
  EXPECT_TRUE(fw["enabled"].is_boolean());
  EXPECT_EQ(post(d, "/api/firewall/add", "", "").status, 403);
  EXPECT_TRUE(get_json(d, "/api/firewall")["message"].is_null());
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/api/firewall/add",
       "Could not add firewall exception: adding a firewall rule for zorva is not supported on this system — allow "
       "zorva's UDP and TCP ports in your firewall (ufw, firewalld or nftables) instead"},
      {"/api/firewall/remove",
       "Could not remove firewall exception: removing a firewall rule for zorva is not supported on this system — "
       "zorva adds none here"},
  };
  for (const auto& c : cases) {
    const Reply r = post(d, c.path, "", csrf);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
    json after = poll_until(d, "/api/firewall", [](const json& s) { return s["busy"] == false && !s["message"].is_null(); }, 30s);
    EXPECT_EQ(after["message"], c.message);
    EXPECT_EQ(after["rulePresent"], false);
    EXPECT_EQ(after["checked"], true);
  }
}

}  // namespace
}  // namespace zorva::webd::testing
