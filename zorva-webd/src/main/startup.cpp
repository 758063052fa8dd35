// zorvad from process start to serving.
#include <zorva/webd/daemon.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/auth/browser.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/server/server.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/geo.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/webd/texts.hpp>

#include "account/account_jobs.hpp"
#include "http/http_server.hpp"
#include "main/embedded_signal.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"
#include "main/options.hpp"
#include "main/routes.hpp"
#include "events/session_registry.hpp"
#include "host/staging.hpp"
#include "join/sas_prompt.hpp"
#include "cloud/cloud_state.hpp"
#include "main/state.hpp"
#include "account/follow_up.hpp"
#include "storage/storage_state.hpp"
#include "system/system_api.hpp"
#include "tagapi/tag_state.hpp"
#include "tagapi/tag_task.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kProbeLimit{2000};
constexpr unsigned kBlockingThreads = 64;
// How long the start waits for the profile key before it serves anyway.
constexpr std::chrono::milliseconds kProfileKeyWait{5000};

[[noreturn]] void fatal(const std::string& line) {
  eprint(line);
  server::exit_process(1);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The running marker: a shared lock on a file that exists as long as a
// daemon runs. It never refuses a start; the address decides that.
void leave_running_marker() {
  fs::path dir;
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty()) {
    dir = *run;
  } else if (auto root = core::config_root()) {
    dir = *root;
  } else {
    return;
  }
  int fd = ::open((dir / "zorvad-running.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::flock(fd, LOCK_SH | LOCK_NB);  // held until the process ends
}

// The user's home folder, canonical, for the seeding of `picked_folders`.
std::optional<fs::path> canonical_home() {
  auto home = env("USERPROFILE");
  if (!home) home = env("HOME");
  if (!home) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(*home, ec);
  return ec ? std::nullopt : std::optional<fs::path>(c);
}

core::AppSettings settings_now() { return core::load_settings(); }

void clear_staging_folder() {
  auto dir = staging_root();
  if (!dir) return;  // no place to stage in either: an upload says so
  if (Status cleared = clear_staging_root(*dir); !cleared)
    eprint(std::string(texts::kStagingNotCleared) + dir->string() + ": " + cleared.error().text + "\n");
}

// The signed-in account's token for each dial of a trusted signalling server,
// fresh per dial; nothing when nobody is signed in or the refresh fails.
rt::Awaitable<std::optional<std::string>> provide_signal_token() {
  auto token = co_await auth::refresh_access_token();
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

rt::Awaitable<void> fetch_into(std::string url, std::shared_ptr<std::atomic<bool>> abort,
                               std::shared_ptr<rt::OneShot<ProfileKeyFetch>> done) {
  done->set(co_await fetch_profile_key(std::move(url), std::move(abort)));
}

// The signed-in account's profile key, waited for a while: the profile stays
// locked when it does not come (a seal task already running finishes on its
// own).
rt::Awaitable<void> unlock_profile_at_start(std::string url, std::chrono::milliseconds wait) {
  if (!core::active_account()) co_return;
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<rt::OneShot<ProfileKeyFetch>>();
  rt::spawn(co_await asio::this_coro::executor, fetch_into(std::move(url), abort, done)).detach();
  auto got = co_await done->wait_for(wait);
  if (!got.ok()) {
    abort->store(true);
    eprint(std::string(texts::kKeyFetchTimedOut));
  } else if (got.value->outcome == ProfileKeyFetch::Outcome::Failed) {
    eprint(std::string(texts::kKeyFetchFailed) + got.value->text + std::string(texts::kKeyFetchFailedEnd));
  }
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// False on Linux: a terminal window is the user's own, never the daemon's.
bool hide_console_window() { return false; }

// The embedded signalling server, when asked for: serves before anything
// dials it, and becomes the daemon's signalling address.
asio::awaitable<void> start_embedded_signal_if_asked(DaemonOptions& opts) {
  if (!opts.embed_signal) co_return;
  auto listener = co_await server::bind_listener(opts.signal_addr);
  if (!listener)
    fatal(std::string(texts::kCannotBindEmbedded) + opts.signal_addr + ": " + listener.error().text + "\n");
  opts.signal = embedded_signal_url(opts.signal_addr);
  auto ex = co_await asio::this_coro::executor;
  start_embedded_signal(ex, std::move(*listener), embedded_relay_addr(opts.signal_addr));
  eprint(std::string(texts::kEmbeddedOn) + opts.signal + std::string(texts::kEmbeddedOnEnd));
}

// The values the engine reads, from the environment and the settings (read
// anew for each, as other programs may change them meanwhile).
asio::awaitable<void> apply_engine_settings() {
  const auto usage = sharing_switch(env("ZORVA_SHARE_USAGE"));
  set_usage_sharing(usage ? *usage : (co_await rt::run_blocking(settings_now)).share_usage.value_or(true));
  const auto diag = sharing_switch(env("ZORVA_SHARE_DIAGNOSTICS"));
  set_diagnostics_sharing(diag ? *diag
                               : (co_await rt::run_blocking(settings_now)).share_diagnostics.value_or(true));
  const auto s = co_await rt::run_blocking(settings_now);
  agent::set_diagnostics_enabled(s.diagnostics_enabled.value_or(true));
  // The saved benchmark is this machine's hardware profile until a new run.
  if (s.hw_bench)
    if (auto report = agent::bench_report_from_json(*s.hw_bench)) install_bench_report(*report);
  if (s.security_profile) agent::set_security_profile(*s.security_profile);
  agent::set_enforce_verification(s.enforce_verification.value_or(false));
}

// The shared handles every handler sees.
asio::awaitable<DaemonState> new_daemon_state(const DaemonOptions& opts, std::vector<std::string> allowed) {
  DaemonState st;
  st.access_token = std::make_shared<const std::string>(choose_access_token(env("ZORVA_WEBD_TOKEN")));
  st.csrf_token = random_hex_token();
  st.signal_url = opts.signal;
  st.download_dir = co_await rt::run_blocking([] { return core::default_download_dir(); });
  st.allowed_hosts = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  st.picked_paths = std::make_shared<PathSet>();
  st.picked_folders = std::make_shared<PathSet>();
  st.dialog_open = std::make_shared<std::atomic<bool>>(false);
  st.hub = std::make_shared<SessionRegistry>();
  st.pending_sas = std::make_shared<PendingSas>();
  st.tag_transfer_slot = std::make_shared<TagSlot>();
  st.tag = std::make_shared<TagStatus>();
  if (auto echo = env("ZORVA_IP_ECHO_URL"); echo && !echo->empty()) st.ip_echo_url = *echo;
  st.firewall = std::make_shared<FirewallState>();
  st.speedtest_job = std::make_shared<SpeedTestJob>();
  st.speedtest_job->default_server = signal::signal_http_base(st.signal_url);
  st.speedtest_job->settings.ip_echo_url = st.ip_echo_url;
  st.bench_job = std::make_shared<BenchJob>();
  st.storage = make_storage_state();
  st.cloud = std::make_shared<CloudState>();
  // A smaller data size for the benchmark's phases (tests); the measurements
  // clamp it to their own range.
  if (auto mib = env("ZORVA_WEBD_BENCH_MIB"))
    if (auto n = parse_u64(*mib)) st.bench_job->mib = *n;
  co_return st;
}

// SAS confirmations of every session go through the browser page.
void install_browser_sas(const DaemonState& st) {
  SasPromptServices sas;
  sas.registry = st.hub;
  sas.pending = st.pending_sas;
  sas.tag_slot = st.tag_transfer_slot;
  sas.get_pin = [](std::string_view tag) { return tag::get_pin(tag); };
  sas.pin_verified = [](std::string_view tag, std::string_view key) { (void)tag::pin_tag_key(tag, key, true); };
  sas.enforce = [] { return agent::verification_enforced(); };
  sas.new_id = new_transfer_id;
  agent::set_sas_confirm_handler(browser_sas_handler(std::move(sas)));
}

// The download folder and the saved destination folders may be chosen
// without a picker.
asio::awaitable<void> admit_default_folders(const DaemonState& st) {
  const auto s = co_await rt::run_blocking(settings_now);
  std::vector<std::string> candidates{st.download_dir};
  for (const auto* v : {&s.out_dir, &s.cloud_dest_dir, &s.s3_dest_dir})
    if (*v) candidates.push_back(**v);
  const auto home = co_await rt::run_blocking(canonical_home);
  for (const auto& p : co_await rt::run_blocking([&] { return admitted_default_folders(candidates, home); }))
    st.picked_folders->insert(p);
}

// The address is taken: another zorvad there is pointed at (the start ends
// with 0), anything else ends the start with the bind failure.
asio::awaitable<int> meet_running_daemon(const DaemonOptions& opts, const BindFailure& why) {
  if (!why.in_use) fatal(std::string(texts::kCannotBind) + opts.addr + ": " + why.text + "\n");
  const auto known = co_await rt::run_blocking(known_access_token);
  const auto status = co_await probe_status(opts.addr, known, kProbeLimit);
  if (!answers_as_zorvad(status))
    fatal(std::string(texts::kCannotBind) + opts.addr + ": " + why.text + std::string(texts::kNotZorvad) + "\n");
  const std::string base = base_url(opts.addr);
  if (should_open_browser(opts)) {
    eprint(std::string(texts::kAlreadyRunning) + base + std::string(texts::kOpeningBrowser) + "\n");
    auth::open_in_browser(known ? entry_url(opts.addr, *known) : base);
  } else {
    eprint(std::string(texts::kAlreadyRunning) + base + "\n");
  }
  co_return 0;
}

// The banner, the published access token and the entry address; the browser
// opens on the entry address when the options say so.
asio::awaitable<void> announce_entry(const DaemonOptions& opts, const DaemonState& st) {
  eprint(std::string(texts::kBanner) + base_url(opts.addr) + std::string(texts::kBannerNote));
  co_await rt::run_blocking(clear_staging_folder);
  auto published = co_await rt::run_blocking([&] { return publish_access_token(*st.access_token); });
  if (published)
    eprint(std::string(texts::kTokenIn) + published->string() + "\n");
  else
    eprint(std::string(texts::kTokenNotPublished) + published.error().text + std::string(texts::kTokenNotPublishedEnd));
  const std::string entry = entry_url(opts.addr, *st.access_token);
  eprint(std::string(texts::kEntryPoint) + entry + "\n");
  if (should_open_browser(opts)) {
    auth::open_in_browser(entry);
    if (!opts.keep_console && hide_console_window()) eprint(std::string(texts::kConsoleHidden));
  }
}

asio::awaitable<int> daemon_main(std::vector<std::string> args) {
  DaemonOptions opts = parse_command_line(args, std::string(core::kDefaultSignalUrl));
  // The usage text needs no account: the credential store stays closed.
  if (opts.usage) {
    eprint(std::string(texts::kUsage));
    co_return 0;
  }
  leave_running_marker();
  // The signed-in account, whose settings and profile the daemon serves.
  co_await rt::run_blocking([] { (void)core::restore_signed_in_account(); });
  signal::set_signal_token_provider(provide_signal_token);
  auto ex = co_await asio::this_coro::executor;
  co_await start_embedded_signal_if_asked(opts);
  // The profile key first: a signed-in account's settings are sealed, and
  // read before the key arrives they would be the defaults.
  co_await unlock_profile_at_start(opts.signal, kProfileKeyWait);
  co_await apply_engine_settings();
  if (auto token = co_await auth::refresh_access_token()) signal::set_signal_bearer_token(std::move(*token));

  auto allowed = parse_allowed_hosts(env("ZORVA_WEBD_ALLOWED_HOSTS"));
  if (!is_loopback_host(split_host_port(opts.addr)) && allowed.empty()) fatal(non_loopback_refusal(opts.addr));
  DaemonState st = co_await new_daemon_state(opts, std::move(allowed));
  rt::spawn(ex, check_firewall_at_start(st.firewall)).detach();
  // A stop ends the cloud and storage jobs with what their cancel cleans up.
  end_jobs_on_stop(ex, st);
  install_browser_sas(st);
  co_await admit_default_folders(st);

  // Before the routes serve: it follows the signed-in account from now on.
  rt::spawn(ex, tag_background_task(st, TagTaskSettings{})).detach();
  auto router = build_daemon_router(st);

  auto bound = co_await bind_http(opts.addr);
  if (!bound) co_return co_await meet_running_daemon(opts, bound.error());
  co_await announce_entry(opts, st);

  GuardState guard{*st.access_token, *st.allowed_hosts};
  Front front = [guard](server::Request& req, Next inner) { return guarded(guard, req, std::move(inner)); };
  auto served = co_await serve_http(std::move(*bound), router, front);
  fatal(std::string(texts::kServerError) + (served ? std::string("serving ended") : served.error().text) + "\n");
}

}  // namespace

[[noreturn]] void zorvad_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  rt::Runtime runtime(0, kBlockingThreads);
  const int status = runtime.block_on(daemon_main(std::move(args)));
  // The embedded server's tasks may still run: end without tearing them down.
  server::exit_process(status);
}

}  // namespace zorva::webd
