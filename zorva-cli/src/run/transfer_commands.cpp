/*
 * Turns parsed send, receive and batch commands into agent jobs and drives each one to its end on
 * the runtime. A run first settles what can fail locally, then obtains a TLS identity, fills a job
 * with connection settings, and blocks on the reconnecting transfer while a meter follows a shared
 * progress object. Some settings go through process-wide setters rather than the job: the token
 * provider, the cipher preference and rates, and the web seeds. They have to be set before the
 * transfer starts. Human-readable results go to stdout only outside JSON mode, and notes go to
 * stderr.
 */
#include <zorva/cli/transfer_commands.hpp>

#include <zorva/agent/host_session.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/signal_session.hpp>
#include <zorva/agent/webseed_puller.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/cli/batch_queue.hpp>
#include <zorva/cli/config_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/room_code.hpp>
#include <zorva/cli/s3_commands.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/speedtest_command.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/tls_identity.hpp>

#include "live_meter.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace zorva::cli {

namespace {

// Folds ASCII letters only and leaves other bytes alone, so multi-byte UTF-8 text survives
// unchanged. For example, " ZSTD " becomes "zstd".
std::string lower_trim(std::string_view s) {
  std::string out(core::trim_unicode_whitespace(s));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Maps the level to the number a job carries: 0, 1 or 2. Default leaves the switch and shares the
// final return of 1, as would a value outside the enumerators.
std::uint8_t level_byte(CompressLevelArg l) {
  switch (l) {
    case CompressLevelArg::Fast: return 0;
    case CompressLevelArg::Max: return 2;
    case CompressLevelArg::Default: break;
  }
  return 1;
}

transport::CipherChoice cipher_of(CipherArg c) {
  switch (c) {
    case CipherArg::Aes128: return transport::CipherChoice::Aes128;
    case CipherArg::Aes256: return transport::CipherChoice::Aes256;
    case CipherArg::Chacha20: return transport::CipherChoice::ChaCha20;
    case CipherArg::Auto: break;
  }
  return transport::CipherChoice::Auto;
}

agent::TransportMode transport_of(TransportArg t) {
  switch (t) {
    case TransportArg::Quic: return agent::TransportMode::Quic;
    case TransportArg::Https: return agent::TransportMode::Https;
    case TransportArg::Auto: break;
  }
  return agent::TransportMode::Auto;
}

// The hardware ceilings and cipher rates of the stored benchmark, when it has them.
void apply_bench_cipher_rates() {
  auto settings = core::load_settings();
  // Done ahead of the early returns below, so the ceilings are set even when no benchmark is
  // stored.
  agent::set_hw_ceilings(hw_ceilings_from_settings(settings));
  if (!settings.hw_bench || !settings.hw_bench->is_object()) return;
  const auto& b = *settings.hw_bench;
  auto chacha = b.find("crypto_chacha_bps");
  // Without a numeric ChaCha rate the function leaves the current cipher speeds as they are. A
  // missing AES rate is handled differently: it counts as 0 and reaches the reset below.
  if (chacha == b.end() || !chacha->is_number()) return;
  auto aes = b.find("crypto_bps");
  const double c = chacha->get<double>();
  const double a = aes != b.end() && aes->is_number() ? aes->get<double>() : 0.0;
  // The two rates are only useful as a pair, so both must be finite and positive. A stored ChaCha
  // rate of 2e9 with no AES rate gives a = 0, and the speeds are set to 0 and 0 instead of to half
  // a comparison.
  if (std::isfinite(a) && a > 0 && std::isfinite(c) && c > 0)
    transport::set_cipher_speeds(a, c);
  else
    transport::set_cipher_speeds(0, 0);
}

struct Prepared {
  std::shared_ptr<const transport::TlsIdentity> identity;
};

// Blocks the calling thread until the identity is ready. Receive and batch use this, while a send
// gets the same identity through start_beside_check so that it can overlap with the offer check.
Result<Prepared> prepare_transfer_run(rt::Runtime& runtime) {
  auto identity = ZORVA_TRY(runtime.block_on(prepare_transfer_identity()));
  return Prepared{std::move(identity)};
}

void fill_job(agent::TransferJob& job, const ConnArgs& c, const std::string& code, const Prepared& prep,
              std::shared_ptr<agent::TransferProgress> progress) {
  fill_transfer_job(job, c, code, prep.identity, std::move(progress));
}

// A failure found before any connection (a usage error, a bad setting, an
// offer that cannot be sent): no new attempt can mend it, and it keeps the
// class it was made with.
Error permanent(Error e) { return agent::never_again(std::move(e)); }

// What a send makes beside the check of its offer, since none of it shows
// this side to a peer: the run's identity (the sign-in's token for the hub
// first, then the certificate) and, once the token is known, the hub dial.
// The room is joined only by the run, after the check passed; a check that
// fails drops these (the dial's connection closes in no room).
struct BesideCheck {
  // Starts out as a failure, so a result that was never filled in reads as an error and not as an
  // empty identity.
  Result<Prepared> prep = fail("not prepared");
  // Stays null on a LAN run and when the identity could not be made.
  std::shared_ptr<agent::HubDialAhead> dial;
};
using BesideSlot = rt::OneShot<std::shared_ptr<BesideCheck>>;

struct BesideTask {
  // Shared between the task and the waiting side, so the slot stays alive whichever of them ends
  // first.
  std::shared_ptr<BesideSlot> slot = std::make_shared<BesideSlot>();
  rt::Task task;
};

BesideTask start_beside_check(rt::Runtime& runtime, const ConnArgs& c) {
  BesideTask out;
  // The lambda captures nothing and takes its inputs by value. Parameters are copied into the
  // coroutine frame and live as long as the task, whereas captures would belong to the local
  // `work` object, which is gone once this function returns.
  auto work = [](std::string signal_url, bool lan, std::shared_ptr<BesideSlot> slot) -> rt::Awaitable<void> {
    // The wait after the check ends also when this task does not get to
    // its end.
    struct Ends {
      // A raw pointer is enough here, because the coroutine's `slot` parameter outlives its local
      // variables and keeps the object alive until this destructor has run.
      BesideSlot* slot;
      ~Ends() { slot->close(); }
    } ends{slot.get()};
    auto done = std::make_shared<BesideCheck>();
    auto id = co_await prepare_transfer_identity();
    if (!id) {
      done->prep = unexpected(std::move(id).error());
    } else {
      done->prep = Prepared{std::move(*id)};
      // Starts only after the identity step, which is where the bearer token and its provider are
      // registered. A LAN run needs no hub and skips the dial.
      if (!lan) done->dial = agent::start_hub_dial(co_await rt::asio::this_coro::executor, std::move(signal_url));
    }
    // The result must be in the slot before the scope ends, since `ends` closes it there.
    slot->set(std::move(done));
  };
  out.task = rt::spawn(runtime.executor(), work(c.signal, c.lan, out.slot));
  return out;
}

struct PreparedSend {
  std::string code;
  std::shared_ptr<const agent::CheckedOffer> offer;  // its walk is the one hashed
  BesideTask beside;
};

// Everything of a send that needs no peer: the code, the options, the signal
// address and the offer itself; the room code is shown only after these.
Result<PreparedSend> prepare_send(rt::Runtime& runtime, const Send& cmd) {
  // Each failure in this function returns before the room code is printed, and run_send_command
  // marks it as permanent.
  auto code = ZORVA_TRY(send_code(cmd.path_args.code, code_from_env()));
  std::map<std::string, std::string> seeds;
  if (cmd.mirror_s3) ZORVA_TRY(mirror_to_s3(runtime, *cmd.mirror_s3, cmd.file, seeds));
  // These entries are applied after the S3 mirror has had its turn with the map, so an explicit
  // entry replaces one already there under the same name.
  for (const auto& entry : cmd.web_seed) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return core::fail_usage(fmt::format("--web-seed must be NAME=URL, got '{}'", entry));
    // Splits at the first '=', so the value may contain more of them: "a.bin = u?k=v" gives the
    // name "a.bin" and the value "u?k=v". Repeating a name keeps the last value.
    seeds[std::string(core::trim_unicode_whitespace(std::string_view(entry).substr(0, eq)))] =
        std::string(core::trim_unicode_whitespace(std::string_view(entry).substr(eq + 1)));
  }
  // Has to come before start_beside_check, which dials this address. On a LAN run the address is
  // not dialled, so it is not checked.
  if (!cmd.path_args.conn_args.lan) ZORVA_TRY(agent::check_signal_url(cmd.path_args.conn_args.signal));
  auto beside = start_beside_check(runtime, cmd.path_args.conn_args);
  // Runs while the beside task is already under way. If the check fails, the early return drops
  // `beside` along with whatever it has started.
  auto offer = ZORVA_TRY(agent::check_offer_walk(cmd.file));
  if (!seeds.empty()) {
    std::fputs(fmt::format("advertising {} web-seed mirror(s)\n", seeds.size()).c_str(), stderr);
    // Published only once the offer has passed, so a refused send leaves the process-wide table
    // untouched.
    signal::set_web_seed_table(seeds);
  }
  return PreparedSend{std::move(code), std::move(offer), std::move(beside)};
}

// The signed-in account's current token, asked for at every dial of the hub:
// a transfer waits for its peer and reconnects for longer than a token lives.
// Nothing when the refresh fails (the last token is shown then).
rt::Awaitable<std::optional<std::string>> current_signal_token() {
  auto token = co_await auth::refresh_access_token();
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

json::Value strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Registers the token provider first, so later dials can ask for a fresh token, then stores the
// current token, then makes the certificate. A failed token refresh is passed over and the run
// goes on; only a certificate failure is returned as an error.
rt::Awaitable<Result<std::shared_ptr<const transport::TlsIdentity>>> prepare_transfer_identity() {
  signal::set_signal_token_provider(current_signal_token);
  if (auto token = co_await auth::refresh_access_token()) signal::set_signal_bearer_token(*token);
  auto id = transport::self_signed_cert();
  if (!id) co_return unexpected(std::move(id).error());
  co_return std::make_shared<const transport::TlsIdentity>(std::move(id).value());
}

std::string receive_summary_text(const std::vector<std::string>& saved) {
  if (saved.empty()) return "nothing selected\n";
  std::string text = fmt::format("receive complete ({} file(s)):\n", saved.size());
  std::size_t size = text.size();
  // The 3 covers the two leading spaces and the newline: "a.txt" needs 5 + 3 = 8 bytes. Escaping
  // can lengthen a path, so the sum is a starting reservation and not a limit.
  for (const auto& p : saved) size += p.size() + 3;
  text.reserve(size);
  for (const auto& p : saved) {
    text += "  ";
    text += escape_for_terminal(p);
    text += '\n';
  }
  return text;
}

// Returns an empty string when the file kept its offered name, which tell_saved_as takes as
// nothing to print. The names and the reason are escaped because they end up on a terminal.
std::string saved_as_line(const agent::SavedFile& f) {
  if (!f.why) return {};
  const std::string name = agent::saved_as_name(f);
  if (name.empty()) return {};
  return "[receiver] " + escape_for_terminal(f.offered) + " saved as " + escape_for_terminal(name) + ": " +
         escape_for_terminal(agent::name_in_the_way_text(*f.why)) + "\n";
}

// Uses the same two conditions as saved_as_line, so both output modes report the same files. The
// strings are stored unescaped here, since this is data for a JSON reader and not terminal text.
std::optional<json::Value> saved_as_event(const agent::SavedFile& f) {
  if (!f.why || agent::saved_as_name(f).empty()) return std::nullopt;
  json::Value v = json::Value::object();
  v["event"] = "renamed";
  v["name"] = f.offered;
  v["savedAs"] = agent::saved_rel_path(f);
  v["why"] = agent::name_in_the_way_text(*f.why);
  return v;
}

void tell_saved_as(const agent::SavedFile& f) {
  if (json_mode()) {
    if (auto ev = saved_as_event(f)) emit_json_event(*ev);
    return;
  }
  if (const std::string line = saved_as_line(f); !line.empty()) print_beside_question(line);
}

// Fills the part that sends and receives have in common; paths, output directory, selection and
// compression remain with the caller. It replaces `opts` as a whole, so anything that changes or
// reads the options must come afterwards, as the first-link wait in run_recv_command does.
void fill_transfer_job(agent::TransferJob& job, const ConnArgs& c, const std::string& code,
                       std::shared_ptr<const transport::TlsIdentity> identity,
                       std::shared_ptr<agent::TransferProgress> progress) {
  auto settings = build_connection_settings(c);
  job.opts = settings.opts;
  job.bandwidth_limit = settings.bandwidth_limit;
  job.policy = agent::kDefaultReconnectPolicy;
  job.signal_url = c.signal;
  job.code = code;
  job.identity = std::move(identity);
  job.progress = std::move(progress);
  job.announce = announce_connection;
}

void choose_send_compression(agent::SendJob& job, const ConnArgs& c) {
  const auto comp = choose_compression(c, std::getenv("ZORVA_COMPRESS"));
  job.codec = comp.codec;
  job.level = level_byte(comp.level);
}

// Reads "codec:level" with either half optional. " ZSTD : Best " selects Zstd and Max, while
// ":max" sets only the level. A null value or an unknown word leaves the corresponding default in
// place.
CompressionChoice compression_from_env(const char* value) {
  CompressionChoice out;
  if (!value) return out;
  const std::string_view text = core::trim_unicode_whitespace(value);
  const auto colon = text.find(':');
  const std::string codec = lower_trim(text.substr(0, colon));
  // The test for a missing colon matters: npos + 1 wraps to 0, so without it the entire text would
  // be read as the level too, and a plain "fast" would change it.
  const std::string level = colon == std::string_view::npos ? std::string() : lower_trim(text.substr(colon + 1));
  if (codec == "zstd") out.codec = agent::Codec::Zstd;
  if (codec == "lz4") out.codec = agent::Codec::Lz4;
  if (level == "fast") out.level = CompressLevelArg::Fast;
  if (level == "max" || level == "best") out.level = CompressLevelArg::Max;
  return out;
}

// An explicit codec brings its own level and the environment value is then not read at all, so the
// two sources are not mixed.
CompressionChoice choose_compression(const ConnArgs& c, const char* env_value) {
  if (c.compress == CompressArg::Zstd) return {agent::Codec::Zstd, c.compress_level};
  if (c.compress == CompressArg::Lz4) return {agent::Codec::Lz4, c.compress_level};
  return compression_from_env(env_value);
}

ConnectionSettings build_connection_settings(const ConnArgs& c) {
  // This call and the next change process-wide transport state, so building settings is not a pure
  // conversion. Batch repeats it for each job.
  transport::set_cipher_preference(cipher_of(c.cipher));
  apply_bench_cipher_rates();
  ConnectionSettings s;
  for (const auto& ip : c.interface) {
    agent::IpAddress a;
    a.v6 = ip.v6;
    a.bytes = ip.bytes;
    s.opts.interfaces.push_back(a);
  }
  // Converts megabits per second to bytes per second: 100 becomes 100 * 1,000,000 * 0.125 =
  // 12,500,000. Negative input is clamped to 0.
  const double bps = std::max(c.bandwidth, 0.0) * 1'000'000.0 * 0.125;
  // Casting a double that is too large for the integer type is undefined, so such values saturate.
  // The literal rounds to 2^64 as a double, which is why the comparison is >= and not >.
  s.bandwidth_limit = bps >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(bps);
  if (c.wait) {
    // An explicit 0 becomes 31,536,000 seconds, that is 365 days, while 30 becomes 30,000 ms. With
    // no value given, the default timeout in the options stays.
    const std::uint64_t secs = *c.wait == 0 ? 31'536'000 : *c.wait;
    s.opts.wait_timeout = std::chrono::milliseconds(secs * 1000);
  }
  s.opts.force_relay = c.relay;
  s.opts.no_fallback = c.no_relay_fallback;
  s.opts.multiconnect = c.multiconnect;
  s.opts.force_turn = c.force_turn;
  s.opts.lan = c.lan;
  s.opts.transport = transport_of(c.transport);
  if (auto turn = agent::turn_config_from_env()) {
    for (const auto& t : *turn) s.opts.ice_servers.push_back(agent::IceServer{t.url, t.username, t.credential});
  }
  return s;
}

// Serves as the job's announce callback. Each event kind builds its text in `out`, which is
// printed once at the end; a connection also emits a JSON event.
void announce_connection(const agent::ConnectionEvent& event) {
  std::string out;
  if (const auto* c = std::get_if<agent::Connecting>(&event)) {
    out = c->attempt == 1 ? "connecting\xe2\x80\xa6\n" : fmt::format("reconnecting (attempt {})\xe2\x80\xa6\n", c->attempt);
  } else if (const auto* r = std::get_if<agent::Retrying>(&event)) {
    if (r->closed_here) {
      // Nothing was lost: this side ended the link, and says why.
      out = fmt::format(fmt::runtime(texts::kClosedForSourceChangeLine), r->attempt);
    } else {
      // Whole seconds, rounded down but at least 1: 2500 ms shows as 2s, and 300 ms as 1s instead
      // of 0s.
      const auto secs = std::max<std::int64_t>(r->delay.count() / 1000, 1);
      out = fmt::format("connection lost (attempt {}): {}\n", r->attempt, escape_for_terminal(r->error));
      out += fmt::format("retrying in {}s\xe2\x80\xa6\n", secs);
    }
  } else if (const auto* k = std::get_if<agent::Connected>(&event)) {
    json::Value ev = json::Value::object();
    ev["event"] = "connected";
    ev["transport"] = k->transport;
    ev["relayed"] = k->relayed;
    ev["reconnected"] = k->reconnected;
    // An unknown address family is reported as null, distinct from false. The text label below
    // makes no such difference and adds its suffix only for a known true.
    ev["ipv6"] = k->ipv6 ? json::Value(*k->ipv6) : json::Value(nullptr);
    emit_json_event(ev);
    std::string label;
    // LAN is tested first and so takes precedence over the transport and relay flags.
    if (k->lan)
      label = "LAN \xc2\xb7 QUIC";
    else if (k->transport == "https")
      label = k->relayed ? "HTTPS relay (TCP)" : "HTTPS (TCP)";
    else
      label = k->relayed ? "relay (QUIC)" : "direct/ICE (QUIC)";
    const std::string suffix = k->ipv6.value_or(false) ? " over IPv6" : "";
    if (k->reconnected) {
      out = fmt::format("reconnected via {}{} \xe2\x80\x94 resuming  (new SAS {})\n", label, suffix, k->sas);
    } else {
      out = fmt::format("connected via {}{}\n", label, suffix);
      out += fmt::format("verification code (SAS): {}  \xe2\x80\x94 compare it with the peer\n", k->sas);
    }
  }
  print_beside_question(out);
}

Status run_send_command(rt::Runtime& runtime, const Send& cmd) {
  auto prepared = prepare_send(runtime, cmd);
  if (!prepared) return unexpected(permanent(std::move(prepared).error()));
  const std::string code = std::move(prepared->code);
  // Repeats the two sources handed to send_code: only when neither the argument nor the
  // environment supplied a code does the user need to be shown one.
  const bool generated = !cmd.path_args.code && !code_from_env();
  auto beside = runtime.block_on(prepared->beside.slot->wait());
  // Covers both a slot closed without a result, when the task ended early, and a null result. It
  // must precede the dereferences below.
  if (!beside || !*beside) return fail("send: the run's identity was not made");
  auto prep = ZORVA_TRY(std::move((*beside)->prep));
  // Printed only now that the offer has passed and the identity exists, so nobody is given a code
  // for a send that could not start. It goes to stderr, which leaves stdout for the result.
  if (generated) std::fputs(fmt::format("room code (share it with the receiver):\n\n    {}\n\n", code).c_str(), stderr);
  std::fputs(fmt::format("offering {} file(s); waiting for the receiver's selection\xe2\x80\xa6\n", cmd.file.size()).c_str(),
             stderr);
  std::fflush(stderr);

  // Held jointly by the meter, the job and this function, because the job is moved into the run
  // and the byte count and notices are still read afterwards.
  auto progress = std::make_shared<agent::TransferProgress>();
  auto meter = start_progress_meter(runtime.executor(), "Sending", progress, true);
  agent::SendJob job;
  fill_job(job, cmd.path_args.conn_args, code, prep, progress);
  job.hub_dial = std::move((*beside)->dial);
  job.paths = cmd.file;
  // Hands over the walk already made by the check. Batch sets no such field and passes only the
  // paths.
  job.checked = std::move(prepared->offer);
  choose_send_compression(job, cmd.path_args.conn_args);
  Status r = runtime.block_on(agent::run_transfer_with_reconnect(std::move(job)));
  // Ends the meter before anything else is written, on failure as well as success.
  meter.reset();
  if (!r) return r;
  // Taken once into a local, because the notices are needed both for the stderr notes and for the
  // JSON event.
  const auto notices = progress->take_notices();
  for (const auto& n : notices) std::fputs(("note: " + escape_for_terminal(n) + "\n").c_str(), stderr);
  json::Value ev = json::Value::object();
  ev["event"] = "done";
  ev["role"] = "send";
  ev["paths"] = cmd.file.size();
  ev["bytes"] = progress->done_bytes.load();
  ev["notices"] = strings(notices);
  emit_json_event(ev);
  if (!json_mode()) std::fputs("send complete\n", stdout);
  return {};
}

Status run_recv_command(rt::Runtime& runtime, const Recv& cmd) {
  // The code is settled first, and stdin is handed over as a possible source for it. Failures here
  // and in the address check are marked permanent, while an identity failure further down is
  // returned as it is.
  auto given = receive_code(cmd.path_args.code, code_from_env(), read_stdin_line);
  if (!given) return unexpected(permanent(std::move(given).error()));
  if (auto url = cmd.path_args.conn_args.lan ? Status{} : agent::check_signal_url(cmd.path_args.conn_args.signal); !url)
    return unexpected(permanent(std::move(url).error()));
  const std::string code = std::move(*given);
  agent::set_cli_web_seed(cmd.web_seed);
  const std::string out = cmd.out ? *cmd.out : core::default_download_dir();
  auto prep = ZORVA_TRY(prepare_transfer_run(runtime));
  auto progress = std::make_shared<agent::TransferProgress>();
  auto meter = start_progress_meter(runtime.executor(), "Receiving", progress, false);
  agent::ReceiveJob job;
  fill_job(job, cmd.path_args.conn_args, code, prep, progress);
  // A `--wait` bounds the whole wait for a sender that has not come yet,
  // not each attempt's: one that never comes ends the run once it passed.
  if (cmd.path_args.conn_args.wait.value_or(0) != 0) job.first_link_wait = job.opts.wait_timeout;
  job.out_dir = out;
  // Pick takes precedence over a list of indices. With neither given, the job keeps its default
  // selection.
  if (cmd.pick)
    job.selection = agent::SelectPick{};
  else if (!cmd.files.empty())
    job.selection = agent::SelectIndices{cmd.files};
  job.read_line = read_stdin_line;
  job.webseed = agent::webseed_services();
  job.on_file_saved = tell_saved_as;
  auto r = runtime.block_on(agent::receive_with_reconnect(std::move(job)));
  meter.reset();
  if (!r) return unexpected(std::move(r).error());
  const auto notices = progress->take_notices();
  for (const auto& n : notices) std::fputs(("note: " + escape_for_terminal(n) + "\n").c_str(), stderr);
  if (json_mode()) {
    json::Value ev = json::Value::object();
    ev["event"] = "done";
    ev["role"] = "recv";
    ev["files"] = strings(*r);
    ev["bytes"] = progress->done_bytes.load();
    ev["notices"] = strings(notices);
    emit_json_event(ev);
    return {};
  }
  std::fputs(receive_summary_text(*r).c_str(), stdout);
  return {};
}

Status run_batch_command(rt::Runtime& runtime, const Batch& cmd) {
  // The queue is loaded as a whole before the first job starts, so a load error stops the batch
  // with nothing sent.
  auto loaded = load_batch_queue(cmd.queue);
  if (!loaded) return unexpected(permanent(std::move(loaded).error()));
  auto jobs = std::move(*loaded);
  if (auto url = cmd.conn_args.lan ? Status{} : agent::check_signal_url(cmd.conn_args.signal); !url)
    return unexpected(permanent(std::move(url).error()));
  // One identity serves the entire batch, whereas progress, meter and job are made anew for each
  // entry.
  auto prep = ZORVA_TRY(prepare_transfer_run(runtime));
  const std::size_t n = jobs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& j = jobs[i];
    // Each offer is checked just before its own turn and not up front. If the third entry cannot
    // be sent, the first two have already gone out, and the error says "batch stopped at job 3"
    // because the index is shown from 1.
    if (auto offer = agent::check_offer(j.files); !offer)
      return unexpected(permanent(offer.error().with_context(fmt::format("batch stopped at job {}", i + 1))));
    std::fputs(fmt::format("[batch {}/{}] code {} \xe2\x80\x94 offering {} path(s)\xe2\x80\xa6\n", i + 1, n, j.code,
                           j.files.size())
                   .c_str(),
               stderr);
    auto progress = std::make_shared<agent::TransferProgress>();
    auto meter = start_progress_meter(runtime.executor(), fmt::format("[batch {}/{}] Sending", i + 1, n), progress, true);
    agent::SendJob job;
    fill_job(job, cmd.conn_args, j.code, prep, progress);
    job.paths = j.files;
    choose_send_compression(job, cmd.conn_args);
    Status r = runtime.block_on(agent::run_transfer_with_reconnect(std::move(job)));
    meter.reset();
    // The first failed transfer ends the batch, and later entries are not tried. The added context
    // names the job that failed.
    if (!r) return unexpected(r.error().with_context(fmt::format("batch stopped at job {}", i + 1)));
    json::Value ev = json::Value::object();
    ev["event"] = "done";
    ev["role"] = "send";
    ev["job"] = i + 1;
    ev["jobs"] = n;
    ev["paths"] = j.files.size();
    ev["bytes"] = progress->done_bytes.load();
    emit_json_event(ev);
    if (!json_mode()) std::fputs(fmt::format("[batch {}/{}] done\n", i + 1, n).c_str(), stdout);
  }
  // Closes the batch with an event of its own, whose role "batch" tells it apart from the per-job
  // "done" events with role "send". It is reached only when every job succeeded.
  json::Value done = json::Value::object();
  done["event"] = "done";
  done["role"] = "batch";
  done["jobs"] = n;
  emit_json_event(done);
  if (!json_mode()) std::fputs(fmt::format("batch complete ({} jobs)\n", n).c_str(), stdout);
  return {};
}

}  // namespace zorva::cli
