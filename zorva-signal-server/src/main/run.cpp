/*
 * Takes the process from its arguments to a running server. server_main() chooses the thread
 * count, starts the runtime and blocks on run(), which merges flags and environment into one
 * ServerConfig. Usage, the SQLite import and the policy check are runs of their own that end
 * before a listener is bound. Otherwise the version policy must pass, the listener is bound, the
 * startup lines are printed and serve_signal() takes over. Failures in run() end the process
 * through exit_process(), so code behind such a call is not reached.
 */
#include <zorva/server/server.hpp>

#include <signal.h>

#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/store_texts.hpp>
#include <zorva/server/texts.hpp>

#include "store/store.hpp"

namespace zorva::server {

namespace {

// Arguments as text: invalid UTF-8 is replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Take the longest valid prefix code point, else one replacement per byte.
    bool ok = false;
    // Trying short lengths first yields exactly one code point. The cut-off sequence E2 82 fits no
    // length at either byte and becomes two replacement characters.
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (valid_utf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        ok = true;
        break;
      }
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The version-policy gate: the accepted policy, or nothing; refuses with 2.
std::optional<VersionPolicy> policy_gate() {
  auto value = env_value("ZORVA_VERSION_POLICY");
  if (!value) return std::nullopt;
  auto first = parse_version_policy(*value);
  if (first) return *first;
  const std::string& first_error = first.error().text;
  // Does not return, because exit_process() ends the process; the dereferences after the checks
  // below depend on that. It prints the error of the first parse, not of the second.
  auto refuse = [&]() {
    eprint_line(texts::kPolicyRefusing + first_error);
    eprint_line(texts::kPolicyRefusingHint);
    exit_process(2);
  };
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(*value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) refuse();
  bool removed = false;
  for (auto it = j.begin(); it != j.end();) {
    if (!is_policy_member(it.key())) {
      // Erasing invalidates the iterator, so the loop goes on from the one that erase() returns.
      it = j.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // With nothing removed, a second parse would meet the same members again, so the first error
  // stands. Otherwise the reduced policy must pass on its own, and the start goes on with a
  // warning.
  if (!removed) refuse();
  auto reduced = parse_version_policy(j.dump());
  if (!reduced) refuse();
  eprint_line(std::string(texts::kPolicyWarning) + first_error + ")");
  return *reduced;
}

// The import run: its outcome line, and the process ends with 1 on a
// failure (0 once the caller returns). The run keeps every row it inserts:
// its store runs no maintenance pass, and a second line says what the
// server's next pass will do with imported rows past the age of the
// retention or archive settings.
boost::asio::awaitable<void> import_history(std::optional<std::string> pg_url, std::string path) {
  StoreSettings settings;
  settings.maintenance = false;
  auto store = pg_config_from_url(pg_url, co_await boost::asio::this_coro::executor, settings);
  const std::int64_t now = store.shared()->unix_now();
  const auto folder = archive_dir();
  // An archive folder selects the archive age, otherwise the retention age applies. Zero or fewer
  // days leave the cutoff empty, so no row is measured against an age.
  const std::int64_t days =
      folder ? archive_days(env_trimmed("ZORVA_LOG_ARCHIVE_DAYS")) : retain_days(env_trimmed("ZORVA_DB_RETAIN_DAYS"));
  std::optional<std::int64_t> cutoff;
  if (days > 0) cutoff = cutoff_for(now, days);
  std::uint64_t past = 0, skipped = 0;
  // The two counters are filled through pointers while the import runs, so they must stay alive
  // until it has been awaited, and they are read only after that.
  auto op = migrate_sqlite(store, path, cutoff, &past, &skipped);
  auto imported = co_await std::move(op);
  if (!imported) {
    eprint_line(texts::kMigrateFailed + imported.error().text);
    exit_process(1);
  }
  eprint_line(store_texts::kMigrated1 + std::to_string(*imported) + store_texts::kMigrated2 + path +
              store_texts::kMigrated3);
  if (skipped > 0) eprint_line(store_texts::kSkipped1 + std::to_string(skipped) + store_texts::kSkipped2);
  // The closing hint is needed only if imported rows are already older than the cutoff.
  if (past == 0) co_return;
  const std::string head = store_texts::kImportPast1 + std::to_string(past) + store_texts::kImportPast2 +
                           std::to_string(days) + store_texts::kImportPast3;
  if (folder)
    eprint_line(head + store_texts::kImportPastArchived + *folder);
  else
    eprint_line(head + store_texts::kImportPastDeleted);
}

std::string fmt_prob(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

boost::asio::awaitable<void> run(std::vector<std::string> raw_args, SignalHooks hooks) {
  init_logging();
  // Converted once up front, so that flag parsing and both later scans of the arguments see the
  // same valid text.
  std::vector<std::string> args;
  for (const auto& a : raw_args) args.push_back(lossy_utf8(a));

  Flags flags;
  ServerConfig config;
  read_flags(args, flags, config);
  if (flags.usage) {
    for (const auto& l : usage_lines()) eprint_line(l);
    co_return;
  }

  // Environment.
  config.trust_proxy = env_switch("ZORVA_TRUST_PROXY");
  // Malformed entries are printed and left out, and the rest stay in force. If none remain, the
  // list is empty, which serve_address_cap() treats like no list at all when trust-proxy is on.
  if (auto v = env_value("ZORVA_TRUSTED_PROXIES")) {
    std::vector<std::string> warnings;
    config.trusted_proxies = parse_trusted_proxies(*v, &warnings);
    for (const auto& w : warnings) eprint_line(w);
    if (!config.trusted_proxies.empty())
      eprint_line("zorva-signal: trusting forwarding headers only from " +
                  std::to_string(config.trusted_proxies.size()) + " proxy network(s)");
  }
  config.geoip_db = env_value("ZORVA_GEOIP_DB");
  config.pg_url = env_value("ZORVA_PG");
  config.admin_token = env_value("ZORVA_ADMIN_TOKEN");
  config.forget_token = env_value("ZORVA_FORGET_TOKEN");
  config.usage_token = env_value("ZORVA_USAGE_TOKEN");

  if (env_value("ZORVA_DB_PATH") && !config.pg_url) eprint_line(texts::kDbPathNote);

  // The one-time import of an old SQLite history is a run of its own: it
  // comes before the version-policy check and never goes on to serve.
  std::optional<std::string> migrate = env_value("ZORVA_MIGRATE_SQLITE");
  // The environment variable wins over the flag. Only the first such flag counts, and without a
  // path behind it no import is started.
  if (!migrate)
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == "-migrate-sqlite" || args[i] == "--migrate-sqlite") {
        if (i + 1 < args.size()) migrate = args[i + 1];
        break;
      }
  if (migrate) {
    if (!config.pg_url) {
      // The import writes to PostgreSQL, so without its URL the run ends here with status 1.
      eprint_line(texts::kMigrateNeedsPg);
      exit_process(1);
    }
    auto op = import_history(config.pg_url, *migrate);
    co_await std::move(op);
    co_return;
  }

  // Comes before the bind, so a refused policy ends the process with status 2 without a port
  // having been opened.
  config.version_policy = policy_gate();

  auto has_arg = [&](const char* a, const char* b) {
    for (const auto& x : args)
      if (x == a || x == b) return true;
    return false;
  };
  if (has_arg("-validate-policy", "--validate-policy")) {
    // A policy that fails has already ended the process in policy_gate(), so an empty value here
    // means that none was set. The policy itself goes to stdout and the remarks to stderr, which
    // lets a caller capture the JSON alone.
    if (!config.version_policy) {
      eprint_line(texts::kPolicyDormant);
    } else {
      print_line(version_policy_json(*config.version_policy, true));
      eprint_line(texts::kPolicyValid);
    }
    co_return;
  }

  // Filled in only with the relay enabled; serve_signal() opens the TCP relay only when it finds
  // both the switch and an address.
  if (config.enable_relay && !config.relay_tcp_addr) config.relay_tcp_addr = ":8443";

  auto listener = co_await bind_listener(flags.listen_addr);
  if (!listener) {
    eprint_line("zorva-signal: cannot bind " + flags.listen_addr + ": " + listener.error().text);
    // Unlike the TCP relay, the main listener is required, so a failed bind ends the process.
    exit_process(1);
  }
  auto local = listener->local_address();
  // The address the listener reports replaces the requested one, so a request for port 0 is shown
  // with the port really in use.
  std::string bound = local ? local->to_string() : flags.listen_addr;
  config.listen_addr = bound;

  std::string relay = config.enable_relay
                          ? "ENABLED (" + std::to_string(config.relay_bytes_per_sec) + " B/s)"
                          : std::string("DISABLED");
  eprint_line("zorva-signal listening on " + bound + " (WebSocket endpoint ws://" + bound +
              "/ws); relay " + relay);
  if (config.chaos_loss > 0 || config.chaos_dup > 0 || config.chaos_delay_ms != 0)
    eprint_line("  CHAOS: loss=" + fmt_prob(config.chaos_loss) + " dup=" + fmt_prob(config.chaos_dup) +
                " latency=" + std::to_string(config.chaos_delay_ms) + "ms (relay fault injection)");
  if (config.version_policy)
    eprint_line(texts::kPolicyActive + version_policy_json(*config.version_policy, false));
  else
    eprint_line(texts::kPolicyNone);
  auto archive = env_value("ZORVA_LOG_ARCHIVE_DIR");
  auto on = [](bool b) { return b ? "on" : "off"; };
  eprint_line(std::string("  activity log: geoip=") + on(config.geoip_db.has_value()) +
              " history=" + on(config.pg_url.has_value()) + " admin_api=" +
              on(config.admin_token.has_value()) + " trust_proxy=" +
              (config.trust_proxy ? "true" : "false") + " log_archive=" + (archive ? *archive : "off"));
  if (config.trust_proxy && config.trusted_proxies.empty()) eprint_line(texts::kTrustProxyNoList);

  Status served = co_await serve_signal(std::move(*listener), std::move(config), std::move(hooks));
  if (!served) {
    eprint_line("zorva-signal: server error: " + served.error().text);
    exit_process(1);
  }
}

int server_main(int argc, char** argv, SignalHooks hooks) {
  ::signal(SIGPIPE, SIG_IGN);
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of one.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* w = std::getenv("ZORVA_WORKER_THREADS")) {
    auto n = valid_utf8(w) ? parse_unsigned(w) : std::nullopt;
    // The range is checked before the cast: with a 32-bit unsigned, 4294967296 would otherwise
    // turn into 0 threads.
    if (!n || *n == 0 || *n > std::numeric_limits<unsigned>::max()) {
      std::fprintf(stderr,
                   "zorva-signal: thread 'main' failed at runtime start: ZORVA_WORKER_THREADS "
                   "must be a positive number, got \"%s\"\n",
                   w);
      return 101;
    }
    threads = static_cast<unsigned>(*n);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Kept in an optional so that a failed runtime start is caught apart from a failure in run(),
  // and so that the runtime can be torn down before the return.
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorva-signal: thread 'main' failed at runtime start: %s\n", e.what());
    return 101;
  }
  try {
    runtime->block_on(run(std::move(args), std::move(hooks)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorva-signal: thread 'main' failed in run: %s\n", e.what());
    // Ends the process at once, without running the runtime's destructor.
    exit_process(101);
  }
  // Unfinished tasks are dropped; worker threads stop.
  runtime.reset();
  return 0;
}

}  // namespace zorva::server
