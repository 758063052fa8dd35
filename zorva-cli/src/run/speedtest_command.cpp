/*
 * Runs the network speed test and the local hardware benchmark, and turns their figures into text.
 * Progress goes to stderr and the final report to stdout, so the report can be piped on its own.
 * The speed test runs next to a display task that polls a shared snapshot and has to be stopped
 * before the report is printed. The benchmark runs its stages one after another, feeds the cipher
 * speeds to the transport layer, and stores the report in the user settings, from which
 * hw_ceilings_from_settings later reads it back.
 */
#include <zorva/cli/speedtest_command.hpp>

#include <zorva/agent/loopback_bench.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "agent_addresses.hpp"

namespace zorva::cli {
namespace {

namespace asio = boost::asio;

// Clamps instead of casting blindly, since converting a double outside the target range is
// undefined behaviour. 1.9 becomes 1, -5 becomes 0 and 1e30 becomes the largest 64-bit value.
std::uint64_t rate_to_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // The literal is 2^64, one above the largest result. The maximum itself has no exact double and
  // would round up to this same value, so the test has to be >=.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Flushes each time because many of the texts passed in are partial lines that must show before a
// long stage starts.
void err_out(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// Redraws the progress line every 200 ms. Both pointers are taken by value so the coroutine frame
// keeps the shared state alive. The first snapshot with a stage outside connecting to upload ends
// the task for good, so the stage must already be in range when it is spawned.
rt::Awaitable<void> speedtest_display(std::shared_ptr<agent::SpeedtestShared> shared,
                                      std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto p = shared->snapshot();
    auto line = speedtest_progress_line(p.stage, p.live_bps);
    if (!line) co_return;
    err_out(*line);
    co_await rt::sleep_for(std::chrono::milliseconds(200));
  }
}

// A system clock set before 1970 gives a negative count, reported as 0 rather than wrapping to a
// huge unsigned number.
std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The smallest of the rates that are numbers.
double smallest(std::initializer_list<double> rates) {
  // NaN stands for "nothing found yet", so a list without a single number returns NaN. {NaN, 3e9,
  // 2e9} gives 2e9: the first number replaces the NaN, and after that only smaller ones do.
  double out = std::numeric_limits<double>::quiet_NaN();
  for (double r : rates)
    if (!std::isnan(r) && (std::isnan(out) || r < out)) out = r;
  return out;
}

// Replaces `hw_bench` in the account's settings. The account's file is
// rewritten only when it could be read (or does not exist yet): a locked or
// unreadable file is never replaced by defaults.
Status store_baseline(const std::string& report_json) {
  auto current = core::read_user_settings();
  if (!current) {
    if (current.error().kind == core::ProtectedError::Kind::Locked) return core::fail_local("the profile is locked");
    return core::fail_local(current.error().text());
  }
  // Three cases meet in current: an error has returned above, an empty optional means there are no
  // settings to build on and load_settings supplies them, and otherwise the settings just read are
  // kept apart from hw_bench.
  core::AppSettings s = current->has_value() ? **current : core::load_settings();
  auto v = json::parse(report_json);
  // Leaving here, before save_settings, keeps the stored settings untouched when the report does
  // not parse.
  if (!v) return unexpected(v.error());
  s.hw_bench = std::move(*v);
  return core::save_settings(s);
}

}  // namespace

// Case is ignored and "tcp" is accepted as another word for https. The error message lists only
// quic and https, and quotes the input in lower case.
Result<agent::SpeedtestTransport> parse_speedtest_transport(std::string_view text) {
  std::string t(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "quic") return agent::SpeedtestTransport::Quic;
  if (t == "https" || t == "tcp") return agent::SpeedtestTransport::Https;
  return core::fail_usage(fmt::format("--transport must be quic or https (got '{}')", t));
}

// The value is in bytes per second, not bits, despite the name bps. The same holds for the other
// rates formatted here.
std::string speedtest_rate_text(double bps) { return fmt::format("{}/s", ::zorva::cloud::human_bytes(rate_to_u64(bps))); }

std::string speedtest_report_text(const agent::SpeedtestResult& r) {
  std::string out = fmt::format("Server:    {}\n", r.server_name);
  out += fmt::format("Transport: {} \u00d7 {} streams, {} s each way{}\n",
                     r.transport == agent::SpeedtestTransport::Quic ? "QUIC" : "HTTPS", r.streams, r.secs,
                     r.multiconnect ? "  (multiconnect)" : "");
  // The ping line is left out when there was no measurement, rather than showing zero.
  if (r.ping_ms) out += fmt::format("Ping:      {:.1f} ms\n", *r.ping_ms);
  out += fmt::format("Download:  {}\n", speedtest_rate_text(r.down_bps));
  out += fmt::format("Upload:    {}\n", speedtest_rate_text(r.up_bps));
  for (const auto& l : r.links)
    out += fmt::format("  link {:<20} \u2193 {}   \u2191 {}\n", l.label, speedtest_rate_text(l.down_bps),
                       speedtest_rate_text(l.up_bps));
  return out;
}

// Starts with a carriage return and has no newline, so each call overwrites the last one. The
// padded fields and trailing blanks cover leftovers of a longer earlier line.
std::optional<std::string> speedtest_progress_line(std::uint8_t stage, double live_bps) {
  static constexpr std::string_view labels[] = {"", "connecting", "ping", "download", "upload"};
  // labels is indexed by the stage number, so its order must follow the kStage constants; this
  // check also keeps the index inside the table.
  if (stage < agent::kStageConnecting || stage > agent::kStageUp) return std::nullopt;
  return fmt::format("\r[{:<10}] {:>12}   ", labels[stage], speedtest_rate_text(live_bps));
}

rt::Awaitable<Status> run_speedtest_command(Speedtest cmd) {
  auto transport = parse_speedtest_transport(cmd.transport);
  if (!transport) co_return unexpected(transport.error());
  agent::SpeedtestOptions o;
  o.server = cmd.server;
  o.interfaces = to_agent(cmd.interface);
  o.streams = cmd.streams;
  o.secs = cmd.secs;
  o.transport = *transport;
  // Naming an interface switches multiconnect on, even without the flag.
  o.multiconnect = cmd.multiconnect || !cmd.interface.empty();
  agent::SpeedtestSettings st;
  // A variable that is set but empty counts as unset and keeps the default of SpeedtestSettings.
  if (const char* echo = std::getenv("ZORVA_IP_ECHO_URL"); echo && *echo) st.ip_echo_url = echo;
  auto shared = std::make_shared<agent::SpeedtestShared>();
  agent::begin_speedtest(*shared);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  rt::Task display = rt::spawn(ex, speedtest_display(shared, stop));
  auto outcome = co_await agent::speedtest_run(o, shared, st);
  agent::finish_speedtest(*shared, outcome);
  // The flag ends the loop, cancel cuts short a sleep in progress, and join waits until the task
  // is gone. Without the join a late progress line could land on top of the report.
  stop->store(true);
  display.cancel();
  co_await display.join();
  // Blanks 60 columns, more than the 28 a usual progress line takes, and returns the cursor to the
  // start. It runs before the error check so a failed test also leaves a clean line.
  err_out(fmt::format("\r{:60}\r", ""));
  if (!outcome) co_return unexpected(outcome.error());
  std::fputs(speedtest_report_text(*outcome).c_str(), stdout);
  std::fflush(stdout);
  co_return Status{};
}

// Uses decimal units: 1.5e9 prints as "1.50 GB/s" and 350e6 as "350 MB/s".
std::string bench_rate_text(double bps) {
  if (bps >= 1e9) return fmt::format("{:.2f} GB/s", bps / 1e9);
  return fmt::format("{:.0f} MB/s", bps / 1e6);
}

std::string bench_summary_text(const agent::BenchReport& r, bool aes) {
  const double chacha = r.crypto_chacha_bps.value_or(0);
  std::string out = "\n";
  // A pipeline is as fast as its slowest stage, so each ceiling is a minimum. Reading at 3 GB/s,
  // hashing at 5 and encrypting at 2 gives a send ceiling of 2.00 GB/s. Sending counts the disk
  // read rate and receiving the write rate.
  out += fmt::format("send ceiling     \u2248 {}  (source read + hash + encrypt)\n",
                     bench_rate_text(smallest({r.disk.read_bps, r.hash_bps, r.crypto_bps})));
  out += fmt::format("receive ceiling  \u2248 {}  (decrypt + verify + destination write)\n",
                     bench_rate_text(smallest({r.disk.write_bps, r.hash_bps, r.crypto_bps})));
  out += fmt::format("crypto ceiling   \u2248 {}  (AEAD per role, one core)\n", bench_rate_text(r.crypto_bps));
  // Without AES instructions ChaCha20 goes first whatever was measured. Otherwise it must win by
  // more than 15%: 2.4 against 2.0 GB/s is a ratio of 1.20 and puts it first, while 2.2 against
  // 2.0 is 1.10 and keeps AES-GCM. The 1.15 is repeated in the printed text, so change both
  // together.
  const bool chacha_first = !aes || (r.crypto_bps > 0 && chacha > r.crypto_bps * 1.15);
  out += fmt::format(
      "cipher auto      \u2192 {}  (ChaCha20 {} vs AES-256-GCM {}, ratio {:.2f}; ChaCha20 wins when > 1.15 or without "
      "AES acceleration)\n",
      chacha_first ? "ChaCha20-Poly1305 first" : "AES-GCM first", bench_rate_text(chacha),
      bench_rate_text(r.crypto_bps), chacha / std::max(r.crypto_bps, 1.0));
  if (r.loopback_bps)
    out += fmt::format("loopback QUIC    = {}  (OS loopback stack diagnostic \u2014 NOT the NIC path{})\n",
                       bench_rate_text(*r.loopback_bps),
                       *r.loopback_bps < 1'000'000 ? " \u2014 stalled under the flood; rerun to sample again" : "");
  // The drop is a share of the head rate, so a head of zero has to be ruled out before dividing.
  if (r.disk.write_head_bps > 0) {
    // A head of 2.0 GB/s and a tail of 1.2 GB/s give 0.4, reported as a 40% loss. A tail faster
    // than the head is clamped to 0 and prints nothing.
    const double drop = std::max(0.0, 1 - r.disk.write_tail_bps / r.disk.write_head_bps);
    if (drop > 0.3)
      out += fmt::format(
          "\u26a0 write rate sank {:.0f}% during the run ({} \u2192 {}): SLC-cache exhaustion or thermal throttling{}\n",
          drop * 100, bench_rate_text(r.disk.write_head_bps), bench_rate_text(r.disk.write_tail_bps),
          r.mib < 4096 ? " \u2014 rerun with --mb 8192 to confirm on a longer write" : "");
  }
  out += "A transfer runs at the slowest stage: compare these with `zorva speedtest`.\n";
  return out;
}

// A failure in any measuring stage returns at once, before anything is saved, so a partial run
// never replaces the stored baseline. Failing to save, by contrast, is only reported, and the
// command still succeeds.
rt::Awaitable<Status> run_benchmark_hardware(benchmark::Hardware cmd, bool json_out) {
  const std::filesystem::path dir = cmd.path ? std::filesystem::path(*cmd.path)
                                             : std::filesystem::path(core::default_download_dir());
  // The clamped size is used everywhere below, so the header, the stages and the report agree even
  // if the user asked for something out of range.
  const std::uint64_t mib = agent::clamp_bench_mib(cmd.mb);
  agent::BenchReport r;
  r.mib = mib;
  r.dir = dir.string();
  err_out(fmt::format("Hardware benchmark: {} MiB per stage, unbuffered I/O in {}\n", mib, r.dir));
  err_out("  disk sequential (write, then read back)\u2026 ");
  auto disk = co_await agent::disk_bench(dir, mib);
  if (!disk) co_return unexpected(disk.error());
  r.disk = *disk;
  err_out(fmt::format("{} write, {} read{}\n", bench_rate_text(r.disk.write_bps), bench_rate_text(r.disk.read_bps),
                      r.disk.buffered ? "  (direct I/O refused by this filesystem: buffered with fdatasync, the page "
                                        "cache is in these figures)"
                                      : ""));
  // Nothing runs here: the random-access figures came back from disk_bench together with the
  // sequential ones.
  err_out(fmt::format("  disk random 64K\u00d74\u2026 read {} ({:.0f} IOPS), write {} ({:.0f} IOPS)\n",
                      bench_rate_text(r.disk.rand_read_bps), r.disk.rand_read_iops,
                      bench_rate_text(r.disk.rand_write_bps), r.disk.rand_write_iops));
  err_out("  BLAKE3 manifest/verify pass\u2026 ");
  auto hash = co_await agent::hash_bench(mib);
  if (!hash) co_return unexpected(hash.error());
  r.hash_bps = *hash;
  err_out(bench_rate_text(r.hash_bps) + "\n");
  err_out("  wire crypto (AES-256-GCM AEAD)\u2026 ");
  auto aes = co_await agent::cipher_bench(agent::BenchCipher::Aes256Gcm, mib);
  if (!aes) co_return unexpected(aes.error());
  r.crypto_bps = *aes;
  err_out(bench_rate_text(r.crypto_bps) + "\n");
  err_out("  wire crypto (ChaCha20-Poly1305 AEAD)\u2026 ");
  auto chacha = co_await agent::cipher_bench(agent::BenchCipher::ChaCha20Poly1305, mib);
  if (!chacha) co_return unexpected(chacha.error());
  r.crypto_chacha_bps = *chacha;
  err_out(bench_rate_text(*r.crypto_chacha_bps) + "\n");
  if (cmd.loopback) {
    err_out("  loopback QUIC diagnostic\u2026 ");
    auto ex = co_await asio::this_coro::executor;
    // The cast is unchecked, so this coroutine must be running on an io_context executor.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    auto lb = co_await agent::loopback_bench(io, agent::LoopbackBenchOptions{});
    if (!lb) co_return unexpected(lb.error());
    r.loopback_bps = *lb;
    err_out(bench_rate_text(*lb) + "\n");
  }
  r.when_ms = unix_ms_now();
  const double c = *r.crypto_chacha_bps;
  // The two speeds are handed over only as a pair. If either is zero, negative, infinite or NaN,
  // both are passed as 0.
  if (std::isfinite(r.crypto_bps) && r.crypto_bps > 0 && std::isfinite(c) && c > 0)
    transport::set_cipher_speeds(r.crypto_bps, c);
  else
    transport::set_cipher_speeds(0, 0);
  const std::string doc = agent::bench_report_json(r, false);
  // Capturing doc by reference works because the coroutine waits here until the blocking call is
  // done.
  if (auto saved = co_await rt::run_blocking([&] { return store_baseline(doc); }); saved)
    err_out("baseline saved for the GUI's Hardware card (a GUI running right now may overwrite it)\n");
  else
    err_out("baseline not saved: " + saved.error().text + "\n");
  // --json: the report as one line, as every --json output is.
  if (json_out)
    std::fputs((doc + "\n").c_str(), stdout);
  else
    std::fputs(bench_summary_text(r, agent::aes_instructions()).c_str(), stdout);
  std::fflush(stdout);
  co_return Status{};
}

// A missing or null baseline and one that cannot be decoded all give nullopt, so a damaged entry
// looks the same as never having run the benchmark.
std::optional<agent::HwCeilings> hw_ceilings_from_settings(const core::AppSettings& settings) {
  if (!settings.hw_bench || settings.hw_bench->is_null()) return std::nullopt;
  auto r = agent::bench_report_from_json(*settings.hw_bench);
  if (!r) return std::nullopt;
  return agent::hw_ceilings_of(*r);
}

}  // namespace zorva::cli
