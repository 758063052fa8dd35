// The pure readers and views of the system jobs.
#include "system/system_jobs.hpp"

#include <algorithm>
#include <cmath>

#include <zorva/core/json.hpp>
#include <zorva/webd/texts.hpp>

#include "http/json_body.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

// JSON has no form for NaN or infinity, so both are turned into null here.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// An absent rate and one that is not finite both end as null; the page cannot tell them apart.
json number_or_null(const std::optional<double>& v) { return v ? number_or_null(*v) : json(nullptr); }
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Starting from an array keeps an empty list as [] instead of null.
json links_json(const std::vector<agent::LinkSpeed>& links) {
  json out = json::array();
  for (const auto& l : links)
    out.push_back({{"label", l.label}, {"downBps", number_or_null(l.down_bps)}, {"upBps", number_or_null(l.up_bps)}});
  return out;
}

// The empty string counts as blank, since all_of holds for an empty range. The unsigned char
// parameter keeps isspace defined for bytes above 127.
bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A missing member and an explicit null both give the fallback. Any other value goes through get,
// which throws on a non-number, so the body must have passed st_start_shape first.
std::uint64_t unsigned_member(const json& body, const char* name, std::uint64_t fallback) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? fallback : it->get<std::uint64_t>();
}

// The smaller of two rates; a NaN gives way to the other.
double smaller(double a, double b) {
  // std::min alone would make the result depend on argument order when one side is NaN. With both
  // NaN the result is NaN, which number_or_null then shows as null.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

std::optional<std::string> st_start_shape(std::string_view body) {
  // Built once, on the first call, and shared by later ones. The names and types must match what
  // st_start_options reads, since its number and interface reads rely on this check.
  static const BodySpec spec{"StStartReq",
                             {{"server", BodyType::Text},
                              {"transport", BodyType::Text},
                              {"streams", BodyType::U64},
                              {"secs", BodyType::U64},
                              {"multiconnect", BodyType::Bool},
                              {"interfaces", BodyType::Texts}},
                             false,
                             false};
  return body_fault(body, spec);
}

agent::SpeedtestOptions st_start_options(const json& body, const std::string& default_server) {
  agent::SpeedtestOptions o;
  auto server = body.find("server");
  // The blank test only chooses between the two servers; a server that is named keeps its
  // surrounding spaces.
  o.server = server != body.end() && server->is_string() && !is_blank(server->get<std::string>())
                 ? server->get<std::string>()
                 : default_server;
  auto transport = body.find("transport");
  const std::string plane = transport != body.end() && transport->is_string() ? transport->get<std::string>() : "";
  // The comparison knows two spellings only: "Https", an unknown word or no transport at all gives
  // Quic.
  o.transport = plane == "https" || plane == "HTTPS" ? agent::SpeedtestTransport::Https : agent::SpeedtestTransport::Quic;
  // A 0 that was sent is not treated as absent: it reaches the clamp and becomes 1, and 40 becomes
  // 16, while null gives 8.
  o.streams = agent::clamp_speedtest_streams(unsigned_member(body, "streams", 8));
  o.secs = agent::clamp_speedtest_secs(unsigned_member(body, "secs", 10));
  auto multi = body.find("multiconnect");
  o.multiconnect = multi != body.end() && multi->is_boolean() && multi->get<bool>();
  // Addresses that do not parse are dropped without an error, so multiconnect can be true with an
  // empty interface list.
  if (o.multiconnect)
    if (auto list = body.find("interfaces"); list != body.end() && list->is_array())
      for (const auto& e : *list)
        if (auto ip = agent::IpAddress::parse(e.get<std::string>())) o.interfaces.push_back(*ip);
  return o;
}

// Takes no lock itself: the caller must hold history_mu while the history is read, as st_status
// does. The progress is a snapshot, so it needs no lock.
json speedtest_status_json(const agent::SpeedtestProgress& p, const std::vector<agent::SpeedtestResult>& history,
                           const std::string& default_server) {
  // Keeps the order of the history, and stays [] when no run has succeeded yet.
  json past = json::array();
  for (const auto& r : history)
    past.push_back({{"serverName", r.server_name},
                    {"transport", r.transport == agent::SpeedtestTransport::Https ? "HTTPS" : "QUIC"},
                    {"streams", r.streams},
                    {"secs", r.secs},
                    {"multiconnect", r.multiconnect},
                    {"pingMs", number_or_null(r.ping_ms)},
                    {"downBps", number_or_null(r.down_bps)},
                    {"upBps", number_or_null(r.up_bps)},
                    {"links", links_json(r.links)},
                    {"whenMs", r.when_ms},
                    {"myIp", text_or_null(r.my_ip)},
                    {"myGeo", text_or_null(r.my_geo)},
                    {"serverGeo", text_or_null(r.server_geo)}});
  return {{"stage", std::string(agent::speedtest_stage_name(p.stage))},
          {"liveBps", number_or_null(p.live_bps)},
          {"serverName", p.server_name},
          {"pingMs", number_or_null(p.ping_ms)},
          {"downBps", number_or_null(p.down_bps)},
          {"upBps", number_or_null(p.up_bps)},
          {"links", links_json(p.links)},
          {"error", text_or_null(p.error)},
          {"knownServers", json::array({{{"name", std::string(texts::kDefaultSpeedTestServer)},
                                         {"url", default_server}}})},
          {"history", std::move(past)}};
}

double write_droop(const agent::DiskBench& d) {
  // Written as a negated test so that a NaN head rate is caught along with zero and negatives,
  // before the division.
  if (!(d.write_head_bps > 0)) return 0;
  // A head of 500 and a tail of 400 give 0.2; a tail of 600 gives -0.2, which is returned as 0.
  const double droop = 1 - d.write_tail_bps / d.write_head_bps;
  return droop > 0 ? droop : 0;  // NaN and negatives become 0
}

json bench_report_view(const agent::BenchReport& r) {
  const auto& d = r.disk;
  json disk = {{"writeBps", number_or_null(d.write_bps)},       {"readBps", number_or_null(d.read_bps)},
               {"randReadBps", number_or_null(d.rand_read_bps)}, {"randReadIops", number_or_null(d.rand_read_iops)},
               {"randWriteBps", number_or_null(d.rand_write_bps)},
               {"randWriteIops", number_or_null(d.rand_write_iops)}, {"writeDroop", number_or_null(write_droop(d))}};
  // Each ceiling is the slowest step of its direction: reading, hashing and encrypting to send,
  // with writing in place of reading to receive. Read 2000, hash 1500 and crypto 3000 give a send
  // ceiling of 1500. The ChaCha20 figure is shown but does not enter either ceiling, and a NaN
  // step is left out of the minimum.
  return {{"whenMs", r.when_ms},
          {"mib", r.mib},
          {"dir", r.dir},
          {"disk", std::move(disk)},
          {"hashBps", number_or_null(r.hash_bps)},
          {"cryptoBps", number_or_null(r.crypto_bps)},
          {"cryptoChachaBps", number_or_null(r.crypto_chacha_bps)},
          {"sendCeilingBps", number_or_null(smaller(smaller(d.read_bps, r.hash_bps), r.crypto_bps))},
          {"recvCeilingBps", number_or_null(smaller(smaller(d.write_bps, r.hash_bps), r.crypto_bps))}};
}

json firewall_state_json(FirewallState& f) {
  // Held until the whole object is built, so the fields belong to one moment. The firewall job
  // clears busy and sets the message under the same mutex, so a reader cannot see the job ended
  // without its result line.
  std::lock_guard lock(f.mu);
  return {{"checked", f.checked},
          {"enabled", f.enabled},
          {"rulePresent", f.rule_present},
          {"busy", f.busy},
          {"message", text_or_null(f.message)}};
}

}  // namespace zorva::webd
