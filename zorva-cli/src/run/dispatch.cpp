#include <zorva/cli/dispatch.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/cli/account_commands.hpp>
#include <zorva/cli/batch_queue.hpp>
#include <zorva/cli/command_line.hpp>
#include <zorva/cli/config_command.hpp>
#include <zorva/cli/diagnostics_command.hpp>
#include <zorva/cli/interfaces_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/network_checks.hpp>
#include <zorva/cli/profile_unlock.hpp>
#include <zorva/cli/room_code.hpp>
#include <zorva/cli/cloud_commands.hpp>
#include <zorva/cli/s3_commands.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/speedtest_command.hpp>
#include <zorva/cli/tag_commands.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/cli/transfer_commands.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/rt/end_tasks.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/transport/quic_conn.hpp>

namespace zorva::cli {

Result<unsigned> cli_worker_threads(const char* env_value, unsigned hardware) {
  constexpr unsigned kDefaultCap = 3;
  if (!env_value) return std::clamp(hardware, 1u, kDefaultCap);
  std::string_view v(env_value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  unsigned long long n = 0;
  bool ok = !v.empty() && v.size() <= 6;
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || n == 0 || n > 4096)
    return core::fail_usage(fmt::format("ZORVA_WORKER_THREADS must be a positive number, got \"{}\"", env_value));
  return static_cast<unsigned>(n);
}

unsigned cli_job_threads(double free_cores, unsigned hardware) {
  if (hardware == 0) return 0;
  return free_cores * 3 >= hardware ? kCliJobThreads : 0;
}

namespace {

std::mutex g_switches_lock;
RunSwitches g_switches;
// The runtime of this run (set by cli_main before any command runs).
rt::Runtime* g_runtime = nullptr;
// How long the end of a run waits for its TURN allocations to be given back
// (a Refresh each, sent at once and answered within milliseconds when there
// are any; a little longer than a release waits for its server's answer).
constexpr std::chrono::milliseconds kTurnReleaseWait{2000};
// Threads of the command's blocking_pool() (see cli_main).
constexpr unsigned kPostedPoolThreads = 2;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Status not_available(const Command& c) {
  return core::fail_usage(std::string(command_name(c)) + " " + texts::kNotAvailable);
}

// Records the key a tag peer presented; a pins file that cannot be written
// leaves the answer as it is.
rt::Awaitable<void> pin_presented_key(const std::string& peer, const std::string& key, bool verified) {
  co_await rt::run_blocking([&] { (void)::zorva::tag::pin_tag_key(peer, key, verified); });
}

// A wake-up pipe for a blocking read of standard input, closed by whichever
// of the read and its caller lets go of it last.
using WakePipe = std::shared_ptr<int[]>;

// Wakes the read unless told that the question was answered, and ends the
// prompt's line: a question given up (its coroutine cancelled) goes so.
class PromptWake {
 public:
  explicit PromptWake(WakePipe pipe) : pipe_(std::move(pipe)) {}
  PromptWake(const PromptWake&) = delete;
  PromptWake& operator=(const PromptWake&) = delete;
  ~PromptWake() {
    if (answered_) return;
    const char c = 0;
    (void)!::write(pipe_[1], &c, 1);
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  void answered() { answered_ = true; }

 private:
  WakePipe pipe_;
  bool answered_ = false;
};

// The answer to a question on the terminal, read on the job pool. A caller
// that gives the question up (its peer refused, or went) wakes the read,
// which then ends without a line.
rt::Awaitable<std::optional<std::string>> read_answer_line() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return co_await rt::run_blocking(read_stdin_line);
  WakePipe pipe(new int[2]{fds[0], fds[1]}, [](int* p) {
    ::close(p[0]);
    ::close(p[1]);
    delete[] p;
  });
  PromptWake wake(pipe);
  using Slot = rt::OneShot<std::optional<std::string>>;
  auto slot = std::make_shared<Slot>();
  rt::Task reading = rt::spawn(co_await boost::asio::this_coro::executor,
                               [](WakePipe p, std::shared_ptr<Slot> out) -> rt::Awaitable<void> {
                                 // Named first: a temporary with a destructor in the
                                 // statement of a co_await is not safe with this compiler.
                                 auto read = [p] { return read_stdin_line_unless(p[0]); };
                                 auto line = co_await rt::run_blocking(std::move(read));
                                 out->set(std::move(line));
                               }(pipe, slot));
  auto line = co_await slot->wait();
  wake.answered();
  co_return line.value_or(std::nullopt);
}

// The engine's question to the user. Reads the posture of the run and, in a
// tag room with a tag context, the pin of the peer's tag; the pins file and
// standard input are reached on the blocking pool.
rt::Awaitable<bool> confirm_sas(agent::SasConfirmRequest req) {
  RunSwitches sw = current_run_switches();
  SasPosture posture{sw.security_profile, sw.require_verify, sw.assume_yes};
  SasQuestion q{req.sas, req.code, req.role, req.relayed, req.peer_require_verify};
  std::optional<std::string> peer_tag;
  if (req.code.starts_with("t#"))
    if (auto context = tag_context(req.code)) peer_tag = std::move(context->peer_tag);
  bool first_contact = false;
  if (peer_tag) {
    auto pin = co_await rt::run_blocking([&] { return ::zorva::tag::get_pin(*peer_tag); });
    std::optional<PinnedKey> pinned;
    if (pin) pinned = PinnedKey{pin->pubkey, pin->verified};
    const auto outcome = tag_identity_outcome(req.peer_identity, pinned,
                                              verification_required(posture, q.peer_requires_verification));
    switch (outcome) {
      case TagIdentityOutcome::ChangedKey:
      case TagIdentityOutcome::VanishedKey: {
        const bool changed = outcome == TagIdentityOutcome::ChangedKey;
        core::console_write(stderr, identity_alarm_text(*peer_tag, changed) + "\n");
        set_identity_alarm(req.code, identity_alarm_reason(*peer_tag, changed));
        co_return false;
      }
      case TagIdentityOutcome::ConfirmedByPin:
        co_await pin_presented_key(*peer_tag, *req.peer_identity, true);
        print_beside_question("[sas] verified @" + *peer_tag +
                              " by its pinned identity key \xe2\x80\x94 no code to compare.\n");
        co_return true;
      case TagIdentityOutcome::FirstContact: first_contact = true; break;
      case TagIdentityOutcome::Prompt: break;
    }
  }
  // Only a tag peer's presented key is ever pinned.
  const bool pin_key = peer_tag && req.peer_identity;
  SasDecision d = decide_sas(posture, q);
  if (d.kind == SasDecision::Kind::AutoConfirm) {
    if (pin_key) co_await pin_presented_key(*peer_tag, *req.peer_identity, false);
    print_beside_question(d.preface);
    co_return true;
  }
  // One question on the terminal at a time: transfers that run at once (a
  // listener's) ask one after the other, each answer read for its prompt.
  static rt::Semaphore prompt_turn(1);
  const rt::Semaphore::Permit turn = co_await prompt_turn.acquire();
  bool ok = false;
  {
    std::fputs(d.preface.c_str(), stderr);
    std::fputs(sas_prompt_text(q, peer_tag, first_contact).c_str(), stderr);
    std::fflush(stderr);
    // What other transfers print waits below the answer: the next code on
    // the screen is then the one the next question asks about.
    const QuestionOnScreen asking;
    std::optional<std::string> answer;
    answer = co_await read_answer_line();
    ok = sas_answer_accepts(answer.value_or(""));
    std::fputs(ok ? kSasConfirmed : kSasRefused, stderr);
    std::fflush(stderr);
  }
  if (ok && pin_key) co_await pin_presented_key(*peer_tag, *req.peer_identity, true);
  co_return ok;
}

agent::SecurityLevel level_of(SecurityProfile p) {
  switch (p) {
    case SecurityProfile::Simple: return agent::SecurityLevel::Simple;
    case SecurityProfile::Paranoid: return agent::SecurityLevel::Paranoid;
    case SecurityProfile::Standard: break;
  }
  return agent::SecurityLevel::Standard;
}

}  // namespace

void apply_run_wide_block(const Cli& cli) {
  RunSwitches s = run_wide_switches(cli, core::load_settings());
  {
    std::lock_guard lock(g_switches_lock);
    g_switches = s;
  }
  agent::set_security_level(level_of(s.security_profile));
  agent::set_enforce_verification(s.require_verify);
  agent::set_sas_confirm_handler(&confirm_sas);
  agent::set_diagnostics_enabled(s.diagnostics_recording);
  agent::set_usage_sharing(s.usage_stats);
  agent::set_diagnostics_sharing(s.connection_diagnostics);
}

namespace {

Status run_send(const Send& cmd) { return run_send_command(*g_runtime, cmd); }

Status run_recv(const Recv& cmd) { return run_recv_command(*g_runtime, cmd); }

}  // namespace

RunSwitches run_wide_switches(const Cli& cli, const core::AppSettings& settings) {
  RunSwitches s;
  if (cli.security_profile) {
    s.security_profile = *cli.security_profile;
  } else if (settings.security_profile) {
    if (auto p = parse_security_profile(*settings.security_profile)) s.security_profile = *p;
  }
  s.require_verify = cli.require_verify || settings.enforce_verification.value_or(false);
  s.assume_yes = cli.assume_yes;
  s.usage_stats = !(cli.no_usage_stats || settings.share_usage == false);
  s.connection_diagnostics = !(cli.no_connection_diagnostics || settings.share_diagnostics == false);
  s.diagnostics_recording = settings.diagnostics_enabled.value_or(true);
  return s;
}

std::string command_signal_url(bool given, const std::string& signal, const core::AppSettings& settings) {
  if (given) return signal;
  return core::named_account_signal_url(settings).value_or(signal);
}

std::string tag_signal_url(const Tag& command, const core::AppSettings& settings) {
  return command_signal_url(command.signal_given, command.signal, settings);
}

RunSwitches current_run_switches() {
  std::lock_guard lock(g_switches_lock);
  return g_switches;
}

Status run_cli(const Cli& cli) {
  set_json_mode(cli.json);
  unlock_profile_before_command(*g_runtime, kProfileUnlockDeadline);
  // After the unlock above: a sealed profile's settings read now, and while
  // it stays locked the seal marker names the account's server.
  const auto with_account_server = [](ConnArgs c) {
    c.signal = command_signal_url(c.signal_given, c.signal, core::load_settings());
    return c;
  };
  return std::visit(
      Overload{
          [&](const Send& c) -> Status {
            apply_run_wide_block(cli);
            Send s = c;
            s.path_args.conn_args = with_account_server(std::move(s.path_args.conn_args));
            return run_send(s);
          },
          [&](const Batch& c) -> Status {
            apply_run_wide_block(cli);
            Batch b = c;
            b.conn_args = with_account_server(std::move(b.conn_args));
            return run_batch_command(*g_runtime, b);
          },
          [&](const Recv& c) -> Status {
            apply_run_wide_block(cli);
            Recv r = c;
            r.path_args.conn_args = with_account_server(std::move(r.path_args.conn_args));
            return run_recv(r);
          },
          [&](const Code& c) -> Status {
            run_code_command(c);
            return {};
          },
          [&](const Interfaces&) -> Status {
            list_interfaces();
            return {};
          },
          [&](const EgressCheck& c) -> Status {
            if (c.host.empty()) return core::fail_usage("no IP-echo host is configured: pass --host");
            return egress_check(c.interface, c.host);
          },
          [&](const SpeedCheck& c) -> Status {
            if (c.host.empty()) return core::fail_usage("no download host is configured: pass --host");
            return speed_check(c.interface, c.host, c.path, c.mb);
          },
          [&](const Tag& c) -> Status {
            apply_run_wide_block(cli);
            return g_runtime->block_on(run_tag_command(c.command, tag_signal_url(c, core::load_settings())));
          },
          [&](const Login& c) -> Status { return run_login(*g_runtime, c); },
          [&](const Logout&) -> Status { return run_logout(); },
          [&](const Whoami&) -> Status { return run_whoami(*g_runtime); },
          [&](const ProfileReset& c) -> Status { return run_profile_reset(*g_runtime, c); },
          [&](const Config& c) -> Status { return run_config(c.command); },
          [&](const Diagnostics& c) -> Status { return run_diagnostics_command(c.command); },
          [&](const S3& c) -> Status { return run_s3_command(*g_runtime, c.command); },
          [&](const Cloud& c) -> Status {
            Cloud cloud = c;
            cloud.signal = command_signal_url(c.signal_given, c.signal, core::load_settings());
            return g_runtime->block_on(run_cloud_command(std::move(cloud)));
          },
          [&](const Speedtest& c) -> Status { return g_runtime->block_on(run_speedtest_command(c)); },
          [&](const Benchmark& c) -> Status {
            return g_runtime->block_on(run_benchmark_hardware(std::get<benchmark::Hardware>(c.command), cli.json));
          },
          [&](const auto&) -> Status { return not_available(cli.command); },
      },
      cli.command);
}

int report_failure(const Error& error) {
  const std::string& text = error.text;
  // Line by line (a few texts are framed over several lines): anything
  // else a terminal would act on is shown escaped.
  std::string shown;
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    shown += escape_for_terminal(std::string_view(text).substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    shown += '\n';
    at = nl + 1;
  }
  std::fprintf(stderr, "zorva: error: %s\n", shown.c_str());
  agent::ErrorCode kind = agent::error_class(error);
  if (agent::is_reconnect_fingerprint_change(error)) std::fprintf(stderr, "%s\n", texts::kRestartedPeerHint);
  std::fflush(stderr);
  emit_json_event(error_event(agent::error_code_name(kind), text, agent::is_retryable(error)));
  std::fflush(stdout);
  return kind == agent::ErrorCode::VersionMismatch ? 3 : 1;
}

bool ends_without_teardown(const Command& c) { return std::holds_alternative<Recv>(c); }

bool needs_signed_in_account(const Command& c) {
  return !(std::holds_alternative<Code>(c) || std::holds_alternative<Interfaces>(c) ||
           std::holds_alternative<EgressCheck>(c) || std::holds_alternative<SpeedCheck>(c));
}

namespace {

// How long a run that ends without the teardown waits for its ledger rows to
// reach their file; past it the run takes the teardown, which waits too.
constexpr std::chrono::milliseconds kLedgerFlushWait{2000};
// How long such a run waits for its QUIC connections' closing packets to
// reach their sockets (one pass of each engine); past it the run takes the
// teardown.
constexpr std::chrono::milliseconds kQuicEndWait{250};

// Ends a successful run once what it wrote is out. The runtime's teardown
// would still stop its threads one stage after another, each waiting for a
// processor on a loaded machine, and free the run's memory; it runs none of
// the handlers still queued, and the kernel closes the sockets and files as
// it would. What it would still do that matters is the job pools' queued
// jobs: of those only the ledger's flush writes anything, and it is awaited
// here. A QUIC connection ends on its engine and may still hold back an
// acknowledgement (the sender waits for the one of its control stream's
// end): each one still open is closed, and the run waits until every close
// is in its socket, after which no connection owes its peer anything more.
// Returns (to the normal end) when a close, the flush or the output is not
// out in time.
void end_without_teardown() {
  transport::close_open_quic_connections();
  if (!transport::quic_ends_sent(kQuicEndWait)) return;
  if (!agent::wait_ledger_flushes(kLedgerFlushWait)) return;
  if (std::fflush(stdout) != 0 || std::fflush(stderr) != 0) return;
  std::_Exit(0);
}

// How long a run that ends waits for the tasks it still runs (subflows
// being dialled or grown, their links' watchers) to end once cancelled.
constexpr std::chrono::milliseconds kTasksEndWait{3000};

// How long a run told to end (Ctrl-C, SIGTERM) gives its links to tell
// their peers before it ends.
constexpr std::chrono::milliseconds kStopTellWait{1000};

// Every TURN allocation of the run back to its server, before the runtime
// (and with it the tasks that give them back) ends. A QUIC connection still
// open may send its close through one of them: those close first, and their
// closes go out.
rt::Awaitable<void> give_back_turn_allocations() {
  if (co_await nat::turn_allocations_released(std::chrono::milliseconds(0))) co_return;
  transport::close_open_quic_connections();
  const auto until = rt::SteadyClock::now() + kQuicEndWait;
  while (!transport::quic_ends_sent(std::chrono::milliseconds(0)) && rt::SteadyClock::now() < until)
    co_await rt::sleep_for(std::chrono::milliseconds(5));
  nat::release_turn_allocations();
  (void)co_await nat::turn_allocations_released(kTurnReleaseWait);
}

// A run that holds peer links, told to end by SIGINT or SIGTERM: every link
// it holds closes saying that this side stopped, so that the peer hears it at once
// (over either transport) instead of waiting for a link that went silent;
// once each has told its peer (or the bound passed) the process ends by
// the same signal. A second signal meanwhile ends it at once.
rt::Awaitable<void> stop_on_signal(bool receiver) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGINT, SIGTERM);
  auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  boost::system::error_code ignored;
  signals.clear(ignored);  // back to the default action
  agent::close_links_for_stop(receiver);
  // Looked at from here: the job pool may be busy for minutes (hashing a
  // large offer).
  const auto until = rt::SteadyClock::now() + kStopTellWait;
  while (!agent::link_ends_sent(std::chrono::milliseconds(0)) && rt::SteadyClock::now() < until)
    co_await rt::sleep_for(std::chrono::milliseconds(20));
  co_await agent::give_back_on_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The role in which a command holds its peer links, when it holds any:
// that of its transfers (a batch's jobs are sends; a tag listener and an
// accepted offer receive). Told to end, it closes them in that role's words.
std::optional<bool> stop_role_receiver(const Command& c) {
  if (std::holds_alternative<Send>(c) || std::holds_alternative<Batch>(c)) return false;
  if (std::holds_alternative<Recv>(c)) return true;
  if (const auto* tag = std::get_if<Tag>(&c)) {
    if (std::holds_alternative<tag::Send>(tag->command)) return false;
    if (std::holds_alternative<tag::Listen>(tag->command)) return true;
    if (const auto* offers = std::get_if<tag::Offers>(&tag->command))
      if (offers->command && std::holds_alternative<tag::offers::Accept>(*offers->command)) return true;
  }
  return std::nullopt;
}

}  // namespace

int cli_main(const std::vector<std::string>& argv) {
  auto parsed = parse_cli(argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::FILE* out = exit->to_stdout ? stdout : stderr;
    std::fputs(exit->text.c_str(), out);
    std::fflush(out);
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);

  // The signed-in account decides where every per-account file lives; a
  // failed read leaves the account as it is. A command that reads no
  // per-account file leaves the credential store closed.
  if (needs_signed_in_account(cli.command)) (void)core::restore_signed_in_account();

  const auto workers = cli_worker_threads(std::getenv("ZORVA_WORKER_THREADS"), std::thread::hardware_concurrency());
  if (!workers) return report_failure(workers.error());
  Status result;
  {
    // One command, usually one transfer: its session keeps a thread of its
    // own (see MainThread). Its blocking work goes to the job pool; what is
    // posted to blocking_pool() (a diagnostics flush, a heap trim) is little
    // and rare, and every thread there costs its start and its end (an end
    // that waits for a CPU on a loaded machine) in each run's wall time.
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned jobs = cli_job_threads(agent::free_cores_running(agent::loadavg_text(), cores), cores);
    auto runtime_made = std::make_unique<rt::Runtime>(*workers, jobs, rt::MainThread::own, kPostedPoolThreads);
    rt::Runtime& runtime = *runtime_made;
    // Every task is listed, so that the run's end finds them all: a link's
    // subflows still being dialled or grown wait on the link's records and
    // would otherwise never end, nor let go of what they hold.
    rt::track_tasks(runtime);
    g_runtime = &runtime;
    result = runtime.block_on([](const Cli& c) -> rt::Awaitable<Status> {
      rt::Task stop;
      if (const auto receiver = stop_role_receiver(c.command))
        stop = rt::spawn(co_await boost::asio::this_coro::executor, stop_on_signal(*receiver));
      auto status = co_await rt::run_blocking([&c] { return run_cli(c); });
      stop.cancel();
      co_await give_back_turn_allocations();
      co_return status;
    }(cli));
    g_runtime = nullptr;
    if (result && ends_without_teardown(cli.command)) end_without_teardown();
    // The tasks left end while the runtime still runs them; a runtime whose
    // tasks have not ended by then is kept, stopped, until the process ends
    // rather than torn down under them.
    if (!rt::end_tasks_until(runtime, std::chrono::steady_clock::now() + kTasksEndWait)) {
      runtime.stop();
      static auto* kept = new std::vector<std::unique_ptr<rt::Runtime>>();
      kept->push_back(std::move(runtime_made));
    }
  }
  std::fflush(stdout);
  if (!result) return report_failure(result.error());
  return 0;
}

namespace {

struct EntryArgs {
  std::vector<std::string> argv;
  int status = 101;
};

void* entry_thread(void* p) {
  auto* args = static_cast<EntryArgs*>(p);
  try {
    args->status = cli_main(args->argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorva: fatal: %s\n", e.what());
    args->status = 101;
  } catch (...) {
    std::fprintf(stderr, "zorva: fatal: unknown fault\n");
    args->status = 101;
  }
  return nullptr;
}

}  // namespace

int program_entry(int argc, char** argv) {
  // A peer that goes away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  EntryArgs args{std::vector<std::string>(argv, argv + argc)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, entry_thread, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "spawn the worker thread: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "zorva");
  pthread_join(thread, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  return args.status;
}

}  // namespace zorva::cli
