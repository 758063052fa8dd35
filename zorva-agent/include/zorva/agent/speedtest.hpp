// The speed-test client: ping, download and upload against the server's
// QUIC plane ("zorva-cloud/1", server name "zorva-cloud") or its TCP+TLS
// plane ("zorva-st/1"), both trusting only the certificate whose SHA-256
// the server's "/storage/speedtest-info" document names.
//
// A stream starts with a 4-byte big-endian length and the compact JSON
// {"op":..,"secs":..}; "down"/"up" are answered by a status byte (1 accepted,
// anything else refused, then a JSON object with "error"); an upload is
// acknowledged by cumulative 8-byte big-endian byte counts. Only
// acknowledged bytes count as uploaded.
//
// Rates are bytes per second. The run is one coroutine on the caller's
// executor; it starts its phases' workers and sampler as tasks of their own.
// Every limit is a field of SpeedtestSettings; time is read from its clock.
#pragma once

#include <zorva/agent/session_env.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

enum class SpeedtestTransport { Quic, Https };

struct SpeedtestOptions {
  std::string server;               // base URL of the server's HTTP API
  std::vector<IpAddress> interfaces;  // multiconnect addresses; empty: chosen by select_interfaces
  std::uint64_t streams = 8;        // TCP+TLS plane only
  std::uint64_t secs = 10;          // per direction
  SpeedtestTransport transport = SpeedtestTransport::Quic;
  bool multiconnect = false;
};

struct LinkSpeed {
  std::string label;  // adapter name, else address text; "default" for the default route
  double down_bps = 0;
  double up_bps = 0;
  friend bool operator==(const LinkSpeed&, const LinkSpeed&) = default;
};

struct SpeedtestResult {
  std::string server_name;
  SpeedtestTransport transport = SpeedtestTransport::Quic;
  std::uint64_t streams = 0;  // HTTPS: streams used; QUIC: egress interfaces used (at least 1)
  std::uint64_t secs = 0;     // clamped, 1..20
  bool multiconnect = false;  // two or more egress interfaces
  std::vector<LinkSpeed> links;  // per interface when multiconnect
  std::optional<double> ping_ms;
  double down_bps = 0;
  double up_bps = 0;
  std::uint64_t when_ms = 0;  // Unix milliseconds at the end of the upload phase
  std::optional<std::string> my_ip;
  std::optional<std::string> my_geo;
  std::optional<std::string> server_geo;
};

// Stages of the progress record.
inline constexpr std::uint8_t kStageIdle = 0, kStageConnecting = 1, kStagePing = 2, kStageDown = 3,
                              kStageUp = 4, kStageDone = 5, kStageFailed = 6;
// "idle", "connecting", "ping", "down", "up", "done", "failed" ("idle" beyond).
std::string_view speedtest_stage_name(std::uint8_t stage);

struct SpeedtestProgress {
  std::optional<double> ping_ms, down_bps, up_bps;
  std::string server_name;
  std::vector<LinkSpeed> links;
  std::optional<std::string> error;
  double live_bps = 0;
  std::uint8_t stage = kStageIdle;
};

// Shared between the caller, the run and its sampler. The mutex guards
// `progress` for single updates only; `cancel` is set by the caller.
struct SpeedtestShared {
  std::mutex lock;
  SpeedtestProgress progress;
  std::atomic<bool> cancel{false};

  SpeedtestProgress snapshot() {
    std::lock_guard lk(lock);
    return progress;
  }
};

// Under the lock: the stage, and the live rate back to 0.
void set_speedtest_stage(SpeedtestShared& shared, std::uint8_t stage);
// The caller's updates around a run: start (fresh record at "connecting",
// cancel cleared), and the outcome (success: "done" with the figures;
// "cancelled": "idle"; another error: "failed" with its text).
void begin_speedtest(SpeedtestShared& shared);
void finish_speedtest(SpeedtestShared& shared, const Result<SpeedtestResult>& outcome);

struct SpeedtestSettings {
  std::chrono::milliseconds http_connect{10'000};
  std::chrono::milliseconds http_total{10'000};
  std::chrono::milliseconds connect_limit{10'000};  // TCP connect, TLS handshake, QUIC dial attempt, probe
  std::chrono::milliseconds status_limit{10'000};
  std::chrono::milliseconds ping_read_limit{10'000};
  std::chrono::milliseconds ack_limit{15'000};
  std::chrono::milliseconds ack_wait{5'000};
  std::chrono::milliseconds read_limit{300};
  std::chrono::milliseconds drain{3'000};
  std::chrono::milliseconds sample_period{100};
  std::chrono::milliseconds ip_wait{300};
  // The public-IP echo service (answers a GET with the caller's address as
  // text); unset: no look-up.
  std::optional<std::string> ip_echo_url;
  // Monotonic and wall time of the run, its phases and its sampler.
  const rt::Clock* clock = &rt::SystemClock::instance();
};

// Runs one measurement (information step, plane probe, ping, download,
// upload). The caller calls begin_speedtest before and finish_speedtest
// after. Error texts: the information step's ("speedtest-info: HTTP 503",
// "this server has no speedtest service", "speedtest-info: no certificate
// pin", "speedtest-info: <reader error>", "http client: ..."), "cancelled",
// "server does not offer an HTTPS speedtest plane", "server does not offer a
// QUIC speedtest plane", "<last endpoint error> — this network may be
// blocking the speedtest ports", and a phase's texts ("all streams failed",
// a worker's first error, "no usable interface for this server").
rt::Awaitable<Result<SpeedtestResult>> speedtest_run(SpeedtestOptions options, std::shared_ptr<SpeedtestShared> shared,
                                                     SpeedtestSettings settings = {});

// ---- pure parts

// The document of "/storage/speedtest-info" (unknown keys ignored).
struct SpeedtestInfo {
  bool enabled = false;
  std::optional<std::string> name, quic, tcp, quic_alt, tcp_alt, tcp_alt_sni, cert_sha256, client_ip,
      client_country, client_city, server_location;
};
// Fails with the JSON reader's text (a repeated key, a wrong type, a missing
// "enabled", trailing characters).
Result<SpeedtestInfo> parse_speedtest_info(std::string_view body);

// ZORVA_SPEEDTEST_URL's value when set and not blank (trimmed), else
// `server`; every trailing "/" removed.
std::string speedtest_base_url(const char* env_value, std::string_view server);
// "city, country", or the one present, or nothing.
std::optional<std::string> speedtest_location(const std::optional<std::string>& city,
                                              const std::optional<std::string>& country);
// True only for the exact value "1".
bool env_flag_is_one(const char* value);

struct TcpEndpoint {
  std::string target;       // host:port
  std::string server_name;  // TLS server name
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};
// "quic" then "quicAlt"; with `force_alt` and both present, only "quicAlt".
std::vector<std::string> speedtest_quic_endpoints(const SpeedtestInfo& info, bool force_alt);
// ("tcp", "zorva-cloud") then ("tcpAlt", "tcpAltSni" or "zorva-cloud"); same rule.
std::vector<TcpEndpoint> speedtest_tcp_endpoints(const SpeedtestInfo& info, bool force_alt);

// 1..16 streams (0 gives 1), 1..20 seconds (0 gives 1).
std::uint64_t clamp_speedtest_streams(std::uint64_t streams);
std::uint64_t clamp_speedtest_secs(std::uint64_t secs);

// The request header: length, then {"op":"<op>","secs":<secs>}.
std::vector<std::uint8_t> speedtest_request_header(std::string_view op, std::uint64_t secs);
// The reason of a refusal from the bytes after the status byte: the string
// "error" of a JSON object, else "refused".
std::string speedtest_refusal_reason(std::string_view bytes);
// The answer of the echo service: the trimmed body when 1 to 63 bytes long.
std::optional<std::string> public_ip_answer(std::string_view body);

// Cumulative acknowledgements to byte growth: a value above the last adds the
// difference, others add nothing.
struct AckCounter {
  std::uint64_t last = 0;
  std::uint64_t on_ack(std::uint64_t v) {
    if (v <= last) return 0;
    const std::uint64_t grew = v - last;
    last = v;
    return grew;
  }
};

// The rate sampler's core: a ring of the latest `window` (instant, bytes)
// samples; a rate is published once the ring spans window × period × 0.75.
class RateWindow {
 public:
  RateWindow(std::size_t window, rt::Duration period);
  // Adds a sample; the rate over the ring when it is due (bytes grew and the
  // span is long enough), which also raises the peak.
  std::optional<double> on_sample(rt::TimePoint now, std::uint64_t bytes);
  double peak() const { return peak_; }

 private:
  std::size_t window_;
  double min_span_;
  std::vector<std::pair<rt::TimePoint, std::uint64_t>> ring_;
  double peak_ = 0;
};

}  // namespace zorva::agent
