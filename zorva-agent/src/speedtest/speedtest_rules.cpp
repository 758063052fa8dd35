// The pure parts of the speed test: the information document and what is
// derived from it, the request header, refusal reasons, clamping, the
// progress record's updates and the rate window.
#include <zorva/agent/speedtest.hpp>
#include <zorva/core/json.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zorva::agent {
namespace {

std::string_view trim(std::string_view s) {
  // The blank check comes before the cut, so find_last_not_of is sure to find a character.
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string_view speedtest_stage_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 7> names = {"idle", "connecting", "ping", "down",
                                                            "up",   "done",       "failed"};
  // A stage past the table, 7 or more, reads as "idle".
  return stage < names.size() ? names[stage] : names[0];
}

void set_speedtest_stage(SpeedtestShared& shared, std::uint8_t stage) {
  std::lock_guard lk(shared.lock);
  shared.progress.stage = stage;
  // The last phase's rate is cleared under the same lock, so a locked reader doesn't see it beside
  // the new stage.
  shared.progress.live_bps = 0;
}

void begin_speedtest(SpeedtestShared& shared) {
  shared.cancel.store(false);
  std::lock_guard lk(shared.lock);
  // Replacing the whole record drops the figures and error text of an earlier run.
  shared.progress = SpeedtestProgress{};
  shared.progress.stage = kStageConnecting;
}

// A cancelled run is told apart only by the exact error text "cancelled", which speedtest_run
// returns; it goes back to idle with no error stored.
void finish_speedtest(SpeedtestShared& shared, const Result<SpeedtestResult>& outcome) {
  std::lock_guard lk(shared.lock);
  auto& p = shared.progress;
  p.live_bps = 0;
  if (outcome) {
    p.stage = kStageDone;
    p.ping_ms = outcome->ping_ms;
    p.down_bps = outcome->down_bps;
    p.up_bps = outcome->up_bps;
    p.links = outcome->links;
    p.server_name = outcome->server_name;
  } else if (outcome.error().text == "cancelled") {
    p.stage = kStageIdle;
  } else {
    p.stage = kStageFailed;
    p.error = outcome.error().text;
  }
}

Result<SpeedtestInfo> parse_speedtest_info(std::string_view body) {
  return json::read_text<SpeedtestInfo>(trim(body), [](json::Reader& r) {
    SpeedtestInfo info;
    static constexpr std::array<std::string_view, 12> keys = {
        "enabled",    "name",     "quic",          "tcp",        "quicAlt",    "tcpAlt",
        "tcpAltSni",  "certSha256", "clientIp",    "clientCountry", "clientCity", "serverLocation"};
    // Runs parallel to keys: slot i receives keys[i]. Slot 0 is null because `enabled` is a bool
    // and is read on its own.
    std::optional<std::string>* texts[] = {nullptr,          &info.name,        &info.quic,          &info.tcp,
                                           &info.quic_alt,   &info.tcp_alt,     &info.tcp_alt_sni,   &info.cert_sha256,
                                           &info.client_ip,  &info.client_country, &info.client_city, &info.server_location};
    std::array<bool, 12> seen{};
    r.expect_object("Info");
    r.read_map([&](std::string key, json::Reader& rr) {
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        rr.skip_value();
        return;
      }
      const auto i = static_cast<std::size_t>(it - keys.begin());
      // Marked by key, not by value, so a field given as null and then again still counts as a
      // duplicate.
      if (seen[i]) rr.fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (i == 0) {
        info.enabled = rr.read_bool();
      } else if (!rr.read_null()) {
        *texts[i] = rr.read_string();
      }
    });
    if (!seen[0]) r.fail("missing field `enabled`");
    return info;
  });
}

// A blank environment value counts as unset. Trailing slashes go because information_step appends
// a path that begins with one.
std::string speedtest_base_url(const char* env_value, std::string_view server) {
  std::string_view base = server;
  if (env_value && !trim(env_value).empty()) base = trim(env_value);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::optional<std::string> speedtest_location(const std::optional<std::string>& city,
                                              const std::optional<std::string>& country) {
  if (city && country) return *city + ", " + *country;
  if (city) return city;
  return country;
}

bool env_flag_is_one(const char* value) { return value && std::string_view(value) == "1"; }

std::vector<std::string> speedtest_quic_endpoints(const SpeedtestInfo& info, bool force_alt) {
  std::vector<std::string> out;
  if (info.quic) out.push_back(*info.quic);
  if (info.quic_alt) out.push_back(*info.quic_alt);
  // Drops the main endpoint only when an alternate follows it; a lone endpoint stays, whichever it
  // is.
  if (force_alt && out.size() == 2) out.erase(out.begin());
  return out;
}

std::vector<TcpEndpoint> speedtest_tcp_endpoints(const SpeedtestInfo& info, bool force_alt) {
  std::vector<TcpEndpoint> out;
  if (info.tcp) out.push_back({*info.tcp, "zorva-cloud"});
  if (info.tcp_alt) out.push_back({*info.tcp_alt, info.tcp_alt_sni.value_or("zorva-cloud")});
  if (force_alt && out.size() == 2) out.erase(out.begin());
  return out;
}

std::uint64_t clamp_speedtest_streams(std::uint64_t streams) { return streams == 0 ? 1 : std::min<std::uint64_t>(streams, 16); }
std::uint64_t clamp_speedtest_secs(std::uint64_t secs) { return secs == 0 ? 1 : std::min<std::uint64_t>(secs, 20); }

// Four length bytes, most significant first, then the JSON. For "up" and 10 the body is
// {"op":"up","secs":10}, 21 bytes, so the header starts 00 00 00 15 and is 25 bytes long.
std::vector<std::uint8_t> speedtest_request_header(std::string_view op, std::uint64_t secs) {
  const std::string body = fmt::format(R"({{"op":{},"secs":{}}})", json::quote(op), secs);
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string speedtest_refusal_reason(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (v && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  // Bytes that aren't a JSON object with a string `error`, including none at all, end here.
  return "refused";
}

std::optional<std::string> public_ip_answer(std::string_view body) {
  auto t = trim(body);
  // Accepts 1 to 63 characters after trimming, so a long page sent in place of an address gives no
  // answer.
  if (t.empty() || t.size() >= 64) return std::nullopt;
  return std::string(t);
}

// With 16 samples at 100 ms the window spans 1.6 s, so a rate needs at least 1.2 s between its
// oldest and newest sample.
RateWindow::RateWindow(std::size_t window, rt::Duration period)
    : window_(window), min_span_(static_cast<double>(window) * std::chrono::duration<double>(period).count() * 0.75) {
  // One slot more than the window, because on_sample appends before it drops the oldest.
  ring_.reserve(window + 1);
}

std::optional<double> RateWindow::on_sample(rt::TimePoint now, std::uint64_t bytes) {
  ring_.emplace_back(now, bytes);
  if (ring_.size() > window_) ring_.erase(ring_.begin());
  const auto [t0, b0] = ring_.front();
  const double span = std::chrono::duration<double>(now - t0).count();
  // The first sample compares with itself and gives nothing. The byte test also keeps the unsigned
  // subtraction below from wrapping, and the span test holds back rates from a window that is
  // still filling.
  if (bytes <= b0 || span < min_span_) return std::nullopt;
  const double rate = static_cast<double>(bytes - b0) / span;
  peak_ = std::max(peak_, rate);
  return rate;
}

}  // namespace zorva::agent
